#include "mpt/trie.h"

#include "include/logging.h"
#include "utils/accounts/hash.h"

using mpt::fullNode;
using mpt::hashNode;
using mpt::nodeKind;
using mpt::nodePtr;
using mpt::shortNode;
using mpt::valueNode;

namespace {

template <class T>
T* as(const nodePtr& n) {
    return n ? n->to_son_class<T>() : nullptr;
}

// Checked keys only ever give digits 0 to 15 here. Anything else means a
// stored node sits where the key path has no digit left (or holds a key that
// is not hex), so the records are not this trie's: indexing with it would
// reach past the 16 slots.
size_t slotIndex(int i) {
    if (i < 0 || i > 15) throw TrieNodeError("contract storage node out of place on the key path");
    return static_cast<size_t>(i);
}

// A key path has 65 characters. A full node takes one of them, and in front
// of each full node a walk can meet at most a reference, an extension and
// the reference to the full node; the leaf and its value end it. A walk or
// a record nested deeper is a reference cycle or a forged record, and
// following it would only exhaust the stack.
constexpr int kMaxDepth = 4 * 65 + 2;

void checkDepth(int depth) {
    if (depth > kMaxDepth) throw TrieNodeError("contract storage nodes nested beyond any key path");
}

}  // namespace

trie::trie() : reader_(mpt::databaseNodeReader()) {}

trie::trie(std::string contractAddr) : contract(std::move(contractAddr)), reader_(mpt::databaseNodeReader()) {}

trie::trie(std::string rootHash, std::string contractAddr)
    : trie(std::move(rootHash), std::move(contractAddr), mpt::databaseNodeReader()) {}

trie::trie(std::string rootHash, std::string contractAddr, mpt::nodeReader reader)
    : contract(std::move(contractAddr)), reader_(std::move(reader)) {
    root = descendKey(rootHash);
}

// Keys index full-node slots digit by digit, so anything but 64 lower-case
// hex digits would walk outside the 16 slots.
void trie::checkKey(const std::string& key) {
    bool ok = key.size() == 64;
    for (char c : key) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) throw std::invalid_argument("contract storage key is not 64 lower-case hex digits: " + key);
}

size_t trie::prefixLen(const std::string& a, const std::string& b) {
    size_t i = 0, n = std::min(a.size(), b.size());
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// ---- lookup ----

std::string trie::Get(const std::string& key) const {
    checkKey(key);
    ret2 r = Get(root, WapperKey(key), 0, 0);
    if (!r.value) return std::string();
    root = r.node;
    return as<valueNode>(r.value)->value;
}

trie::ret2 trie::Get(const nodePtr& n, const std::string& path, int pos, int depth) const {
    if (!n) return {nullptr, nullptr};
    checkDepth(depth);
    switch (n->kind) {
        case nodeKind::valueNode:
            return {n, n};
        case nodeKind::shortNode: {
            auto* s = as<shortNode>(n);
            if (path.size() - pos < s->key.size() || path.compare(pos, s->key.size(), s->key) != 0)
                return {nullptr, nullptr};
            ret2 r = Get(s->child, path, pos + static_cast<int>(s->key.size()), depth + 1);
            if (r.node) s->child = r.node;
            return {r.value, n};
        }
        case nodeKind::fullNode: {
            auto* f = as<fullNode>(n);
            size_t i = slotIndex(toint(path[pos]));
            ret2 r = Get(f->children[i], path, pos + 1, depth + 1);
            if (r.node) f->children[i] = r.node;
            return {r.value, n};
        }
        case nodeKind::hashNode:
            return Get(resolveHash(n), path, pos, depth + 1);
    }
    return {nullptr, nullptr};
}

// ---- insertion ----

nodePtr trie::Update(std::string key, std::string value) {
    if (value.empty()) return nullptr;
    checkKey(key);
    nodePtr v = std::make_shared<valueNode>(std::move(value));
    root = insert(root, WapperKey(key), v, 0).node;
    return nullptr;
}

trie::ret trie::insert(const nodePtr& n, const std::string& rest, const nodePtr& value, int depth) {
    if (!n) return {true, std::make_shared<shortNode>(rest, value, newFlag())};
    checkDepth(depth);
    switch (n->kind) {
        case nodeKind::shortNode: {
            auto* s = as<shortNode>(n);
            size_t m = prefixLen(rest, s->key);
            if (m == s->key.size()) {
                ret r = insert(s->child, rest.substr(m), value, depth + 1);
                if (!r.dirty) return {false, n};
                return {true, std::make_shared<shortNode>(s->key, r.node, newFlag())};
            }
            auto branch = std::make_shared<fullNode>(newFlag());
            size_t oldSlot = slotIndex(toint(s->key[m]));
            size_t newSlot = slotIndex(m < rest.size() ? toint(rest[m]) : -1);
            branch->children[oldSlot] = insert(nullptr, s->key.substr(m + 1), s->child, depth + 1).node;
            branch->children[newSlot] = std::make_shared<shortNode>(rest.substr(m + 1), value, newFlag());
            if (m == 0) return {true, branch};
            return {true, std::make_shared<shortNode>(rest.substr(0, m), branch, newFlag())};
        }
        case nodeKind::fullNode: {
            // A changed full node is a new node, as every other changed node
            // is: an earlier root still names the trie as it was.
            auto* f = as<fullNode>(n);
            size_t i = slotIndex(rest.empty() ? -1 : toint(rest[0]));
            ret r = insert(f->children[i], rest.substr(1), value, depth + 1);
            if (!r.dirty) return {false, n};
            auto changed = std::make_shared<fullNode>(newFlag());
            changed->children = f->children;
            changed->children[i] = r.node;
            return {true, changed};
        }
        case nodeKind::hashNode: {
            nodePtr c = resolveHash(n);
            ret r = insert(c, rest, value, depth + 1);
            if (r.dirty) return {true, r.node};
            return {false, c};
        }
        case nodeKind::valueNode:
            return {as<valueNode>(n)->value != as<valueNode>(value)->value, value};
    }
    return {false, n};
}

// ---- loading stored nodes ----

nodePtr trie::resolveHash(const nodePtr& n) const { return descendKey(as<hashNode>(n)->hash); }

nodePtr trie::descendKey(const std::string& hash) const {
    const std::string key = contract + "_" + hash;
    std::string record;
    if (reader_(key, record) != 0) {
        ERRORLOG("GetContractStorageByKey error");
        throw TrieNodeError("contract storage node missing: " + key);
    }
    loadedBytes_ += record.size();
    dev::bytes raw = dev::fromHex(record, dev::WhenError::ReturnEmpty);
    if (raw.empty()) throw TrieNodeError("contract storage node unreadable: " + key);
    try {
        dev::RLP item(raw, dev::RLP::VeryStrict);
        nodePtr node = decodeNode(hash, item, 0);
        if (!node) throw TrieNodeError("contract storage node malformed: " + key);
        // A full node and a leaf are named by the hash of their record; a
        // record that does not hash to its name is not the node asked for.
        // An extension is named by the hash of its subtree as it was held in
        // memory when hashed, which its record alone cannot show; the nodes
        // below it are checked as they load.
        auto* s = as<shortNode>(node);
        if ((!s || hasTerm(s->key)) && getsha256hash(record) != hash)
            throw TrieNodeError("contract storage node does not match its hash: " + key);
        return node;
    } catch (const dev::Exception&) {
        throw TrieNodeError("contract storage node malformed: " + key);
    }
}

nodePtr trie::decodeNode(const std::string& hash, const dev::RLP& item, int depth) const {
    if (!item.isList()) return nullptr;
    checkDepth(depth);
    switch (item.itemCount()) {
        case 2:
            return decodeShort(hash, item, depth);
        case 17:
            return decodeFull(hash, item, depth);
        default:
            return nullptr;
    }
}

nodePtr trie::decodeShort(const std::string& hash, const dev::RLP& item, int depth) const {
    std::string key = item[0].toString(dev::RLP::LaissezFaire);
    nodePtr child;
    if (hasTerm(key)) {
        std::string value = item[1][0].toString(dev::RLP::LaissezFaire);
        if (value.empty()) return nullptr;
        child = std::make_shared<valueNode>(std::move(value));
    } else {
        child = decodeRef(item[1], depth);
        if (!child) return nullptr;
    }
    return std::make_shared<shortNode>(std::move(key), std::move(child), mpt::nodeFlag{hash, false});
}

nodePtr trie::decodeFull(const std::string& hash, const dev::RLP& item, int depth) const {
    auto node = std::make_shared<fullNode>(mpt::nodeFlag{hash, false});
    for (size_t i = 0; i < 16; ++i) {
        dev::RLP child = item[i];
        if (child.isEmpty()) continue;
        node->children[i] = decodeRef(child, depth);
        if (!node->children[i]) return nullptr;
    }
    return node;
}

nodePtr trie::decodeRef(const dev::RLP& item, int depth) const {
    if (item.isList()) return decodeNode(std::string(), item, depth + 1);
    if (item.isData() && item.size() == 66) return std::make_shared<hashNode>(item[0].toString(dev::RLP::LaissezFaire));
    // An empty reference or one of another size: nothing a stored record of
    // this trie holds.
    return nullptr;
}

// ---- hashing and commit ----

dev::RLPStream trie::encode(const nodePtr& n) {
    if (!n) return dev::RLPStream();
    switch (n->kind) {
        case nodeKind::shortNode: {
            auto* s = as<shortNode>(n);
            dev::RLPStream out(2);
            out.append(s->key);
            out.append(encode(s->child).out());
            return out;
        }
        case nodeKind::fullNode: {
            auto* f = as<fullNode>(n);
            dev::RLPStream out(17);
            for (const auto& c : f->children) {
                if (c)
                    out.append(encode(c).out());
                else
                    out << "";
            }
            return out;
        }
        case nodeKind::valueNode: {
            dev::RLPStream out;
            out << as<valueNode>(n)->value;
            return out;
        }
        case nodeKind::hashNode: {
            dev::RLPStream out;
            out << as<hashNode>(n)->hash;
            return out;
        }
    }
    return dev::RLPStream();
}

nodePtr trie::ToHash(const nodePtr& n) {
    return std::make_shared<hashNode>(getsha256hash(dev::toHex(encode(n).out())));
}

nodePtr trie::hash(const nodePtr& n) {
    if (auto* s = as<shortNode>(n)) {
        if (!s->flag.hash.empty()) return std::make_shared<hashNode>(s->flag.hash);
        if (s->child && (s->child->kind == nodeKind::shortNode || s->child->kind == nodeKind::fullNode))
            hash(s->child);
        // An extension is hashed over its subtree as held in memory, not
        // over its record.
        nodePtr h = ToHash(n);
        s->flag.hash = as<hashNode>(h)->hash;
        return h;
    }
    if (auto* f = as<fullNode>(n)) {
        if (!f->flag.hash.empty()) return std::make_shared<hashNode>(f->flag.hash);
        auto collapsed = std::make_shared<fullNode>(mpt::nodeFlag{});
        for (size_t i = 0; i < 16; ++i)
            if (f->children[i]) collapsed->children[i] = hash(f->children[i]);
        nodePtr h = ToHash(collapsed);
        f->flag.hash = as<hashNode>(h)->hash;
        return h;
    }
    return n;
}

void trie::save() {
    if (!root) return;
    hash(root);
    root = commit(root);
}

nodePtr trie::commit(const nodePtr& n) {
    if (!n) return nullptr;
    switch (n->kind) {
        case nodeKind::shortNode: {
            auto* s = as<shortNode>(n);
            if (!s->flag.dirty && !s->flag.hash.empty()) return std::make_shared<hashNode>(s->flag.hash);
            if (s->child && s->child->kind == nodeKind::fullNode) s->child = commit(s->child);
            return store(n);
        }
        case nodeKind::fullNode: {
            auto* f = as<fullNode>(n);
            if (!f->flag.dirty && !f->flag.hash.empty()) return std::make_shared<hashNode>(f->flag.hash);
            f->children = commitChildren(*f);
            return store(n);
        }
        case nodeKind::hashNode:
            return n;
        case nodeKind::valueNode:
            return nullptr;
    }
    return nullptr;
}

std::array<nodePtr, 17> trie::commitChildren(fullNode& n) {
    std::array<nodePtr, 17> out;
    for (size_t i = 0; i < 16; ++i) {
        const nodePtr& c = n.children[i];
        if (!c) continue;
        out[i] = c->kind == nodeKind::hashNode ? c : commit(c);
    }
    out[16] = n.children[16];
    return out;
}

nodePtr trie::store(const nodePtr& n) {
    const std::string* cached = nullptr;
    if (auto* s = as<shortNode>(n))
        cached = &s->flag.hash;
    else if (auto* f = as<fullNode>(n))
        cached = &f->flag.hash;
    else
        return n;
    dirtyNodes[*cached] = dev::toHex(encode(n).out());
    return std::make_shared<hashNode>(*cached);
}

void trie::GetBlockStorage(std::pair<std::string, std::string>& rootHash,
                           std::map<std::string, std::string>& dirtyHash) {
    auto* h = as<hashNode>(root);
    if (!h) return;
    if (dirtyNodes.empty()) {
        rootHash = {h->hash, std::string()};
        return;
    }
    auto it = dirtyNodes.find(h->hash);
    rootHash = {h->hash, it != dirtyNodes.end() ? it->second : std::string()};
    if (it != dirtyNodes.end()) dirtyNodes.erase(it);
    dirtyHash = dirtyNodes;
}
