/*
 * Checks how a message becomes wire bytes and comes back. A message is serialized into a CommonMsg
 * envelope, the envelope becomes the payload of a net_pack, and packag_to_str lays that out as
 * length, payload, checksum, flag and end flag. apart_pack reverses the last step on the bytes
 * after the length field. The tests compare exact bytes, so a change to field order, widths or the
 * default end flag shows up here as a wire format change.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common.pb.h"
#include "net.pb.h"
#include "net/pack.h"
#include "net_test_util.h"
#include "utils/text/compress.h"
#include "utils/text/util.h"

namespace {

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// An envelope whose serialized form is exactly n bytes (n from 2 to 129).
CommonMsg EnvelopeOfSize(size_t n) {
    CommonMsg msg;
    // One tag byte and one length byte come on top of the content, so n = 100 takes 98 characters.
    // From 128 characters on the length varint needs two bytes and the result would be one byte
    // too long.
    msg.set_data(std::string(n - 2, 'x'));
    return msg;
}

}  // namespace

TEST(Pack, FrameLayoutOfHundredByteEnvelope) {
    CommonMsg msg = EnvelopeOfSize(100);
    ASSERT_EQ(msg.SerializeAsString().size(), 100u);
    net_pack pack;
    ASSERT_TRUE(Pack::common_msg_to_pack(msg, 14, pack));
    // The length counts the payload and the three 4-byte trailer fields but not itself: 100 + 12 =
    // 112, and 4 + 112 = 116 bytes on the wire.
    EXPECT_EQ(pack.len, 112);
    EXPECT_EQ(pack.end_flag, 7777777u);

    std::string wire = Pack::packag_to_str(pack);
    ASSERT_EQ(wire.size(), 116u);
    EXPECT_EQ(wire.substr(0, 4), Bytes({0x70, 0x00, 0x00, 0x00}));
    EXPECT_EQ(wire.substr(4, 100), msg.SerializeAsString());
    EXPECT_EQ(wire.substr(104, 4), nettest::U32(Util::adler32(msg.SerializeAsString())));
    EXPECT_EQ(wire.substr(108, 4), Bytes({0x0E, 0x00, 0x00, 0x00}));
    // Integers travel low byte first: 7777777 is 0x0076ADF1, hence F1 AD 76 00.
    EXPECT_EQ(wire.substr(112, 4), Bytes({0xF1, 0xAD, 0x76, 0x00}));
}

TEST(Pack, PriorityKeepsOnlyLowFourBits) {
    // 16 is 0x10, whose low four bits are 0, and -1 is all ones, which leaves 15.
    const struct { signed char priority; uint32_t flag; } cases[] = {{15, 15}, {16, 0}, {-1, 15}, {0, 0}};
    for (const auto& c : cases) {
        net_pack pack;
        Pack::common_msg_to_pack(EnvelopeOfSize(10), c.priority, pack);
        EXPECT_EQ(pack.flag, c.flag) << int(c.priority);
        std::string wire = Pack::packag_to_str(pack);
        EXPECT_EQ(wire.substr(wire.size() - 8, 4), nettest::U32(c.flag));
    }
}

TEST(Pack, EnvelopeCarriesTypeVersionAndEncrypt) {
    PingReq ping;
    ping.set_id("node-a");
    CommonMsg msg;
    const PingReq& const_ping = ping;  // instances exist for const messages too
    EXPECT_TRUE(Pack::InitCommonMsg(msg, const_ping, 7, 0));
    EXPECT_EQ(msg.type(), "PingReq");
    EXPECT_EQ(msg.version(), "30");
    // The encrypt value is only recorded: the data checked below is still the plain serialized
    // message.
    EXPECT_EQ(msg.encrypt(), 7);
    EXPECT_EQ(msg.compress(), 0);
    EXPECT_EQ(msg.data(), ping.SerializeAsString());
    EXPECT_TRUE(msg.pub().empty() && msg.sign().empty() && msg.key().empty());
}

// Compression is used only when asked for and when the zlib form is not
// longer than the plain bytes; a tie keeps the zlib form.
TEST(Pack, CompressionOnlyWhenNotLonger) {
    auto ping_of = [](size_t k) {
        PingReq ping;
        ping.set_id(std::string(k, 'a'));
        return ping;
    };
    auto zlib_size = [](const PingReq& p) { return Compress(p.SerializeAsString()).m_compress_data.size(); };

    // The first id length for each outcome is searched for, so the test does not depend on fixed
    // zlib output sizes. If 400 lengths do not yield all three, the assertions after the loop
    // fail.
    int longer = -1, equal = -1, shorter = -1;
    for (int k = 0; k < 400 && (longer < 0 || equal < 0 || shorter < 0); ++k) {
        PingReq p = ping_of(k);
        size_t plain = p.SerializeAsString().size(), packed = zlib_size(p);
        if (packed > plain && longer < 0) longer = k;
        if (packed == plain && equal < 0) equal = k;
        if (packed < plain && shorter < 0) shorter = k;
    }
    ASSERT_GE(longer, 0);
    ASSERT_GE(equal, 0);
    ASSERT_GE(shorter, 0);

    // When compression is applied the envelope carries the value asked for, so 3 stays 3; when it
    // is not, the field reads 0 even though 1 was asked.
    const struct { int k; int asked; int want_compress; } cases[] = {
        {longer, 1, 0}, {equal, 1, 1}, {shorter, 1, 1}, {shorter, 3, 3}, {shorter, 0, 0}};
    for (const auto& c : cases) {
        PingReq p = ping_of(c.k);
        CommonMsg msg;
        Pack::InitCommonMsg(msg, p, 0, c.asked);
        EXPECT_EQ(msg.compress(), c.want_compress) << "k=" << c.k << " asked=" << c.asked;
        if (c.want_compress == 0) {
            EXPECT_EQ(msg.data(), p.SerializeAsString());
        } else {
            EXPECT_EQ(msg.data(), Compress(p.SerializeAsString()).m_compress_data);
            Compress back(msg.data(), 1000);
            EXPECT_EQ(back.m_raw_data, p.SerializeAsString());
        }
    }
}

TEST(Pack, ApartPackRoundTripsEveryField) {
    for (size_t n : {2u, 100u, 127u}) {
        net_pack pack;
        Pack::common_msg_to_pack(EnvelopeOfSize(n), 9, pack);
        pack.end_flag = 0x01020304;  // whatever the wire carries comes back
        std::string wire = Pack::packag_to_str(pack);
        net_pack back;
        // Differs from the value sent, so the comparison can only succeed if apart_pack read the
        // end flag from the wire.
        back.end_flag = 0;
        // apart_pack expects the bytes behind the 4-byte length field and takes the length as an
        // argument.
        ASSERT_TRUE(Pack::apart_pack(back, wire.data() + 4, pack.len));
        EXPECT_EQ(back, pack) << n;
    }
}

TEST(Pack, ApartPackRefusesShortLengthAndNull) {
    nettest::LogCapture log;
    // Exactly the three trailer fields with no payload, the smallest body that apart_pack accepts.
    const std::string bytes = nettest::U32(11) + nettest::U32(22) + nettest::U32(33);

    net_pack twelve;
    ASSERT_TRUE(Pack::apart_pack(twelve, bytes.data(), 12));
    EXPECT_EQ(twelve.len, 12);
    EXPECT_TRUE(twelve.data.empty());
    EXPECT_EQ(twelve.checksum, 11u);
    EXPECT_EQ(twelve.flag, 22u);
    EXPECT_EQ(twelve.end_flag, 33u);

    net_pack untouched;
    untouched.len = 99;
    untouched.data = "keep";
    const net_pack before = untouched;
    // One byte short of the trailer. A refusal must leave the output as it was, which the
    // comparison with the earlier copy checks.
    EXPECT_FALSE(Pack::apart_pack(untouched, bytes.data(), 11));
    EXPECT_FALSE(Pack::apart_pack(untouched, nullptr, 12));
    EXPECT_EQ(untouched, before);

    const std::string text = log.Text();
    EXPECT_NE(text.find("[error]:apart_pack len < 12"), std::string::npos) << text;
    EXPECT_NE(text.find("[error]:apart_pack is NULL"), std::string::npos) << text;
}
