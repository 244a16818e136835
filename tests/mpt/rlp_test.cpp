/*
 * Checks RLP encoding through RLPStream and decoding through RLP against byte sequences written
 * out by hand. The encoding tests cover where the header form changes and how a stream counts
 * items into its open lists. The decoding tests build views over byte vectors that stay alive
 * beside them, then ask for sizes, children, text and integers. Much of the decoding part concerns
 * the strictness flags, which decide whether bad input throws, turns into a null item or goes
 * unnoticed until its payload is needed.
 */
#include "mpt/rlp.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <sstream>
#include <string>

using dev::bytes;
using dev::RLP;
using dev::RLPStream;

namespace {

// The vector is taken by value, so a braced header can be passed directly and extended without
// touching anything of the caller's.
bytes cat(bytes a, const std::string& s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

template <class E>
std::string commentOf(const E& e) {
    // The lookup gives a null pointer when the exception carries no comment, hence the placeholder
    // text.
    auto* c = boost::get_error_info<dev::errinfo_comment>(e);
    return c ? *c : std::string("<none>");
}

}  // namespace

TEST(RlpEncode, DataItems) {
    std::string s55(55, 'x'), s56(56, 'y'), s256(256, 'z'), s64(64, 'h');
    // A single byte below 0x80 encodes as itself. Up to 55 bytes the header is 0x80 plus the
    // length, so 55 gives 0xb7. From 56 on it is 0xb7 plus the number of length bytes, then the
    // length: 56 gives b8 38, and 256 needs two bytes, b9 01 00.
    struct Case {
        std::string in;
        bytes want;
    } cases[] = {
        {"", {0x80}},
        {std::string(1, '\0'), {0x00}},
        {"\x7f", {0x7f}},
        {"\x80", {0x81, 0x80}},
        {"\xff", {0x81, 0xff}},
        {"ab", {0x82, 'a', 'b'}},
        {s55, cat({0xb7}, s55)},
        {s56, cat({0xb8, 0x38}, s56)},
        {s256, cat({0xb9, 0x01, 0x00}, s256)},
        {s64, cat({0xb8, 0x40}, s64)},
    };
    for (const auto& c : cases) {
        RLPStream s;
        s << c.in;
        EXPECT_EQ(s.out(), c.want) << c.in.size();
    }
    EXPECT_EQ(dev::rlp(""), bytes{0x80});
    EXPECT_EQ(dev::rlpList(), bytes{0xc0});
    EXPECT_EQ(dev::RLPNull, bytes{0x80});
    EXPECT_EQ(dev::RLPEmptyList, bytes{0xc0});
    // Compact appends drop leading zero bytes.
    bytes padded{0, 0, 0x05};
    EXPECT_EQ(RLPStream().append(dev::bytesConstRef(padded), true).out(), bytes{0x05});
}

TEST(RlpEncode, Lists) {
    EXPECT_EQ(RLPStream(0).out(), bytes{0xc0});
    EXPECT_EQ((RLPStream(2) << "a" << "b").out(), (bytes{0xc2, 'a', 'b'}));
    EXPECT_EQ((RLPStream(2) << "" << "").out(), (bytes{0xc2, 0x80, 0x80}));

    // Each empty item takes one byte, so the payload is 17 bytes and the header 0xc0 + 17 = 0xd1.
    RLPStream full(17);
    for (int i = 0; i < 17; ++i) full << "";
    bytes want17(18, 0x80);
    want17[0] = 0xd1;
    EXPECT_EQ(full.out(), want17);

    // 56 payload bytes: one 54-character text (55 bytes) and one single byte.
    RLPStream l56(2);
    l56 << std::string(54, 'q') << "r";
    ASSERT_EQ(l56.out().size(), 58u);
    EXPECT_EQ(l56.out()[0], 0xf8);
    EXPECT_EQ(l56.out()[1], 0x38);

    // 1156 payload bytes: 17 texts of 66 bytes (68 each encoded).
    RLPStream big(17);
    for (int i = 0; i < 17; ++i) big << std::string(66, 'k');
    // 1156 is 0x0484, which needs two length bytes: the header is 0xf7 + 2 = 0xf9 followed by 04
    // 84, and three header bytes bring the total to 1159.
    ASSERT_EQ(big.out().size(), 1159u);
    EXPECT_EQ(bytes(big.out().begin(), big.out().begin() + 3), (bytes{0xf9, 0x04, 0x84}));

    // Nested: a list of one list holding a, then b.
    RLPStream nested(2);
    // The inner list counts as one of the two outer items. It closes as soon as "a" fills it, so
    // "b" falls to the outer list without an explicit end call.
    nested.appendList(1);
    nested << "a" << "b";
    EXPECT_EQ(nested.out(), (bytes{0xc3, 0xc1, 0x61, 0x62}));

    // A ready payload, and raw items counted into the enclosing list.
    EXPECT_EQ(RLPStream().appendList(bytes{0x61, 0x62}).out(), (bytes{0xc2, 0x61, 0x62}));
    RLPStream raw(3);
    // The count of 2 fills two of the three places, and "c" closes the list. Counted as one item,
    // the raw bytes would leave the list open and out() would throw.
    raw.appendRaw(bytes{0x61, 0x62}, 2) << "c";
    EXPECT_EQ(raw.out(), (bytes{0xc3, 0x61, 0x62, 0x63}));

    // Integer zero is the empty string 0x80, not a 0x00 byte; only leading zero bytes are dropped,
    // so 0x0400 keeps its last one.
    EXPECT_EQ(RLPStream().append(dev::bigint(0)).out(), bytes{0x80});
    EXPECT_EQ(RLPStream().append(dev::bigint(0x7f)).out(), bytes{0x7f});
    EXPECT_EQ(RLPStream().append(dev::bigint(0x0400)).out(), (bytes{0x82, 0x04, 0x00}));
}

TEST(RlpEncode, OpenListAndOverflow) {
    RLPStream open(2);
    open << "a";
    try {
        // One of the two promised items is still due, so the list header cannot be written yet.
        open.out();
        FAIL();
    } catch (const dev::RLPException& e) {
        EXPECT_EQ(commentOf(e), "listStack is not empty");
    }
    RLPStream over(2);
    over << "a" << "b" << "c";  // lands behind the finished list
    // The header still says two payload bytes; the third item follows the list as a separate item.
    EXPECT_EQ(over.out(), (bytes{0xc2, 'a', 'b', 'c'}));

    RLPStream two(1);
    try {
        two.appendRaw(bytes{0x61, 0x62}, 2);
        FAIL();
    } catch (const dev::RLPException& e) {
        EXPECT_EQ(commentOf(e), "itemCount too large");
        // The required value is the number of places left in the list, the got value the number of
        // items offered.
        EXPECT_EQ(*boost::get_error_info<dev::errinfo_required>(e), 1);
        EXPECT_EQ(*boost::get_error_info<dev::errinfo_got>(e), 2);
    }
}

TEST(RlpDecode, StrictItems) {
    bytes empty{0x80}, emptyList{0xc0}, none{};
    RLP e(empty), l(emptyList), n(none);
    EXPECT_TRUE(e.isData());
    EXPECT_EQ(e.size(), 0u);
    EXPECT_TRUE(e.isEmpty());
    EXPECT_TRUE(l.isList());
    EXPECT_EQ(l.itemCount(), 0u);
    EXPECT_TRUE(l.isEmpty());
    // A view over no bytes is null, which differs from an empty item: that one has a header byte.
    EXPECT_TRUE(n.isNull());
    EXPECT_FALSE(n.isEmpty());

    bytes b8180{0x81, 0x80};
    EXPECT_EQ(RLP(b8180).toString(), "\x80");
}

TEST(RlpDecode, StrictFailures) {
    // The sizes in the comments compare the header's claim with the input: 0x83 announces 1 + 3 =
    // 4 bytes where three exist, while 0x80 needs one of the two given.
    struct Case {
        const char* name;
        bytes in;
        int kind;  // 0 BadRLP, 1 Oversize, 2 Undersize
        std::string comment;
    } cases[] = {
        {"trailing byte", {0x80, 0x00}, 1, "Actual size: 1, data size: 2"},
        {"truncated", {0x83, 0x61, 0x62}, 2, "Actual size: 4, data size: 3"},
        {"single byte not itself", {0x81, 0x05}, 0, ""},
        {"lone 0x81", {0x81}, 0, ""},
        {"long form under 56", cat({0xb8, 0x05}, "abcde"), 0, ""},
        {"leading zero length", cat({0xb9, 0x00, 0x38}, std::string(56, 'a')), 0, ""},
        {"long form without length", {0xb8}, 0, ""},
    };
    for (const auto& c : cases) {
        try {
            RLP r(c.in, RLP::VeryStrict);
            // ADD_FAILURE lets the loop go on to the remaining cases, whereas FAIL would return
            // from the test.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const dev::OversizeRLP& e) {
            EXPECT_EQ(c.kind, 1) << c.name;
            EXPECT_EQ(commentOf(e), c.comment) << c.name;
        } catch (const dev::UndersizeRLP& e) {
            EXPECT_EQ(c.kind, 2) << c.name;
            EXPECT_EQ(commentOf(e), c.comment) << c.name;
        } catch (const dev::BadRLP&) {
            EXPECT_EQ(c.kind, 0) << c.name;
        }
    }

    // Lenient strictness: the trailing byte is ignored, or the item is null.
    bytes trailing{0x80, 0x00};
    RLP lax(trailing, 0);
    EXPECT_TRUE(lax.isData());
    EXPECT_EQ(lax.toString(), "");
    EXPECT_TRUE(RLP(trailing, RLP::RejectOversize).isNull());
    // A malformed header throws with a size flag even without ThrowOnError.
    bytes bad{0x81, 0x05};
    EXPECT_THROW(RLP(bad, RLP::RejectOversize), dev::BadRLP);
    EXPECT_NO_THROW(RLP(bad, 0));

    // A truncated item built leniently is an error wherever its payload is
    // asked for, never an empty payload of the claimed size.
    bytes cutData{0x83, 0x61, 0x62};
    bytes cutList{0xc3, 0x80};
    bytes cutLong = cat({0xb8, 0x40}, std::string(10, 'a'));
    for (const bytes* in : {&cutData, &cutList, &cutLong}) {
        for (int flags : {0, int(RLP::LaissezFaire), int(RLP::ThrowOnError)}) {
            RLP cut(*in, flags);
            // The claimed size comes from the header alone: 4 against 3 bytes, 4 against 2, and 2
            // + 64 = 66 against 12.
            EXPECT_GT(cut.actualSize(), in->size());  // what the header claims
            EXPECT_THROW(cut.length(), dev::BadRLP);
            EXPECT_THROW((void)(cut.isData() ? cut.size() : cut.itemCount()), dev::BadRLP);
            EXPECT_THROW(cut.payload(), dev::BadRLP);
            EXPECT_THROW((void)cut[0], dev::BadRLP);
            // Lists are left out because toString on a list can fail with BadCast, for a reason
            // unrelated to the cut.
            if (cut.isData()) {
                EXPECT_THROW(cut.toString(), dev::BadRLP);
            }
        }
    }
}

TEST(RlpDecode, Indexing) {
    bytes ab{0xc2, 0x61, 0x62};
    RLP r(ab);
    EXPECT_EQ(r.itemCount(), 2u);
    EXPECT_EQ(r[0].toString(), "a");
    EXPECT_EQ(r[1].toString(), "b");
    EXPECT_TRUE(r[2].isNull());
    EXPECT_EQ(r[2].toString(1), "");
    EXPECT_EQ(r[1].toString(), "b");  // same index again
    EXPECT_EQ(r[0].toString(), "a");  // lower index restarts

    bytes truncatedChild{0xc2, 0x83, 0x61};
    try {
        RLP item(truncatedChild);
        // The outer list is complete, so construction succeeds; the error appears on reaching the
        // child, which claims 4 bytes where 2 remain. itemCount meets it too, since counting walks
        // the children.
        item[0];
        FAIL();
    } catch (const dev::UndersizeRLP& e) {
        EXPECT_EQ(commentOf(e), "Actual size: 4, data size: 2");
    }
    EXPECT_THROW(RLP(truncatedChild).itemCount(), dev::UndersizeRLP);

    // A data item whose payload is itself an encoded item (a trie reference).
    std::string h(64, 'c');
    bytes ref = cat({0xb8, 0x42, 0xb8, 0x40}, h);
    RLP refItem(ref);
    EXPECT_EQ(refItem.size(), 66u);
    // Indexing a data item decodes its payload as an item: b8 42 wraps 66 bytes, which are b8 40
    // and the 64 characters.
    EXPECT_TRUE(refItem[0].isData());
    EXPECT_EQ(refItem[0].size(), 64u);
    EXPECT_EQ(refItem[0].toString(), h);

    EXPECT_EQ(r.toString(1), "");
    EXPECT_THROW(r.toString(RLP::ThrowOnError), dev::BadCast);
}

TEST(RlpDecode, IntsIterationAndText) {
    bytes i0{0x80}, i5{0x05}, i00{0x00}, i400{0x82, 0x04, 0x00}, lead0{0x82, 0x00, 0x04};
    EXPECT_EQ(RLP(i0).toInt(), 0);
    EXPECT_EQ(RLP(i5).toInt(), 5);
    EXPECT_EQ(RLP(i400).toInt(), 0x400);
    // The canonical zero is 0x80, so a 0x00 byte is data but not an integer.
    EXPECT_FALSE(RLP(i00).isInt());
    EXPECT_THROW(RLP(lead0).toInt(), dev::BadCast);
    // The same leading-zero bytes give three outcomes by flags: BadCast by default, 4 when
    // non-canonical input is accepted, 0 with no flags.
    EXPECT_EQ(RLP(lead0).toInt(RLP::AcceptNonCanonical), 4);
    EXPECT_EQ(RLP(lead0).toInt(0), 0);

    RLPStream s(3);
    s << "a";
    // The explicit length keeps the text from ending at its zero byte. It fills the inner list, so
    // the next append lands in the outer one.
    s.appendList(1) << std::string("\0b", 2);  // not a canonical integer
    s << "";
    bytes enc = s.out();
    RLP list(enc);
    std::vector<std::string> seen;
    for (auto item : list) seen.push_back(item.isList() ? "list" : item.toString());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "list", ""}));
    EXPECT_EQ(list[1][0].toString(), std::string("\0b", 2));
    bytes notList{0x61};
    EXPECT_TRUE(RLP(notList).begin() == RLP(notList).end());

    std::ostringstream os;
    os << list;
    // Data that reads as a canonical integer prints in hex, with the empty item as 0x0; the text
    // with a leading zero byte does not, so it prints as an escaped string.
    EXPECT_EQ(os.str(), "[ 0x61, [ \"\\x00b\" ], 0x0 ]");
}
