// Arbitrary bytes through the strict RLP decoder, the way a stored trie node
// is read. Whatever it accepts in full must be the one canonical encoding of
// what it read: encoding the decoded items again gives the same bytes, and
// indexed access agrees with iteration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "mpt/rlp.h"

namespace {

dev::bytes reencode(const dev::RLP& item) {
    if (item.isData()) {
        (void)item.toInt(dev::RLP::LaissezFaire);
        if (item.isInt()) (void)item.toInt();
        dev::RLPStream out;
        out.append(item.toString(dev::RLP::ThrowOnError));
        return out.out();
    }
    std::vector<dev::RLP> children;
    for (auto child : item) children.push_back(child);
    check(children.size() == item.itemCount());
    for (size_t i = 0; i < children.size(); ++i) check(item[i].data() == children[i].data());
    check(item[children.size()].isNull());
    if (children.empty()) return dev::RLPStream().appendList(0).out();
    dev::RLPStream out(children.size());
    for (const auto& child : children) out.appendRaw(reencode(child));
    return out.out();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dev::bytesConstRef in(data, size);
    dev::bytes again;
    try {
        dev::RLP item(in, dev::RLP::VeryStrict);
        if (item.isNull()) return 0;
        again = reencode(item);
        std::ostringstream text;
        text << item;
    } catch (const dev::Exception&) {
        return 0;
    }
    check(again == dev::bytes(data, data + size));
    return 0;
}
