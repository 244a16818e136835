/*
 * Pins down the byte, hex, big-endian, UUID and unit helpers by comparing their results with
 * literals written out by hand. Hex text, byte vectors and fixed-size values are converted in both
 * directions, so one helper often prepares the input or shows the output of another. Rejected
 * input matters as much as good input: depending on the helper and its arguments, it gives an
 * empty or zero result, or an exception. The tests share no state and can run in any order.
 */
#include "mpt/common_data.h"

#include <gtest/gtest.h>

#include <string>

using dev::bytes;
using dev::uint256;

// By default a bad digit gives the same empty result as "" or "0x", so a caller that must tell
// them apart has to pass ThrowBadHex.
TEST(DevHex, FromHexCases) {
    struct Case {
        std::string text;
        bytes want;
    } cases[] = {
        {"", {}},
        {"0x", {}},
        {"0", {0x00}},
        {"abc", {0x0a, 0xbc}},  // odd leading digit stands alone
        {"0x0a1B", {0x0a, 0x1b}},
        {"0x1", {0x01}},
        {"0xg1", {}},
        {"0X12", {}},  // only a lower-case x makes a prefix
        {"12z4", {}},  // bytes converted before the bad digit are dropped
    };
    for (const auto& c : cases) EXPECT_EQ(dev::fromHex(c.text), c.want) << c.text;
    EXPECT_THROW(dev::fromHex("0xg1", dev::WhenError::ThrowBadHex), dev::BadHexCharacter);
    EXPECT_EQ(dev::fromHex("0a1b", dev::WhenError::ThrowBadHex), (bytes{0x0a, 0x1b}));
}

TEST(DevHex, ToHexAndIsHex) {
    EXPECT_EQ(dev::toHex(bytes{0x00, 0x0a, 0xff}), "000aff");
    EXPECT_EQ(dev::toHex(bytes{}), "");
    bytes one{0x01};
    EXPECT_EQ(dev::toHex(one.begin(), one.end(), "0x"), "0x01");
    EXPECT_TRUE(dev::isHex(""));
    EXPECT_TRUE(dev::isHex("0x"));
    EXPECT_TRUE(dev::isHex("0xAbC1"));
    EXPECT_FALSE(dev::isHex("0xg"));
    EXPECT_FALSE(dev::isHex("0X12"));
}

TEST(DevBigEndian, Conversions) {
    // The second argument is a minimum width in bytes: 0 drops padding, so zero becomes empty
    // text, while 32 pads to 64 digits.
    EXPECT_EQ(dev::toCompactHex(0, 0), "");
    EXPECT_EQ(dev::toCompactHex(0, 32), std::string(64, '0'));
    EXPECT_EQ(dev::toCompactHex(0x1234, 0), "1234");
    EXPECT_EQ(dev::toCompactHex(0x1234, 32), std::string(60, '0') + "1234");
    // Bit 255 makes the top byte 0x80 and the sum makes the lowest 0xab, which leaves 30 zero
    // bytes, or 60 digits, between them.
    uint256 big = (uint256(1) << 255) + 0xab;
    EXPECT_EQ(dev::toCompactHex(big, 32), "80" + std::string(60, '0') + "ab");

    // The size of the output buffer sets the width: one byte keeps only the low 0x34 of 0x1234,
    // four bytes are padded with zeros in front.
    bytes one(1), four(4);
    dev::toBigEndian(uint256(0x1234), one);
    dev::toBigEndian(uint256(0x1234), four);
    EXPECT_EQ(one, bytes{0x34});
    EXPECT_EQ(four, (bytes{0x00, 0x00, 0x12, 0x34}));

    bytes b32(32, 0);
    b32.back() = 1;
    EXPECT_EQ(dev::fromBigEndian<uint256>(b32), 1);
    bytes b33(33, 0);
    b33[0] = 1;  // only the last 32 bytes count
    EXPECT_EQ(dev::fromBigEndian<uint256>(b33), 0);
    // The unbounded bigint keeps the leading byte that uint256 loses, so the same 33 bytes now
    // give 2^256.
    EXPECT_EQ(dev::fromBigEndian<dev::bigint>(dev::bytesConstRef(b33)), dev::bigint(1) << 256);
    EXPECT_EQ(dev::toUint64((uint256(1) << 64) + 5), 5u);
    // A 32-byte word survives the trip through hex text.
    EXPECT_EQ(dev::fromBigEndian<uint256>(dev::fromHex(dev::toCompactHex(big, 32))), big);
}

TEST(DevBytes, ViewsAndNibbles) {
    bytes b{1, 2, 3, 4};
    dev::bytesConstRef r(b);
    EXPECT_EQ(r.cropped(1, 2).toString(), std::string("\x02\x03", 2));
    // A crop that starts inside but runs past the end (3 + 2 > 4) is empty, not shortened.
    // Starting exactly at the end gives size 0, and starting beyond it gives a null pointer.
    EXPECT_TRUE(r.cropped(3, 2).empty());
    EXPECT_EQ(r.cropped(4).size(), 0u);
    EXPECT_EQ(r.cropped(5).data(), nullptr);
    EXPECT_EQ(r.cropped(0, 2).next(), r.cropped(2, 2));
    EXPECT_EQ(dev::asNibbles(r.cropped(0, 1)), (bytes{0, 1}));
    EXPECT_EQ(dev::asNibbles(bytes{0xab}), (bytes{0x0a, 0x0b}));
    EXPECT_EQ(dev::asBytes("ab"), (bytes{'a', 'b'}));
}

TEST(DevBytes, Escaped) {
    EXPECT_EQ(dev::escaped(std::string("a\"b\n\x01"), false), "\"a\\\"b\\n\\x01\"");
    // With true even the printable a is written as a hex escape; with false only characters that
    // need it are escaped.
    EXPECT_EQ(dev::escaped("a", true), "\"\\x61\"");
}

TEST(DevException, WhatCarriesLocationAndType) {
    try {
        dev::fromHex("zz", dev::WhenError::ThrowBadHex);
        FAIL();
    } catch (std::exception const& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("common_data.cpp"), std::string::npos) << what;
        EXPECT_NE(what.find("BadHexCharacter"), std::string::npos) << what;
    }
}

TEST(DevUuid, RoundTripAndRejects) {
    bytes seq;
    for (int i = 0; i < 16; ++i) seq.push_back(static_cast<uint8_t>(i));
    dev::h128 id(seq);
    EXPECT_EQ(dev::toHex(dev::h128().ref()), std::string(32, '0'));
    EXPECT_EQ(dev::toUUID(id), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_TRUE(dev::fromUUID("00010203-0405-0607-0809-0a0b0c0d0e0f") == id);
    struct Case {
        std::string text;
        bool zero;
    } cases[] = {
        {std::string(30, 'a'), true},         // 15 bytes
        {std::string(31, 'g') + "a", true},   // not hex
        {"1" + std::string(30, 'a'), false},  // 31 digits: the odd one stands alone
    };
    // A refused text yields the zero value instead of an exception. The 31-digit text passes
    // because its lone first digit makes one byte and the other 30 make 15, giving the required
    // 16.
    for (const auto& c : cases) EXPECT_EQ(dev::fromUUID(c.text) == dev::h128(), c.zero) << c.text;

    bytes three{1, 2, 3};
    // Without an alignment argument a wrong length gives zero; with one, the three bytes are kept
    // and 13 zero bytes fill the other side.
    EXPECT_TRUE(dev::h128(three) == dev::h128());
    EXPECT_EQ(dev::toHex(dev::h128(three, dev::h128::AlignLeft).ref()), "010203" + std::string(26, '0'));
    EXPECT_EQ(dev::toHex(dev::h128(three, dev::h128::AlignRight).ref()), std::string(26, '0') + "010203");
    std::string raw(16, 'a');
    // FromBinary takes the 16 characters as the bytes themselves, not as hex digits.
    EXPECT_EQ(dev::toHex(dev::h128(raw, dev::h128::FromBinary).ref()), dev::toHex(dev::asBytes(raw)));
}

TEST(DevMisc, UnitsFlagsAndInvariants) {
    std::vector<std::string> units{"wei", "Kwei", "Mwei"};
    struct Case {
        dev::bigint amount;
        std::string want;
    } cases[] = {
        {999, "999 wei"},
        {1500, "1.5 Kwei"},
        {-1500, "-1.5 Kwei"},
        {123456789, "123 Mwei"},
        {dev::bigint(5000000000), "5000 Mwei"},  // above 1000 of the largest: whole number
    };
    for (const auto& c : cases) EXPECT_EQ(dev::inUnits(c.amount, units), c.want) << c.amount;

    for (const char* t : {"on", "yes", "true", "1"}) EXPECT_TRUE(dev::isTrue(t) && !dev::isFalse(t)) << t;
    for (const char* f : {"off", "no", "false", "0"}) EXPECT_TRUE(dev::isFalse(f) && !dev::isTrue(f)) << f;
    // Matching is case-sensitive, and a word in neither set is neither true nor false.
    EXPECT_FALSE(dev::isTrue("True") || dev::isFalse("OFF"));

    struct Holds : dev::HasInvariants {
        bool ok;
        bool invariants() const override { return ok; }
    } good, bad;
    good.ok = true;
    bad.ok = false;
    EXPECT_NO_THROW(dev::InvariantChecker::checkInvariants(&good, "f", "file.cpp", 1, true));
    EXPECT_THROW(dev::InvariantChecker::checkInvariants(&bad, "f", "file.cpp", 1, false), dev::FailedInvariant);
    EXPECT_GT(dev::utcTime(), 1600000000);
}
