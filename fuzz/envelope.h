// How the envelope targets turn their input into a received envelope, so
// that their corpora share one format.
//
// Byte 0 picks the form. Bit 0 clear: the rest is the envelope's bytes as
// they came off the wire. Bit 0 set: an envelope is put together from byte 1
// (a type name, an index into the caller's list), byte 2 (bit 0: this node's
// version or an old one; bit 1: the payload is deflated first; the bits
// above: the compression flag as sent) and the rest (the payload). Bit 1 of
// byte 0 tells whether the connection counts as registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.pb.h"
#include "common/global.h"
#include "net/dispatcher.h"
#include "net/pack.h"
#include "utils/text/compress.h"

struct FuzzEnvelope {
    bool registered = false;
    std::string bytes;  // the serialized CommonMsg (or whatever the input says it is)
};

// False when the input is too short for the form it picks. `names` must not
// be empty.
inline bool EnvelopeFromInput(const uint8_t* data, size_t size, const std::vector<std::string>& names,
                              FuzzEnvelope& out) {
    if (size < 1) return false;
    out.registered = (data[0] & 2) != 0;
    if ((data[0] & 1) == 0) {
        out.bytes.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
        return true;
    }
    if (size < 3) return false;
    CommonMsg msg;
    msg.set_type(names[data[1] % names.size()]);
    msg.set_version((data[2] & 1) ? global::kNetVersion : std::string("29"));
    std::string payload(reinterpret_cast<const char*>(data) + 3, size - 3);
    if (data[2] & 2) payload = Compress(payload).m_compress_data;
    msg.set_compress(data[2] >> 2);
    msg.set_data(payload);
    out.bytes = msg.SerializeAsString();
    return true;
}

// The envelope as the reader hands it to the dispatcher: framed, checksummed
// and split again, arriving on the given connection.
inline msg_data ReceivedOn(const std::string& envelope, int fd, uint32_t ip, uint16_t port) {
    msg_data d;
    d.type = 1;
    d.fd = fd;
    d.ip = ip;
    d.port = port;
    net_pack pack;
    pack.data = envelope;
    pack.len = static_cast<int32_t>(envelope.size() + 12);
    d.packet = Pack::packag_to_str(pack).substr(4);
    Pack::apart_pack(d.frame, d.packet.data(), static_cast<int>(d.packet.size()));
    return d;
}
