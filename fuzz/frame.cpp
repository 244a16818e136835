// Frame reassembly of one connection: a byte stream of good frames, frames
// with a wrong checksum, short or oversized length fields and raw bytes, fed
// to the connection's buffer in arbitrary cuts. Every frame queued is a good
// frame of the stream; what stays in the read cache is at most what was
// fed; and a stream that is nothing but good frames and an unfinished tail
// gives the same frames and the same cache whatever the cuts.
//
// Input: two bytes seed the cut sizes; then records of one op byte each:
//   op >> 6 == 0: (op & 63) raw bytes follow
//   op >> 6 == 1: a good frame whose envelope is the next (op & 63) bytes
//   op >> 6 == 2: the same with its checksum broken
//   op >> 6 == 3: a length field taken from the next 4 bytes
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "net/global.h"
#include "net/socket_buf.h"
#include "utils/text/util.h"

namespace {

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

struct Built {
    std::string stream;
    bool only_good = true;  // nothing but good frames and a final partial piece
};

Built BuildStream(const uint8_t* data, size_t size) {
    Built b;
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        const size_t n = std::min<size_t>(op & 63, size - i);
        const std::string body(reinterpret_cast<const char*>(data) + i, n);
        switch (op >> 6) {
            case 0:
                b.stream += body;
                b.only_good = false;
                i += n;
                break;
            case 1:
            case 2: {
                uint32_t sum = Util::adler32(reinterpret_cast<const unsigned char*>(body.data()), body.size());
                if (op >> 6 == 2) {
                    sum ^= 1;
                    b.only_good = false;
                }
                PutU32(b.stream, static_cast<uint32_t>(body.size() + 12));
                b.stream += body;
                PutU32(b.stream, sum);
                PutU32(b.stream, op & 15);
                PutU32(b.stream, 7777777);
                i += n;
                break;
            }
            default: {
                uint32_t len = 0;
                const size_t k = std::min<size_t>(4, size - i);
                std::memcpy(&len, data + i, k);
                PutU32(b.stream, len);
                b.only_good = false;
                i += k;
                break;
            }
        }
    }
    return b;
}

// Feeds the stream in cuts drawn from the seed (0: all at once) and returns
// the frames queued, in order, leaving the cache in `buf`.
std::vector<std::string> Feed(SocketBuf& buf, const std::string& stream, uint32_t seed) {
    std::vector<std::string> frames;
    auto drain = [&frames] {
        for (size_t n = global::queue_work.size(); n > 0; --n) {
            msg_data d;
            global::queue_work.try_wait_pop(d);
            check(d.type == 1 && d.packet.size() >= 12);
            // The frame record is rebuilt from the packet.
            check(d.frame.data == d.packet.substr(0, d.packet.size() - 12));
            frames.push_back(std::move(d.packet));
        }
    };
    size_t at = 0;
    while (at < stream.size()) {
        size_t cut = stream.size() - at;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            cut = std::min<size_t>(cut, 1 + (seed >> 16) % 40);
        }
        buf.add_data_to_read_buf(stream.data() + at, cut);
        at += cut;
        drain();
        check(buf.cache.size() <= at);
        check(buf.partial_frame_since().has_value() == !buf.cache.empty());
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t seed = data[0] | (data[1] << 8);
    const Built built = BuildStream(data + 2, size - 2);
    if (built.stream.empty()) return 0;

    SocketBuf whole;
    whole.port_and_ip = net_data::pack_port_and_ip(static_cast<uint16_t>(41516), 0x0100007fu);
    std::vector<std::string> frames = Feed(whole, built.stream, 0);
    SocketBuf cut;
    std::vector<std::string> cut_frames = Feed(cut, built.stream, seed | 1);
    std::sort(frames.begin(), frames.end());
    std::sort(cut_frames.begin(), cut_frames.end());

    for (const auto* list : {&frames, &cut_frames}) {
        // Each queued frame is a good frame that occurs in the stream. (The
        // work queue hands frames out by priority, so their order says
        // nothing about the stream's.)
        for (const std::string& f : *list) {
            const size_t n = f.size() - 12;
            uint32_t sum = 0;
            std::memcpy(&sum, f.data() + n, 4);
            check(sum == Util::adler32(reinterpret_cast<const unsigned char*>(f.data()), n));
            std::string framed;
            PutU32(framed, static_cast<uint32_t>(f.size()));
            framed += f;
            check(built.stream.find(framed) != std::string::npos);
        }
    }
    if (built.only_good) {
        check(frames == cut_frames);  // both sorted
        check(whole.cache == cut.cache);
    }
    return 0;
}
