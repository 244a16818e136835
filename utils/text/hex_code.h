// utils/text/: text and byte encodings (hex, Base64), splitting and
// trimming, payload compression, the version rule and the frame checksum
// (util).
//
// Hex codec used across the node: key import/export, the built-in genesis
// block, envelopes and the chain printers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
// Two lower-case digits per byte, high half first, then a terminating zero;
// out must hold 2 * length + 1 characters.
void encode_hex(char* out, const void* data, size_t length);
// Decodes zero-terminated hex (optional leading "0x") into out. Fails when
// out is too small or a character is not a hex digit; count gets the number
// of bytes written on success.
bool decode_hex(void* out, size_t out_size, const char* text, size_t* count);
void hex_print(const unsigned char* data, unsigned int length);
}

// Appends the lower-case hex of the bytes to out.
void AppendHex(std::string& out, const void* data, size_t length);

// True for exactly 64 hex digits of either case: a hash as text.
bool IsHashText(const std::string& text);

std::string Str2Hex(const std::string& bytes);
// Empty text for empty or invalid hex.
std::string Hex2Str(const std::string& hex);
