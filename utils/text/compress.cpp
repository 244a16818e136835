#include "utils/text/compress.h"

#include <zlib.h>

#include <algorithm>
#include <iostream>

Compress::Compress(const std::string& raw) : m_raw_data(raw) { compressFunc(); }

Compress::Compress(const std::string& compressed, uint64_t size_hint, uint64_t max_raw)
    : m_compress_data(compressed), m_raw_size(size_hint), m_max_raw(std::min(max_raw, kMaxRawSize)) {
    uncompressFunc();
}

void Compress::compressFunc() {
    m_compress_data.clear();
    uLongf out_len = compressBound(static_cast<uLong>(m_raw_data.size()));
    std::string out(out_len, '\0');
    int ret = compress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                       reinterpret_cast<const Bytef*>(m_raw_data.data()), static_cast<uLong>(m_raw_data.size()));
    m_ok = (ret == Z_OK);
    if (!m_ok) {
        std::cerr << "compress error:" << ret << std::endl;
        return;
    }
    out.resize(out_len);
    m_compress_data = std::move(out);
}

void Compress::uncompressFunc() {
    m_ok = Inflate(m_compress_data, m_raw_size, m_max_raw, m_raw_data);
    if (m_ok) m_raw_size = m_raw_data.size();
}

bool Compress::Inflate(std::string_view compressed, uint64_t size_hint, uint64_t max_raw, std::string& raw) {
    raw.clear();
    max_raw = std::min(max_raw, kMaxRawSize);
    if (compressed.size() > UINT32_MAX) {
        std::cerr << "uncompress error:" << Z_DATA_ERROR << std::endl;
        return false;
    }
    z_stream zs{};
    int ret = inflateInit(&zs);
    if (ret != Z_OK) {
        std::cerr << "uncompress error:" << ret << std::endl;
        return false;
    }
    // Inflate into a buffer that starts at the caller's guess and doubles
    // up to the cap, so that well-compressed payloads are not lost.
    raw.assign(std::max<uint64_t>(1, std::min(std::max<uint64_t>(size_hint, 64), max_raw)), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    uint64_t produced = 0;
    while (true) {
        zs.next_out = reinterpret_cast<Bytef*>(raw.data() + produced);
        uint64_t room = raw.size() - produced;
        zs.avail_out = static_cast<uInt>(std::min<uint64_t>(room, UINT32_MAX));
        uInt before = zs.avail_out;
        ret = inflate(&zs, Z_NO_FLUSH);
        produced += before - zs.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret == Z_OK && zs.avail_out > 0) continue;
        if (ret == Z_BUF_ERROR && zs.avail_in == 0) {
            ret = Z_DATA_ERROR;  // the stream ends before its end marker
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) break;
        // Output full: grow, unless the cap is reached.
        if (raw.size() >= max_raw) {
            ret = Z_BUF_ERROR;
            break;
        }
        raw.resize(std::min<uint64_t>(raw.size() * 2, max_raw));
    }
    // Bytes behind the end of the stream are not part of it: a payload that
    // carries them is damaged or forged, not a longer message.
    if (ret == Z_STREAM_END && zs.avail_in != 0) ret = Z_DATA_ERROR;
    inflateEnd(&zs);
    if (ret == Z_STREAM_END && produced > max_raw) ret = Z_BUF_ERROR;
    if (ret != Z_STREAM_END) {
        std::cerr << "uncompress error:" << ret << std::endl;
        raw.clear();
        return false;
    }
    raw.resize(produced);
    return true;
}
