// A small QR-code kit over libqrencode: one symbol of a fixed version and
// error-correction level for a text, read back module by module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QRCode {
    uint8_t version = 0;
    uint8_t size = 0;        // modules per side
    uint8_t ecc = 0;         // 0 L, 1 M, 2 Q, 3 H
    uint8_t* modules = nullptr;  // size x size bits, row by row
};

// Bytes of module storage a symbol of the version needs (version 5: 172).
uint16_t qrcode_getBufferSize(uint8_t version);
// Encodes text in byte mode as a symbol of exactly that version and level
// into modules (qrcode_getBufferSize bytes). 0 when it fits; -1 otherwise,
// the record then left without a symbol.
int8_t qrcode_initText(QRCode* qrcode, uint8_t* modules, uint8_t version, uint8_t ecc, const char* text);
// True for a dark module; x is the column, y the row, from the top left.
bool qrcode_getModule(const QRCode* qrcode, uint8_t x, uint8_t y);
