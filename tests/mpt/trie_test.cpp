#include "mpt/trie.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/mpt/trie_words.h"
#include "utils/accounts/hash.h"

using dev::bytes;
using mpt::fullNode;
using mpt::shortNode;

namespace {

const std::string kContract = "1ContractAddressForTrieTests";

std::string zeros(size_t n) { return std::string(n, '0'); }
using mpttest::word;

// Node records by store key, as the database holds them.
struct MemoryStore {
    std::map<std::string, std::string> records;
    int reads = 0;
    mpt::nodeReader reader() {
        return [this](const std::string& key, std::string& value) {
            ++reads;
            auto it = records.find(key);
            if (it == records.end()) {
                value.clear();
                return 3;
            }
            value = it->second;
            return 0;
        };
    }
    // Files what a committed trie hands out, as saving the block does.
    std::string put(trie& t) {
        std::pair<std::string, std::string> rootEntry;
        std::map<std::string, std::string> others;
        t.GetBlockStorage(rootEntry, others);
        if (!rootEntry.second.empty()) records[t.contract + "_" + rootEntry.first] = rootEntry.second;
        for (const auto& [h, rec] : others) records[t.contract + "_" + h] = rec;
        return rootEntry.first;
    }
};

// Independent encodings of the node forms, written out byte by byte.
bytes str(const std::string& s) {  // RLP string of s (s shorter than 256 bytes)
    bytes out;
    if (s.size() == 1 && static_cast<unsigned char>(s[0]) < 0x80) return bytes{static_cast<uint8_t>(s[0])};
    if (s.size() < 56) {
        out.push_back(static_cast<uint8_t>(0x80 + s.size()));
    } else {
        out = {0xb8, static_cast<uint8_t>(s.size())};
    }
    out.insert(out.end(), s.begin(), s.end());
    return out;
}
std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }
bytes list(const bytes& payload) {
    bytes out;
    if (payload.size() < 56)
        out.push_back(static_cast<uint8_t>(0xc0 + payload.size()));
    else if (payload.size() < 256)
        out = {0xf8, static_cast<uint8_t>(payload.size())};
    else
        out = {0xf9, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size() & 0xff)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes leafEnc(const std::string& key, const std::string& value) { return list(str(key) + str(text(str(value)))); }
bytes refEnc(const std::string& hash) { return str(text(str(hash))); }  // b8 42 b8 40 + hash
// A full node; slots maps a digit to the encoding of the node that sits
// there (a reference's encoding is str(hash)).
bytes fullEnc(const std::map<int, bytes>& slots) {
    bytes payload;
    for (int i = 0; i < 17; ++i) {
        auto it = slots.find(i);
        payload = payload + (it == slots.end() ? bytes{0x80} : str(text(it->second)));
    }
    return list(payload);
}
std::string hashOf(const bytes& enc) { return getsha256hash(dev::toHex(enc)); }

const std::string kLeaf1 = "ed924c3d2d009b1e4840ead16e476d11d1cd25cf4d4e87dcf0bd140cbfd633e4";
const std::string kLeaf2 = "43838576024d8b44d346235ea4df879394fc21a1a7c9fd7ac3d17be80c7f26fa";
const std::string kFull = "8d39ffe7f1f0af85e51280986ea7fd9abc72ff0c4f4fd24a24669eff7ddb760f";
const std::string kTwoSlotRoot = "2b32553f08486962b8c77fc73b08648304d3b6080fdc9db4f5288c1354f2c070";

// The two-slot example: keys 0..01 and 0..02 holding the words 1 and 2.
std::string storeTwoSlots(MemoryStore& db) {
    trie t(kContract);
    t.Update(word('1'), word('1'));
    t.Update(word('2'), word('2'));
    t.save();
    return db.put(t);
}

}  // namespace

TEST(Trie, OneSlotWorkedExample) {
    trie t(kContract);
    t.Update(zeros(64), word('1'));
    auto* leaf = t.root->to_son_class<shortNode>();
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->key, zeros(64) + "z");  // the whole path

    t.save();
    std::pair<std::string, std::string> rootEntry;
    std::map<std::string, std::string> others{{"untouched", "x"}};
    t.GetBlockStorage(rootEntry, others);
    EXPECT_EQ(rootEntry.first, "575abce9f176f22aef54843e4938a3f148e6dca189f38c1eb9c9064cd02fdada");
    EXPECT_EQ(rootEntry.second.size(), 274u);
    EXPECT_EQ(rootEntry.second.substr(0, 8), "f887b841");
    EXPECT_EQ(rootEntry.second, dev::toHex(leafEnc(zeros(64) + "z", word('1'))));
    EXPECT_TRUE(others.empty());
}

TEST(Trie, TwoSlotWorkedExample) {
    trie t(kContract);
    t.Update(word('1'), word('1'));
    t.Update(word('2'), word('2'));

    auto* ext = t.root->to_son_class<shortNode>();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->key, zeros(63));
    auto* branch = ext->child->to_son_class<fullNode>();
    ASSERT_NE(branch, nullptr);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(branch->children[i] != nullptr, i == 1 || i == 2) << i;
    EXPECT_EQ(branch->children[1]->to_son_class<shortNode>()->key, "z");

    bytes leaf1 = leafEnc("z", word('1')), leaf2 = leafEnc("z", word('2'));
    ASSERT_EQ(leaf1.size(), 71u);
    EXPECT_EQ(hashOf(leaf1), kLeaf1);
    EXPECT_EQ(hashOf(leaf2), kLeaf2);
    bytes fullRecord = fullEnc({{1, str(kLeaf1)}, {2, str(kLeaf2)}});
    ASSERT_EQ(fullRecord.size(), 153u);
    EXPECT_EQ(hashOf(fullRecord), kFull);
    bytes extRecord = list(str(zeros(63)) + refEnc(kFull));
    ASSERT_EQ(extRecord.size(), 135u);
    bytes extInMemory = list(str(zeros(63)) + str(text(fullEnc({{1, leaf1}, {2, leaf2}}))));
    ASSERT_EQ(extInMemory.size(), 232u);
    EXPECT_EQ(hashOf(extInMemory), kTwoSlotRoot);

    t.save();
    std::pair<std::string, std::string> rootEntry;
    std::map<std::string, std::string> others;
    t.GetBlockStorage(rootEntry, others);
    EXPECT_EQ(rootEntry.first, kTwoSlotRoot);
    EXPECT_EQ(rootEntry.second, dev::toHex(extRecord));
    EXPECT_NE(hashOf(extRecord), kTwoSlotRoot);  // filed under the in-memory hash
    std::map<std::string, std::string> want{
        {kFull, dev::toHex(fullRecord)}, {kLeaf1, dev::toHex(leaf1)}, {kLeaf2, dev::toHex(leaf2)}};
    EXPECT_EQ(others, want);
}

TEST(Trie, ReloadReadsBackLazily) {
    MemoryStore db;
    std::string root = storeTwoSlots(db);
    ASSERT_EQ(root, kTwoSlotRoot);
    ASSERT_EQ(db.records.size(), 4u);

    trie t(root, kContract, db.reader());
    EXPECT_EQ(db.reads, 1);  // the root record only
    const trie& reader = t;  // lookups are const, yet keep what they loaded
    EXPECT_EQ(reader.Get(word('2')), word('2'));
    EXPECT_EQ(db.reads, 3);  // full node and one leaf
    EXPECT_EQ(reader.Get(word('2')), word('2'));
    EXPECT_EQ(db.reads, 3);  // kept in memory
    EXPECT_EQ(t.Get(word('1')), word('1'));
    EXPECT_EQ(t.Get(word('3')), "");
    EXPECT_EQ(t.Get("1" + zeros(63)), "");  // leaves the extension part-way

    // Only read: nothing to store, the root stays what it was.
    t.save();
    std::pair<std::string, std::string> rootEntry;
    std::map<std::string, std::string> others{{"keep", "me"}};
    t.GetBlockStorage(rootEntry, others);
    EXPECT_EQ(rootEntry, std::make_pair(kTwoSlotRoot, std::string()));
    EXPECT_EQ(others.size(), 1u);
}

TEST(Trie, SameValueAndEmptyValueChangeNothing) {
    MemoryStore db;
    std::string root = storeTwoSlots(db);
    trie t(root, kContract, db.reader());
    t.Update(word('1'), word('1'));
    t.Update(word('2'), "");
    EXPECT_EQ(t.Get(word('2')), word('2'));
    t.save();
    std::pair<std::string, std::string> rootEntry;
    std::map<std::string, std::string> others;
    t.GetBlockStorage(rootEntry, others);
    EXPECT_EQ(rootEntry, std::make_pair(kTwoSlotRoot, std::string()));
    EXPECT_TRUE(others.empty());

    trie empty(kContract);
    EXPECT_EQ(empty.Get(word('1')), "");
    empty.save();
    std::pair<std::string, std::string> untouched{"a", "b"};
    empty.GetBlockStorage(untouched, others);
    EXPECT_EQ(untouched, std::make_pair(std::string("a"), std::string("b")));
}

// Reading a slot below a changed extension puts its leaf in full into the
// extension's hash, so what a run read decides the new root.
TEST(Trie, ReadThenWriteBelowExtension) {
    MemoryStore db;
    std::string root = storeTwoSlots(db);
    bytes leaf1 = leafEnc("z", word('1')), leaf3 = leafEnc("z", word('3'));
    std::string leaf3Hash = hashOf(leaf3);
    bytes fullRecord = fullEnc({{1, str(kLeaf1)}, {2, str(kLeaf2)}, {3, str(leaf3Hash)}});

    auto run = [&](bool readFirst, const bytes& slot1InMemory) {
        MemoryStore after = db;
        trie t(root, kContract, after.reader());
        if (readFirst) {
            EXPECT_EQ(t.Get(word('1')), word('1'));
        }
        t.Update(word('3'), word('3'));
        t.save();
        std::pair<std::string, std::string> rootEntry;
        std::map<std::string, std::string> others;
        t.GetBlockStorage(rootEntry, others);

        bytes inMemory = fullEnc({{1, slot1InMemory}, {2, str(kLeaf2)}, {3, leaf3}});
        EXPECT_EQ(rootEntry.first, hashOf(list(str(zeros(63)) + str(text(inMemory)))));
        EXPECT_EQ(rootEntry.second, dev::toHex(list(str(zeros(63)) + refEnc(hashOf(fullRecord)))));
        std::map<std::string, std::string> want{{hashOf(fullRecord), dev::toHex(fullRecord)},
                                                {leaf3Hash, dev::toHex(leaf3)}};
        EXPECT_EQ(others, want);

        // The new root reopens to all three slots.
        after.records[kContract + "_" + rootEntry.first] = rootEntry.second;
        for (const auto& [h, rec] : others) after.records[kContract + "_" + h] = rec;
        trie reopened(rootEntry.first, kContract, after.reader());
        for (char c : {'1', '2', '3'}) EXPECT_EQ(reopened.Get(word(c)), word(c));
        return rootEntry.first;
    };
    std::string readThenWrite = run(true, leaf1);
    std::string writeOnly = run(false, str(kLeaf1));
    EXPECT_NE(readThenWrite, writeOnly);
}

TEST(Trie, ShapesAndRoundTrip) {
    // Keys parting at the first digit give a full node as root.
    trie t(kContract);
    std::string a = "1" + zeros(63), b = "f" + zeros(63);
    t.Update(a, word('a'));
    t.Update(b, word('b'));
    auto* root = t.root->to_son_class<fullNode>();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->children[1]->to_son_class<shortNode>()->key, zeros(63) + "z");
    EXPECT_EQ(root->children[15]->to_son_class<shortNode>()->key, zeros(63) + "z");

    // Parting from an extension at its last digit leaves an empty-key short
    // node in front of the old full node.
    std::string k1 = zeros(62) + "11", k2 = zeros(62) + "12", k3 = zeros(62) + "21";
    trie u("");
    u.Update(k1, word('1'));
    u.Update(k2, word('2'));
    u.Update(k3, word('3'));
    auto* ext = u.root->to_son_class<shortNode>();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->key, zeros(62));
    auto* branch = ext->child->to_son_class<fullNode>();
    ASSERT_NE(branch, nullptr);
    auto* emptyKey = branch->children[1]->to_son_class<shortNode>();
    ASSERT_NE(emptyKey, nullptr);
    EXPECT_EQ(emptyKey->key, "");
    EXPECT_NE(emptyKey->child->to_son_class<fullNode>(), nullptr);

    // Both survive a commit and a reload from the store, including the
    // records of a deploy's trie named without a contract address.
    MemoryStore db;
    t.save();
    u.save();
    std::string rt = db.put(t), ru = db.put(u);
    trie t2(rt, kContract, db.reader());
    EXPECT_EQ(t2.Get(a), word('a'));
    EXPECT_EQ(t2.Get(b), word('b'));
    trie u2(ru, "", db.reader());
    EXPECT_EQ(u2.Get(k1), word('1'));
    EXPECT_EQ(u2.Get(k2), word('2'));
    EXPECT_EQ(u2.Get(k3), word('3'));
    EXPECT_EQ(u2.Get(zeros(62) + "22"), "");
}

// A record the trie needs but cannot load fails the operation; the subtree
// never counts as empty.
TEST(Trie, MissingOrBrokenRecordsAreErrors) {
    MemoryStore empty;
    EXPECT_THROW(trie(kTwoSlotRoot, kContract, empty.reader()), TrieNodeError);

    MemoryStore db;
    storeTwoSlots(db);
    db.records.erase(kContract + "_" + kFull);
    {
        trie t(kTwoSlotRoot, kContract, db.reader());
        EXPECT_THROW(t.Get(word('1')), TrieNodeError);
    }
    {
        trie t(kTwoSlotRoot, kContract, db.reader());
        EXPECT_THROW(t.Update(word('3'), word('3')), TrieNodeError);
    }

    struct Case {
        const char* name;
        std::string record;
    } broken[] = {
        {"empty", ""},
        {"not hex", "zz"},
        {"trailing bytes", dev::toHex(leafEnc("z", word('1'))) + "00"},
        {"three items", dev::toHex(list(str("a") + str("b") + str("c")))},
        {"short reference", dev::toHex(list(str(zeros(3)) + str("abc")))},
    };
    for (const auto& c : broken) {
        MemoryStore bad;
        bad.records[kContract + "_" + kTwoSlotRoot] = c.record;
        EXPECT_THROW(trie(kTwoSlotRoot, kContract, bad.reader()), TrieNodeError) << c.name;
    }

    // Well-formed records in places the key path cannot reach: a full node
    // behind all 64 digits, a leaf key that is not hex. Walking them must
    // fail, not index outside the 16 slots.
    bytes fullRecord = fullEnc({{1, str(kLeaf1)}});
    MemoryStore misplaced;
    misplaced.records[kContract + "_" + hashOf(fullRecord)] = dev::toHex(fullRecord);
    misplaced.records[kContract + "_deep"] = dev::toHex(list(str(zeros(64)) + refEnc(hashOf(fullRecord))));
    const bytes upperLeaf = leafEnc("G" + zeros(63) + "z", word('1'));
    misplaced.records[kContract + "_" + hashOf(upperLeaf)] = dev::toHex(upperLeaf);
    for (const std::string& root : {std::string("deep"), hashOf(upperLeaf)}) {
        trie t(root, kContract, misplaced.reader());
        EXPECT_THROW(t.Update(zeros(64), word('2')), TrieNodeError) << root;
        EXPECT_EQ(t.Get(word('5')), "") << root;  // paths that part early still read
    }
    trie deep("deep", kContract, misplaced.reader());
    EXPECT_THROW(deep.Get(zeros(64)), TrieNodeError);
}

// Records that would send a walk round in circles or deeper than any key
// path, or that are not what their name says, fail as TrieNodeError.
TEST(Trie, CyclesDeepNestingAndForgedRecordsAreErrors) {
    const std::string hA(64, 'a'), hB(64, 'b'), hDeep(64, 'd');
    MemoryStore cycle;  // two extensions with empty keys naming each other
    cycle.records[kContract + "_" + hA] = dev::toHex(list(str("") + refEnc(hB)));
    cycle.records[kContract + "_" + hB] = dev::toHex(list(str("") + refEnc(hA)));
    {
        trie t(hA, kContract, cycle.reader());
        EXPECT_THROW(t.Get(word('1')), TrieNodeError);
        EXPECT_THROW(t.Update(word('1'), word('1')), TrieNodeError);
    }

    // One record of 30000 extensions, each embedded in the one before.
    const int levels = 30000;
    bytes inner = list(str("") + refEnc(hA));
    std::vector<bytes> headers(levels);
    size_t size = inner.size();
    for (int i = levels - 1; i >= 0; --i) {
        const size_t payload = size + 1;  // an empty key, then the level inside
        bytes h;
        if (payload < 56) {
            h.push_back(static_cast<uint8_t>(0xc0 + payload));
        } else {
            for (size_t l = payload; l != 0; l >>= 8) h.insert(h.begin(), static_cast<uint8_t>(l & 0xff));
            h.insert(h.begin(), static_cast<uint8_t>(0xf7 + h.size()));
        }
        headers[i] = h;
        size += h.size() + 1;
    }
    bytes nested;
    nested.reserve(size);
    for (const bytes& h : headers) {
        nested.insert(nested.end(), h.begin(), h.end());
        nested.push_back(0x80);
    }
    nested.insert(nested.end(), inner.begin(), inner.end());
    ASSERT_GT(nested.size(), 70000u);
    MemoryStore deep;
    deep.records[kContract + "_" + hDeep] = dev::toHex(nested);
    EXPECT_THROW(trie(hDeep, kContract, deep.reader()), TrieNodeError);

    // A full node or a leaf whose record does not hash to the name it is
    // stored under.
    struct Case {
        const char* name;
        std::string hash;
        bytes record;
    } forged[] = {
        {"full node without slot 2", kFull, fullEnc({{1, str(kLeaf1)}})},
        {"leaf with another value", kLeaf2, leafEnc("z", word('9'))},
    };
    for (const auto& c : forged) {
        MemoryStore db;
        storeTwoSlots(db);
        db.records[kContract + "_" + c.hash] = dev::toHex(c.record);
        trie t(kTwoSlotRoot, kContract, db.reader());
        EXPECT_THROW(t.Get(word('2')), TrieNodeError) << c.name;
    }
}

TEST(Trie, RejectsKeysOutsideTheKeyForm) {
    trie t(kContract);
    for (const std::string& k : {zeros(63), zeros(65), "A" + zeros(63), "z" + zeros(63), zeros(63) + "!"}) {
        EXPECT_THROW(t.Update(k, word('1')), std::invalid_argument) << k;
        EXPECT_THROW(t.Get(k), std::invalid_argument) << k;
    }
}
