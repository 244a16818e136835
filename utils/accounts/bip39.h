// BIP-39 mnemonics over the English word list. The mnemonic encodes the key
// bytes themselves: no seed derivation, no pass phrase.
#pragma once

#include <cstdint>

extern "C" {
// The 2048 English words in the standard's order, ended by a null entry.
extern const char* const bip39_wordlist[];

// Writes the words for len bytes of entropy (a multiple of 4 from 16 to 32)
// into out, NUL-terminated. Returns the number of words, or 0 when the
// count is wrong (out untouched) or the text does not fit.
int mnemonic_from_data(const uint8_t* data, int len, char* out, int out_size);

// 1 when the mnemonic has 12, 18 or 24 known words with single spaces and a
// matching checksum, 0 otherwise. The entropy (16, 24 or 32 bytes; out must
// hold 32) and its length are written even when only the checksum fails.
int mnemonic_check(const char* mnemonic, uint8_t* entropy, int* entropy_len);
}
