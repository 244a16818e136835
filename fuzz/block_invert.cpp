// Stored block bytes into the block document of the HTTP block routes and
// the operators' text dumps. Any bytes either leave the document untouched
// or give one that can be printed as JSON text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/rules/block_print.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    nlohmann::json doc = {{"kept", 1}};
    BlockInvert(raw, doc);
    CBlock block;
    if (!block.ParseFromString(raw)) {
        check(doc == nlohmann::json{{"kept", 1}});
        return 0;
    }
    check(doc["kept"] == 1 && doc.contains("block") && doc.contains("tx"));
    const std::string text = doc.dump(4);
    check(nlohmann::json::parse(text) == doc);

    std::ostringstream dump;
    printBlock(block, false, dump);
    printBlock(block, true, dump);
    return 0;
}
