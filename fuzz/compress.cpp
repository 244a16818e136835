// Inflation of compressed message payloads from peers. The first two bytes
// are the size guess (in units of 256 bytes), the rest the compressed stream. A
// stream either inflates or is refused with nothing kept; what inflates never
// exceeds the cap and compresses and inflates back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "utils/text/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint64_t hint = (uint64_t{data[0]} << 8 | data[1]) * 256;
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    // Small enough for fast runs, large enough for the buffer to grow a few times.
    constexpr uint64_t kCap = 1024 * 1024;

    Compress in(stream, hint, kCap);
    if (!in.success()) {
        check(in.m_raw_data.empty());
        return 0;
    }
    check(in.m_raw_data.size() <= kCap && in.m_raw_size == in.m_raw_data.size());

    Compress out(in.m_raw_data);
    check(out.success());
    Compress back(out.m_compress_data, 0, kCap);
    check(back.success() && back.m_raw_data == in.m_raw_data);
    return 0;
}
