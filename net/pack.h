// Wire frames and the message envelope. Every peer-to-peer message travels
// as a CommonMsg envelope (version, type name, compression flag, inner
// bytes) inside a frame:
//   u32 len | envelope bytes | u32 Adler-32 of them | u32 flag | u32 end marker
// with len = envelope size + 12 and the integers little-endian. The low four
// bits of the flag carry the priority the receiver orders its work by.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common.pb.h"

// One frame in memory.
struct net_pack {
    static constexpr uint32_t kEndFlag = 7777777;  // bytes F1 AD 76 00 on the wire

    int32_t len = 0;            // bytes after the length field: data size + 12
    std::string data;           // the serialized CommonMsg
    uint32_t checksum = 0;      // Adler-32 of data
    uint32_t flag = 0;          // priority in the low four bits
    uint32_t end_flag = kEndFlag;

    bool operator==(const net_pack&) const = default;
};

class Pack {
public:
    // Fills the envelope from the inner message. With a non-zero compress
    // the zlib form is sent when it is no longer than the plain bytes, and
    // the envelope's compress field then carries the caller's value.
    // Always true.
    template <typename T>
    static bool InitCommonMsg(CommonMsg& msg, T& inner, int32_t encrypt, int32_t compress) {
        FillCommonMsg(msg, std::remove_cv_t<T>::descriptor()->name(), inner.SerializeAsString(), encrypt,
                      compress);
        return true;
    }

    // Serializes the envelope into the frame record; the flag is the
    // priority's low four bits. end_flag is left as it is. Always true.
    static bool common_msg_to_pack(const CommonMsg& msg, signed char priority, net_pack& pack);

    // Writes the wire frame of the record; buff must hold len + 4 bytes
    // (buff_size is not consulted).
    static void packag_to_buff(const net_pack& pack, char* buff, int buff_size);
    // The wire frame as len + 4 bytes.
    static std::string packag_to_str(const net_pack& pack);

    // Rebuilds a record from the bytes after a frame's length field; len is
    // that field's value. Checks neither checksum nor end marker. False,
    // leaving the record unchanged, for a null buffer or len below 12.
    static bool apart_pack(net_pack& pack, const char* pack_data, int len);

private:
    static void FillCommonMsg(CommonMsg& msg, const std::string& type, std::string body, int32_t encrypt,
                              int32_t compress);
};
