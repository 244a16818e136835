/*
 * Encodes a text with libqrencode and repacks the symbol from one byte per module to one bit per
 * module in the caller's buffer. The writer and qrcode_getModule share one layout: bit y * size +
 * x, lowest bit of each byte first.
 */
#include "utils/console/qrcode.h"

#include <openssl/crypto.h>
#include <qrencode.h>

#include <cstring>
#include <memory>

namespace {

int SideOf(uint8_t version) { return 17 + 4 * static_cast<int>(version); }

}  // namespace

uint16_t qrcode_getBufferSize(uint8_t version) {
    const int side = SideOf(version);
    // Rounded up to whole bytes: version 5 has 37 modules a side, and (1369 + 7) / 8 gives 172.
    return static_cast<uint16_t>((side * side + 7) / 8);
}

int8_t qrcode_initText(QRCode* qrcode, uint8_t* modules, uint8_t version, uint8_t ecc, const char* text) {
    // The bound on ecc also keeps the index into kLevels within its four entries.
    if (qrcode == nullptr || modules == nullptr || text == nullptr || version < 1 || version > 40 || ecc > 3) {
        return -1;
    }
    static constexpr QRecLevel kLevels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
    // The symbol's modules carry the text (a private key, for the key
    // export): they are wiped before the library frees them.
    auto wipe_and_free = [](QRcode* code) {
        if (code == nullptr) return;
        if (code->data != nullptr && code->width > 0) {
            OPENSSL_cleanse(code->data, static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
        }
        QRcode_free(code);
    };
    // Ownership with this deleter makes the wipe happen on each return below, the rejected symbol
    // included.
    std::unique_ptr<QRcode, decltype(wipe_and_free)> symbol(QRcode_encodeString8bit(text, version, kLevels[ecc]),
                                                            wipe_and_free);
    const int side = SideOf(version);
    // libqrencode picks a larger version when the text does not fit; the
    // caller asked for exactly this one.
    if (!symbol || symbol->version != version || symbol->width != side) return -1;
    // The loop only sets bits for dark modules, so light ones depend on this zeroing.
    std::memset(modules, 0, qrcode_getBufferSize(version));
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            if (symbol->data[y * side + x] & 1) {
                const int bit = y * side + x;
                modules[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            }
        }
    }
    qrcode->version = version;
    qrcode->size = static_cast<uint8_t>(side);
    qrcode->ecc = ecc;
    // The record borrows the buffer, which must outlive it. The fields are written only after
    // success, so a failed call leaves the record as it was.
    qrcode->modules = modules;
    return 0;
}

bool qrcode_getModule(const QRCode* qrcode, uint8_t x, uint8_t y) {
    if (qrcode == nullptr || qrcode->modules == nullptr || x >= qrcode->size || y >= qrcode->size) return false;
    // With size 37, column 3 of row 2 is bit 77, found in byte 9 at bit 5.
    const int bit = y * qrcode->size + x;
    return (qrcode->modules[bit / 8] >> (bit % 8)) & 1;
}
