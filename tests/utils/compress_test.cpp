#include <gtest/gtest.h>

#include <random>

#include "utils/text/compress.h"

TEST(Compress, EmptyTextRoundTrips) {
    Compress c("");
    ASSERT_TRUE(c.success());
    EXPECT_FALSE(c.m_compress_data.empty());
    EXPECT_EQ(static_cast<unsigned char>(c.m_compress_data[0]), 0x78);  // zlib header
    Compress d(c.m_compress_data, 10 * c.m_compress_data.size());
    EXPECT_TRUE(d.success());
    EXPECT_EQ(d.m_raw_data, "");
    EXPECT_EQ(d.m_raw_size, 0u);
}

TEST(Compress, HighlyCompressiblePayloadSurvivesTenToOneBound) {
    std::string raw(5 * 1024 * 1024, '\0');
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>("abcd"[i % 4]);
    Compress c(raw);
    ASSERT_TRUE(c.success());
    ASSERT_LT(c.m_compress_data.size() * 10, raw.size());
    // The network passes 10 x the compressed length as its guess.
    Compress d(c.m_compress_data, 10 * c.m_compress_data.size());
    ASSERT_TRUE(d.success());
    EXPECT_EQ(d.m_raw_size, raw.size());
    EXPECT_TRUE(d.m_raw_data == raw);
}

TEST(Compress, IncompressibleDataRoundTrips) {
    std::mt19937 rng(7);
    std::string raw(70000, '\0');
    for (auto& ch : raw) ch = static_cast<char>(rng());
    Compress c(raw);
    ASSERT_TRUE(c.success());
    Compress d(c.m_compress_data, 1);
    ASSERT_TRUE(d.success());
    EXPECT_TRUE(d.m_raw_data == raw);
}

TEST(Compress, FailuresLeaveRawEmpty) {
    std::string raw(1000, 'z');
    Compress c(raw);
    // Over the cap.
    Compress capped(c.m_compress_data, 100, 999);
    EXPECT_FALSE(capped.success());
    EXPECT_TRUE(capped.m_raw_data.empty());
    Compress exact(c.m_compress_data, 100, 1000);
    EXPECT_TRUE(exact.success());
    // Not a zlib stream, a truncated one, and whole streams with bytes behind
    // their end.
    for (const std::string& bad : {std::string("not zlib"), c.m_compress_data.substr(0, c.m_compress_data.size() - 3),
                                   std::string(), c.m_compress_data + "x", c.m_compress_data + c.m_compress_data}) {
        Compress d(bad, 1000);
        EXPECT_FALSE(d.success());
        EXPECT_TRUE(d.m_raw_data.empty());
    }
}

TEST(Compress, InflatesInPlaceIntoTheRoomTheCallerReserved) {
    std::string raw(1 << 20, '\0');
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>("wxyz"[i % 4]);
    const std::string packed = Compress(raw).m_compress_data;
    // Read from a view of a larger buffer, as a frame's payload is; grown
    // from a small first guess within the room taken first, never moved.
    const std::string frame = "head" + packed + "tail";
    std::string out;
    out.reserve(raw.size());
    const char* room = out.data();
    ASSERT_TRUE(Compress::Inflate(std::string_view(frame).substr(4, packed.size()), 64, raw.size(), out));
    EXPECT_TRUE(out == raw);
    EXPECT_EQ(out.data(), room);
    // One byte under the cap fails and leaves nothing.
    EXPECT_FALSE(Compress::Inflate(packed, 64, raw.size() - 1, out));
    EXPECT_TRUE(out.empty());
}
