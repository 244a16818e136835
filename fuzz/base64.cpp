// Base64 as wallets hand it in (the bytes fields of transaction JSON): any
// text decodes to bytes or to nothing; what decodes encodes to a text that
// decodes to the same bytes; and the input taken as bytes comes back
// unchanged through encoding and decoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "utils/text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string encoded = Base64Encode(input);
    check(encoded.size() == (size + 2) / 3 * 4);
    check(Base64Decode(encoded) == input);

    const std::string decoded = Base64Decode(input);
    check(decoded.size() <= size / 4 * 3);
    if (!decoded.empty()) check(Base64Decode(Base64Encode(decoded)) == decoded);
    return 0;
}
