// zlib (RFC 1950) compression of message payloads. Construct from raw data
// to compress it, or from a compressed stream to inflate it; then read the
// data fields. Failures leave the target field empty, make success() false
// and write a line to standard error.
#pragma once

#include <cstdint>
#include <string>

class Compress {
public:
    // Largest raw size ever inflated: a stream that would inflate beyond it
    // is refused.
    static constexpr uint64_t kMaxRawSize = 100ULL * 1024 * 1024;

    explicit Compress(const std::string& raw);
    // size_hint is the first guess of the raw length (the buffer grows when
    // the payload is larger); max_raw caps the raw length.
    Compress(const std::string& compressed, uint64_t size_hint, uint64_t max_raw = kMaxRawSize);

    void compressFunc();
    void uncompressFunc();

    bool success() const { return m_ok; }

    std::string m_raw_data;
    std::string m_compress_data;
    uint64_t m_raw_size = 0;

private:
    uint64_t m_max_raw = kMaxRawSize;
    bool m_ok = false;
};
