#include "mpt/common_data.h"

#include <gtest/gtest.h>

#include <string>

using dev::bytes;
using dev::uint256;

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
    EXPECT_EQ(dev::toCompactHex(0, 0), "");
    EXPECT_EQ(dev::toCompactHex(0, 32), std::string(64, '0'));
    EXPECT_EQ(dev::toCompactHex(0x1234, 0), "1234");
    EXPECT_EQ(dev::toCompactHex(0x1234, 32), std::string(60, '0') + "1234");
    uint256 big = (uint256(1) << 255) + 0xab;
    EXPECT_EQ(dev::toCompactHex(big, 32), "80" + std::string(60, '0') + "ab");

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
    EXPECT_EQ(dev::fromBigEndian<dev::bigint>(dev::bytesConstRef(b33)), dev::bigint(1) << 256);
    EXPECT_EQ(dev::toUint64((uint256(1) << 64) + 5), 5u);
    // A 32-byte word survives the trip through hex text.
    EXPECT_EQ(dev::fromBigEndian<uint256>(dev::fromHex(dev::toCompactHex(big, 32))), big);
}

TEST(DevBytes, ViewsAndNibbles) {
    bytes b{1, 2, 3, 4};
    dev::bytesConstRef r(b);
    EXPECT_EQ(r.cropped(1, 2).toString(), std::string("\x02\x03", 2));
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
