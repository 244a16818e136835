// The estimate of what bytes hold once parsed: never below what the parse
// really allocates, close to it for ordinary records, and the size of the
// amplification for bytes made of empty entries.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "net.pb.h"
#include "proto/parsed_size.h"
#include "sdk.pb.h"
#include "sync_block.pb.h"
#include "transaction.pb.h"

namespace {

// Protobuf itself is the yardstick for parsed_size::Estimate here. Text and Transfer build filled
// messages, other inputs are wire bytes written by hand, and Parse reports whether the library
// accepts a byte string and how much memory the resulting message holds. The tests give the same
// bytes and message type to both sides, then compare verdicts and sizes. Sizes are checked as
// bounds, not exact figures, because the measured space depends on the library and platform. The
// last test needs no parse: it compares Estimate with and without a limit.
std::string Text(size_t n, char c) { return std::string(n, c); }

// Each input adds one owner, one vin with a single prevout, and one multisign, so Transfer(3, 5)
// has three of each beside five outputs. Every text has a fixed length, which makes the record's
// size depend on the two counts and the few varying numbers.
CTransaction Transfer(int inputs, int outputs) {
    CTransaction tx;
    tx.set_time(1700000000000000);
    tx.set_identity(Text(34, '1'));
    tx.set_hash(Text(64, 'a'));
    tx.set_type("Tx");
    tx.set_txtype(1);
    CTxUtxo* u = tx.mutable_utxo();
    for (int i = 0; i < inputs; ++i) {
        u->add_owner(Text(34, 'o'));
        CTxInput* vin = u->add_vin();
        vin->set_sequence(i);
        CTxPrevOutput* prev = vin->add_prevout();
        prev->set_hash(Text(64, 'p'));
        vin->mutable_vinsign()->set_sign(Text(64, 's'));
        vin->mutable_vinsign()->set_pub(Text(44, 'k'));
        CSign* multi = u->add_multisign();
        multi->set_sign(Text(64, 's'));
        multi->set_pub(Text(44, 'k'));
    }
    for (int i = 0; i < outputs; ++i) {
        CTxOutput* out = u->add_vout();
        out->set_addr(Text(34, 'r'));
        out->set_value(100000000 + i);
    }
    // Twenty entries whatever the arguments, with a signature in the first alone, so even a small
    // transfer carries a repeated field whose entries are unevenly filled.
    for (int i = 0; i < 20; ++i) {
        CSign* flow = tx.add_verifysign();
        flow->set_pub(Text(44, 'f'));
        if (i == 0) flow->set_sign(Text(64, 'g'));
    }
    return tx;
}

// A space of 0 goes with a refused parse and means that nothing was measured, so callers check
// parsed before they compare sizes.
struct Parsed {
    bool parsed = false;
    size_t space = 0;
};

// New() creates an empty message of the prototype's dynamic type, so one helper serves every
// message and the prototype is left untouched. SpaceUsedLong counts the object itself as well as
// what it holds on the heap, so even zero bytes of input give a space above 0.
Parsed Parse(const google::protobuf::Message& prototype, const std::string& bytes) {
    std::unique_ptr<google::protobuf::Message> m(prototype.New());
    Parsed p;
    p.parsed = m->ParseFromString(bytes);
    if (p.parsed) p.space = m->SpaceUsedLong();
    return p;
}

}  // namespace

TEST(ParsedSize, BoundsWhatTheParseHoldsAndStaysCloseForOrdinaryRecords) {
    CBlock block;
    for (int i = 0; i < 5; ++i) *block.add_txs() = Transfer(3, 5);
    block.set_hash(Text(64, 'b'));
    SyncGetBlockAck blocks;
    // Each block goes in already serialized, so parsing the outer message keeps it as one string
    // and does not build the transactions inside.
    for (int i = 0; i < 3; ++i) blocks.add_blocks(block.SerializeAsString());
    GetSDKReq sdk;
    for (int i = 0; i < 10; ++i) sdk.add_address(Text(34, static_cast<char>('a' + i)));
    RegisterNodeAck nodes;
    for (int i = 0; i < 50; ++i) {
        NodeInfo* n = nodes.add_nodes();
        n->set_base58addr(Text(34, 'n'));
        n->set_identity(Text(44, 'i'));
        n->set_sign(Text(64, 's'));
        n->set_version("1_0.30.0_d");
        n->set_height(i);
    }
    SyncFromZeroGetSumHashReq heights;
    for (int i = 0; i < 1000; ++i) heights.add_heights(100 * i);

    // The reference members may bind to temporaries such as Transfer(1, 3) because brace
    // initialization of an aggregate extends their life to that of the array. Giving the struct a
    // constructor would leave those references dangling.
    const struct {
        const char* name;
        const google::protobuf::Message& msg;
    } cases[] = {
        {"empty transaction", CTransaction()}, {"one-to-one transfer", Transfer(1, 3)},
        {"100 inputs, 1000 outputs", Transfer(100, 1000)}, {"block of five", block},
        {"three blocks as bytes", blocks}, {"ten addresses", sdk},
        {"fifty nodes", nodes}, {"packed heights", heights},
    };
    for (const auto& c : cases) {
        const std::string bytes = c.msg.SerializeAsString();
        // The space is taken from a message parsed back from the bytes, not from c.msg, whose
        // strings and arrays grew by setter calls and may have other capacities.
        const Parsed p = Parse(c.msg, bytes);
        ASSERT_TRUE(p.parsed) << c.name;
        uint64_t estimate = 0;
        ASSERT_TRUE(parsed_size::Estimate(c.msg.GetDescriptor(), bytes, estimate)) << c.name;
        EXPECT_GE(estimate, p.space) << c.name;
        EXPECT_GE(estimate, bytes.size()) << c.name;
        // Well-filled records: within a small factor of what they hold.
        if (bytes.size() > 4096) EXPECT_LE(estimate, 3 * std::max<uint64_t>(p.space, bytes.size())) << c.name;
    }
}

TEST(ParsedSize, EmptyEntriesShowTheirAmplification) {
    // Each case: 100,000 entries of two or three bytes.
    const auto repeat = [](const std::string& entry) {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += entry;
        return s;
    };
    // The explicit length 2 keeps the zero byte, which would otherwise end the literal. 0x12 is 2
    // * 8 + 2: field 2, length-delimited, here with length 0.
    const std::string utxo = repeat(std::string("\x12\x00", 2));
    CTransaction holder;
    ASSERT_TRUE(holder.mutable_utxo()->ParseFromString(utxo));
    const std::string tx = holder.SerializeAsString();
    const struct {
        const char* name;
        const google::protobuf::Message& prototype;
        std::string bytes;
    } cases[] = {
        {"empty inputs", CTxUtxo::default_instance(), utxo},
        {"empty inputs inside a transaction", CTransaction::default_instance(), tx},
        {"empty owners", CTxUtxo::default_instance(), repeat(std::string("\x0A\x00", 2))},
        {"empty blocks", SyncGetBlockAck::default_instance(), repeat(std::string("\x12\x00", 2))},
        {"unknown varints", CTxUtxo::default_instance(), repeat(std::string("\xF8\x01\x01", 3))},
        {"unknown empty texts", CTxUtxo::default_instance(), repeat(std::string("\xFA\x01\x00", 3))},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.prototype, c.bytes);
        ASSERT_TRUE(p.parsed) << c.name;
        uint64_t estimate = 0;
        ASSERT_TRUE(parsed_size::Estimate(c.prototype.GetDescriptor(), c.bytes, estimate)) << c.name;
        EXPECT_GE(estimate, p.space) << c.name;
        // Two-byte entries make 200,000 bytes, so the estimate must reach 2,000,000; the
        // three-byte ones make 300,000 and need 3,000,000.
        EXPECT_GE(estimate, 10 * c.bytes.size()) << c.name << ": " << estimate << " for " << c.bytes.size();
    }
}

TEST(ParsedSize, MalformedBytesAreRefusedAsTheParserRefusesThem) {
    const std::string good = Transfer(2, 3).SerializeAsString();
    // The two-byte tag FB 01 is 251 = 31 * 8 + 3, the start of a group numbered 31, and FC 01 is
    // 252, its end. Protobuf's default recursion limit is 100, so 101 levels go just past it while
    // 50 stay well inside.
    std::string deep;  // unknown groups nested 101 deep
    for (int i = 0; i < 101; ++i) deep += "\xFB\x01";
    for (int i = 0; i < 101; ++i) deep += "\xFC\x01";
    std::string shallow;
    for (int i = 0; i < 50; ++i) shallow += "\xFB\x01";
    for (int i = 0; i < 50; ++i) shallow += "\xFC\x01";
    // The short cases break one wire rule each. 0x32 0x7F announces 127 bytes where one follows,
    // 0x0E is field 1 with the undefined wire type 6, and a varint may take ten bytes at most.
    const struct {
        const char* name;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"whole", good, true},
        {"cut short", good.substr(0, good.size() - 3), false},
        {"field number 0", std::string("\x00\x01", 2), false},
        {"eleven-byte varint", "\x08" + std::string(10, '\xFF') + "\x01", false},
        {"length past the end", "\x32\x7F\x01", false},
        {"end of a group never opened", "\xFC\x01", false},
        {"group never closed", "\xFB\x01\x08\x01", false},
        {"wire type 6", "\x0E", false},
        {"groups 50 deep", shallow, true},
        {"groups 101 deep", deep, false},
    };
    for (const auto& c : cases) {
        uint64_t estimate = 0;
        // Both sides are held to the same flag, so a case fails if either the estimate or the
        // parser departs from it. EXPECT lets the remaining cases run.
        EXPECT_EQ(parsed_size::Estimate(CTransaction::descriptor(), c.bytes, estimate), c.accepted) << c.name;
        EXPECT_EQ(Parse(CTransaction::default_instance(), c.bytes).parsed, c.accepted) << c.name;
    }
}

// Runs of one field broken by the same number under another wire type, by
// a group, by a nested message reusing the number, or by another field:
// each record is judged on its own, so the estimate never falls below the
// parse and both refuse what is cut.
TEST(ParsedSize, RunsOfOneFieldBrokenInEveryWayAreEstimatedRecordByRecord) {
    const auto times = [](const std::string& bytes, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += bytes;
        return out;
    };
    const std::string vins = times(std::string("\x12\x00", 2), 1000);
    const std::string unknowns = times("\xF8\x01\x01", 1000);
    // The low three bits of a tag are the wire type, so field 2 appears as 0x12 length-delimited,
    // 0x10 varint, and 0x13 and 0x14 as group start and end. In the packed case 0x18 0x00 is one
    // value of field 3 and 0x1A 0x02 0x00 0x00 is two, which gives 1000 + 2000 + 1000 values
    // before the group.
    const struct {
        const char* name;
        const google::protobuf::Message& prototype;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"run, the number as a varint, run", CTxUtxo::default_instance(), vins + "\x10\x01" + vins, true},
        {"run, the number as a group, run", CTxUtxo::default_instance(), vins + "\x13\x14" + vins, true},
        {"the number again inside each entry", CTxUtxo::default_instance(),
         times(std::string("\x12\x04\x12\x00\x12\x00", 6), 1000), true},
        {"an unknown group of the number inside each entry", CTxUtxo::default_instance(),
         times("\x12\x02\x13\x14", 1000), true},
        {"packed, unpacked and a group on one number", SyncFromZeroGetSumHashReq::default_instance(),
         times(std::string("\x18\x00", 2), 1000) + times(std::string("\x1A\x02\x00\x00", 4), 1000) +
             times(std::string("\x18\x00", 2), 1000) + "\x1B\x1C",
         true},
        {"a scalar sent length-delimited mid-run", CTransaction::default_instance(),
         std::string("\x08\x01\x0A\x00\x08\x01", 6), true},
        {"unknown numbers broken by a known field", CTxUtxo::default_instance(),
         unknowns + std::string("\x12\x00", 2) + unknowns, true},
        {"a run cut mid-record", CTxUtxo::default_instance(), vins + "\x12", false},
        {"a run whose last length passes the end", CTxUtxo::default_instance(), vins + std::string("\x12\x05\x00", 3),
         false},
    };
    for (const auto& c : cases) {
        uint64_t estimate = 0;
        const Parsed p = Parse(c.prototype, c.bytes);
        // The parser's verdict is asserted first, so a wrong expectation in the table shows up
        // before the estimate is judged by it.
        ASSERT_EQ(p.parsed, c.accepted) << c.name;
        ASSERT_EQ(parsed_size::Estimate(c.prototype.GetDescriptor(), c.bytes, estimate), c.accepted) << c.name;
        if (c.accepted) EXPECT_GE(estimate, p.space) << c.name;
    }
}

TEST(ParsedSize, EveryByteStringTheParserTakesHasAnEstimateAboveItsSize) {
    // Random changes to an ordinary transaction and to a block message:
    // whatever still parses is measured, and never above its estimate.
    BlockMsg blockMsg;
    CBlock block;
    *block.add_txs() = Transfer(2, 3);
    blockMsg.set_block(block.SerializeAsString());
    blockMsg.add_vrfinfo()->set_data("{\"hash\":\"x\"}");
    // Message is abstract, so the pairs hold pointers; they point to default instances, which
    // outlive the test.
    const std::pair<const google::protobuf::Message*, std::string> bases[] = {
        {&CTransaction::default_instance(), Transfer(2, 3).SerializeAsString()},
        {&BlockMsg::default_instance(), blockMsg.SerializeAsString()},
    };
    // The fixed seed makes every run repeat the same changes. The generator runs on across rounds
    // and both bases, so replaying a failed round means starting from the beginning.
    std::mt19937 rng(59);
    int parsed = 0;
    const google::protobuf::LogSilencer quiet;  // the parser's lines on bad UTF-8
    for (const auto& [prototype, base] : bases) {
        for (int round = 0; round < 3000; ++round) {
            std::string bytes = base;
            // One to four changes a round: overwrite a byte, erase up to three, or insert one. An
            // erase near the end is clipped by std::string.
            const int changes = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < changes; ++k) {
                const size_t at = rng() % bytes.size();
                switch (rng() % 3) {
                    case 0: bytes[at] = static_cast<char>(rng()); break;
                    case 1: bytes.erase(at, 1 + rng() % 3); break;
                    default: bytes.insert(at, 1, static_cast<char>(rng())); break;
                }
                // An empty string would make the next rng() % bytes.size() divide by zero.
                if (bytes.empty()) bytes = "\x08\x01";
            }
            const Parsed p = Parse(*prototype, bytes);
            // Refused bytes are skipped without asking Estimate, so this test says nothing about
            // whether it refuses them too.
            if (!p.parsed) continue;
            ++parsed;
            uint64_t estimate = 0;
            ASSERT_TRUE(parsed_size::Estimate(prototype->GetDescriptor(), bytes, estimate)) << round;
            ASSERT_GE(estimate, p.space) << round;
        }
    }
    // Guards against a test that passes because almost nothing parsed. The count covers all 6000
    // rounds, not each base separately.
    EXPECT_GT(parsed, 100);
}

TEST(ParsedSize, TheScanStopsOnceItPassesTheCallersLimit) {
    // A million empty entries: the scan gives up long before their end,
    // and says so with an estimate above the limit, whatever follows.
    std::string entries;
    for (int i = 0; i < 1000000; ++i) entries += std::string("\x12\x00", 2);
    uint64_t whole = 0, stopped = 0;
    ASSERT_TRUE(parsed_size::Estimate(CTxUtxo::descriptor(), entries, whole));
    // The trailing 0xFF starts a varint that never ends, so a scan reaching it would have to
    // refuse. Success therefore shows that the scan stopped earlier, at the limit of 1,000,000.
    ASSERT_TRUE(parsed_size::Estimate(CTxUtxo::descriptor(), entries + "\xFF", stopped, 1000000));
    EXPECT_GT(stopped, 1000000u);
    EXPECT_LT(stopped, whole / 10);
    // Below the limit nothing changes, and bad bytes are still bad.
    uint64_t under = 0;
    // The limit equals the full estimate, which pins the edge: only going above the limit stops
    // the scan, not reaching it.
    ASSERT_TRUE(parsed_size::Estimate(CTxUtxo::descriptor(), entries, under, whole));
    EXPECT_EQ(under, whole);
    EXPECT_FALSE(parsed_size::Estimate(CTxUtxo::descriptor(), entries + "\xFF", under, whole));
}
