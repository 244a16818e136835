// zlib (RFC 1950) compression of message payloads. Construct from raw data
// to compress it, or from a compressed stream to inflate it; then read the
// data fields. Failures leave the target field empty, make success() false
// and write a line to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Compress {
public:
    // Largest raw size ever inflated: a stream that would inflate beyond it
    // is refused.
    static constexpr uint64_t kMaxRawSize = 100ULL * 1024 * 1024;

    explicit Compress(const std::string& raw);
    // size_hint is the first guess of the raw length (the buffer grows when
    // the payload is larger); max_raw caps the raw length.
    Compress(const std::string& compressed, uint64_t size_hint, uint64_t max_raw = kMaxRawSize);

    // Inflates compressed into raw without copying it: raw starts at
    // size_hint bytes and doubles up to max_raw (capped at kMaxRawSize) as
    // the stream needs, within whatever room the caller reserved in it
    // first. False, raw empty, for a damaged stream or one past the cap.
    static bool Inflate(std::string_view compressed, uint64_t size_hint, uint64_t max_raw, std::string& raw);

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
