// Per-contract storage: a hexary Merkle-Patricia trie from 64-digit slot keys
// to value texts. Keys are held as plain hex-digit text ending in the
// terminator 'z'; nodes are RLP records named by the SHA-256 of their hex
// text. Nodes that are not in memory are loaded lazily from the store, one
// record at a time; the trie itself never writes the store: its new records
// are handed out after save() and written when the block is saved.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "mpt/rlp.h"

namespace mpt {

enum class nodeKind { shortNode, fullNode, valueNode, hashNode };

// Base of every node; nodes are shared through handles and told apart by
// their kind.
class object {
public:
    explicit object(nodeKind k) : kind(k) {}
    virtual ~object() = default;
    const nodeKind kind;

    template <class T>
    T* to_son_class() {
        return kind == T::kKind ? static_cast<T*>(this) : nullptr;
    }
};
using nodePtr = std::shared_ptr<object>;

struct nodeFlag {
    std::string hash;  // cached node hash, empty until computed
    bool dirty = false;
};

// A leaf when key ends in 'z' (child is a valueNode), else an extension
// (child is a fullNode or a hashNode).
struct shortNode : object {
    static constexpr nodeKind kKind = nodeKind::shortNode;
    shortNode(std::string k, nodePtr c, nodeFlag f)
        : object(kKind), key(std::move(k)), child(std::move(c)), flag(std::move(f)) {}
    std::string key;
    nodePtr child;
    nodeFlag flag;
};

struct fullNode : object {
    static constexpr nodeKind kKind = nodeKind::fullNode;
    explicit fullNode(nodeFlag f) : object(kKind), flag(std::move(f)) {}
    std::array<nodePtr, 17> children;  // slot 16 is always empty
    nodeFlag flag;
};

struct valueNode : object {
    static constexpr nodeKind kKind = nodeKind::valueNode;
    explicit valueNode(std::string v) : object(kKind), value(std::move(v)) {}
    std::string value;
};

// Stands for a node that is not in memory.
struct hashNode : object {
    static constexpr nodeKind kKind = nodeKind::hashNode;
    explicit hashNode(std::string h) : object(kKind), hash(std::move(h)) {}
    std::string hash;
};

// Reads the record stored under a node key (contract + "_" + node hash):
// 0 with the record's hex text, any other value when it cannot be read.
using nodeReader = std::function<int(const std::string& key, std::string& record)>;

// The chain database's contract storage records.
nodeReader databaseNodeReader();

}  // namespace mpt

// A node record the trie needs is missing from the store or cannot be
// decoded. The storage below it is unknown, so whatever needed it must fail:
// counting the subtree as empty would drop contract storage from the next
// root.
class TrieNodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class trie {
public:
    // Empty trie of a contract being deployed (records named without a
    // contract address).
    trie();
    // Empty trie of a contract that has no storage root yet.
    explicit trie(std::string contractAddr);
    // The contract's trie as the root hash names it; the root record is
    // loaded at once. Throws TrieNodeError when it cannot be.
    trie(std::string rootHash, std::string contractAddr);
    // The same, reading records through reader instead of the database.
    trie(std::string rootHash, std::string contractAddr, mpt::nodeReader reader);

    // The value stored under the key (64 lower-case hex digits), or "" when
    // there is none. Throws TrieNodeError when a record on the path cannot
    // be loaded and std::invalid_argument for a key of another form.
    // Const for callers, yet the nodes it loads on the way to a found value
    // stay in memory: they decide the hashes at commit time.
    std::string Get(const std::string& key) const;
    // Stores value under key; an empty value changes nothing. Returns null.
    // Throws as Get does. Nodes are never changed in place by a write: a
    // root taken before it still names the trie as it was, so restoring it
    // undoes the write.
    mpt::nodePtr Update(std::string key, std::string value);

    // The length of every record text loaded from the store so far.
    uint64_t loadedBytes() const { return loadedBytes_; }

    // Hashes and commits the trie; afterwards root is a reference and
    // dirtyNodes holds the record of every node made or changed.
    void save();
    // After save(): the root entry (root hash, root record or "" when nothing
    // changed) and the other records by hash.
    void GetBlockStorage(std::pair<std::string, std::string>& rootHash,
                         std::map<std::string, std::string>& dirtyHash);

    mutable mpt::nodePtr root;
    std::string contract;
    std::map<std::string, std::string> dirtyNodes;

private:
    struct ret {
        bool dirty;
        mpt::nodePtr node;
    };
    struct ret2 {
        mpt::nodePtr value;
        mpt::nodePtr node;
    };

    static void checkKey(const std::string& key);
    static std::string WapperKey(const std::string& key) { return key + 'z'; }
    static bool hasTerm(const std::string& s) { return !s.empty() && s.back() == 'z'; }
    static size_t prefixLen(const std::string& a, const std::string& b);
    static int toint(char c) { return (c >= '0' && c <= '9') ? c - 48 : c - 87; }
    static mpt::nodeFlag newFlag() { return mpt::nodeFlag{std::string(), true}; }

    // depth counts the nodes passed on the way down; a walk deeper than any
    // key path allows is TrieNodeError.
    ret2 Get(const mpt::nodePtr& n, const std::string& path, int pos, int depth) const;
    ret insert(const mpt::nodePtr& n, const std::string& rest, const mpt::nodePtr& value, int depth);

    mpt::nodePtr resolveHash(const mpt::nodePtr& n) const;
    mpt::nodePtr descendKey(const std::string& hash) const;
    // depth counts the nodes embedded around the one decoded.
    mpt::nodePtr decodeNode(const std::string& hash, const dev::RLP& item, int depth) const;
    mpt::nodePtr decodeShort(const std::string& hash, const dev::RLP& item, int depth) const;
    mpt::nodePtr decodeFull(const std::string& hash, const dev::RLP& item, int depth) const;
    mpt::nodePtr decodeRef(const dev::RLP& item, int depth) const;

    dev::RLPStream encode(const mpt::nodePtr& n);
    mpt::nodePtr ToHash(const mpt::nodePtr& n);
    mpt::nodePtr hash(const mpt::nodePtr& n);
    mpt::nodePtr commit(const mpt::nodePtr& n);
    std::array<mpt::nodePtr, 17> commitChildren(mpt::fullNode& n);
    mpt::nodePtr store(const mpt::nodePtr& n);

    mpt::nodeReader reader_;
    mutable uint64_t loadedBytes_ = 0;
};
