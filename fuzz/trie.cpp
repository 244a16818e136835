// Contract storage trie over node records as the store would hand them over:
// any bytes, missing records, references that lead back up the path (cycles),
// deep chains and records that do not hash to their names. Records are the
// stretches of the input between "NODE" markers; a reference finds record
// (first byte of its hash % 16), none when there are fewer records, and the
// root is named "0". Whatever the records, lookups and updates either work or
// end in TrieNodeError; values written are read back, also from the records
// the commit hands out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "mpt/trie.h"

namespace {

std::vector<std::string> splitRecords(std::string_view in) {
    static constexpr std::string_view kMark = "NODE";
    std::vector<std::string> out;
    while (out.size() < 16) {
        size_t at = in.find(kMark);
        out.push_back(dev::toHex(dev::bytesConstRef(std::string(in.substr(0, at)))));
        if (at == std::string_view::npos) break;
        in.remove_prefix(at + kMark.size());
    }
    return out;
}

const std::vector<std::string> kKeys = {
    std::string(64, '0'),
    std::string(63, '0') + "1",
    std::string(64, '1'),
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    std::string(64, 'f'),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> records =
        splitRecords(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string prefix = "c_";
    auto lookup = [&records, &prefix](const std::string& key, std::string& record) {
        if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return -1;
        size_t index = static_cast<unsigned char>(key[prefix.size()]) % 16;
        if (index >= records.size()) return -1;
        record = records[index];
        return 0;
    };

    std::map<std::string, std::string> written;
    std::pair<std::string, std::string> root;
    std::map<std::string, std::string> committed;
    try {
        trie t("0", "c", lookup);
        for (const auto& key : kKeys) (void)t.Get(key);
        for (size_t i = 0; i < kKeys.size(); i += 2) {
            t.Update(kKeys[i], "value" + std::to_string(i));
            written[kKeys[i]] = "value" + std::to_string(i);
        }
        for (const auto& [key, value] : written) check(t.Get(key) == value);
        t.save();
        t.GetBlockStorage(root, committed);
    } catch (const TrieNodeError&) {
        return 0;
    }

    // Read the values back through the records the commit handed out, falling
    // back to the input's records for the untouched ones.
    if (!root.second.empty()) committed[root.first] = root.second;
    auto reread = [&committed, &lookup, &prefix](const std::string& key, std::string& record) {
        auto it = committed.find(key.substr(prefix.size()));
        if (it == committed.end()) return lookup(key, record);
        record = it->second;
        return 0;
    };
    try {
        trie again(root.first, "c", reread);
        for (const auto& [key, value] : written) check(again.Get(key) == value);
    } catch (const TrieNodeError&) {
        // Every record it needs was either handed out or read before.
        abort();
    }
    return 0;
}
