// Base58 text and addresses as wallets and peers send them. Decoding is
// exact (encoding the result gives the text back), the buffer contracts hold
// for every size, and an address that passes the check is the Base58Check
// encoding of its own decoded bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "utils/accounts/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<unsigned char> bytes(size + 1);
    size_t n = bytes.size();
    if (base58_decode(text.data(), text.size(), bytes.data(), &n) == 0) {
        check(n <= size);
        std::vector<char> again(size + 1);
        size_t m = again.size();
        check(base58_encode(bytes.data(), n, again.data(), &m) == 0);
        check(std::string_view(again.data(), m) == text);
        // One byte too few fails and reports nothing written.
        if (n > 0) {
            size_t short_size = n - 1;
            check(base58_decode(text.data(), text.size(), bytes.data(), &short_size) == -1 && short_size == 0);
        }
    } else {
        check(n == 0);
    }

    const bool normal = CheckBase58Addr(text, kBase58Ver_Normal);
    const bool multi = CheckBase58Addr(text, kBase58Ver_MultiSign);
    const bool either = CheckBase58Addr(text, kBase58Ver_All);
    check(either == (normal || multi) && !(normal && multi));
    if (either) {
        n = bytes.size();
        check(base58_decode(text.data(), text.size(), bytes.data(), &n) == 0 && n >= 5);
        char out[64];
        size_t out_size = 1;
        check(!b58check_enc(out, &out_size, bytes[0], bytes.data() + 1, n - 5) && out_size == size + 1);
        check(b58check_enc(out, &out_size, bytes[0], bytes.data() + 1, n - 5));
        check(out_size == size + 1 && std::string_view(out) == text);
    }
    return 0;
}
