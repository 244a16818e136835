/*
 * Compares Keccak-256 with known digests and pins the number-like hex form of Keccak256Hex. The
 * digests use the original Keccak padding, so SHA3-256 gives other values for the same input.
 */
#include "utils/accounts/keccak.h"

#include <gtest/gtest.h>

#include <string>

TEST(Keccak, KnownDigests) {
    struct Case { std::string input; std::string hex; } cases[] = {
        {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        {"The quick brown fox jumps over the lazy dog",
         "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
        // Longer than one 136-byte block, so absorbing crosses a permutation.
        {std::string(200, 'a'), "96ea54061def936c4be90b518992fdc6f12f535068a256229aca54267b4d084d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Keccak256Hex(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), c.hex);
    }
}

TEST(Keccak, HexDropsLeadingZeros) {
    // Keccak256Hex strips leading zero nibbles of the big-endian number.
    for (int i = 0; i < 5000; ++i) {
        std::string in = std::to_string(i);
        auto d = Keccak256(in);
        std::string hex = Keccak256Hex(reinterpret_cast<const uint8_t*>(in.data()), in.size());
        // A zero first byte means two zero digits are dropped, leaving at most 62 of 64. About one
        // digest in 256 starts so, and the first one met ends the test.
        if (d[0] == 0) {
            EXPECT_LT(hex.size(), 63u);
            return;
        }
        EXPECT_NE(hex[0], '0');
    }
}
