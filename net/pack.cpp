/*
 * Turns an inner message into a wire frame and a received frame back into a record. Outgoing, the
 * envelope is filled, serialized with its length, checksum and priority, then copied field by
 * field into a buffer. Incoming bytes are only split up again, without comparing the checksum.
 */
#include "net/pack.h"

#include <algorithm>
#include <cstring>

#include "common/global.h"
#include "include/logging.h"
#include "utils/text/compress.h"
#include "utils/text/util.h"

void Pack::FillCommonMsg(CommonMsg& msg, const std::string& type, std::string body, int32_t encrypt,
                         int32_t compress) {
    msg.set_type(type);
    msg.set_version(global::kNetVersion);
    msg.set_encrypt(encrypt);
    if (compress != 0) {
        Compress packed(body);
        // A failed compression leaves no zlib form: send the plain bytes.
        if (packed.success() && packed.m_compress_data.size() <= body.size()) {
            msg.set_compress(compress);
            msg.set_data(std::move(packed.m_compress_data));
            return;
        }
    }
    // Zero tells the receiver the data is plain, even though the caller asked for compression.
    msg.set_compress(0);
    msg.set_data(std::move(body));
}

bool Pack::common_msg_to_pack(const CommonMsg& msg, signed char priority, net_pack& pack) {
    pack.data = msg.SerializeAsString();
    // Twelve covers the three four-byte fields after the data; the length field does not count
    // itself. An envelope of 100 bytes gives 112, in a frame of 116.
    pack.len = static_cast<int32_t>(pack.data.size() + 12);
    pack.checksum = Util::adler32(pack.data);
    // Masking keeps four bits of a negative priority too: -1 becomes 15.
    pack.flag = static_cast<uint32_t>(static_cast<int32_t>(priority)) & 0xF;
    return true;
}

void Pack::packag_to_buff(const net_pack& pack, char* buff, int /*buff_size*/) {
    const size_t n = pack.data.size();
    std::memcpy(buff, &pack.len, 4);
    std::memcpy(buff + 4, pack.data.data(), n);
    std::memcpy(buff + 4 + n, &pack.checksum, 4);
    std::memcpy(buff + 8 + n, &pack.flag, 4);
    std::memcpy(buff + 12 + n, &pack.end_flag, 4);
}

std::string Pack::packag_to_str(const net_pack& pack) {
    // A record whose len disagrees with its data must not write past the
    // buffer: write into room for both, then keep len + 4 bytes.
    const size_t framed = static_cast<size_t>(std::max<int32_t>(pack.len, 0)) + 4;
    // With len 50 and 100 data bytes, 116 bytes are written and 54 kept.
    std::string out(std::max(framed, pack.data.size() + 16), '\0');
    packag_to_buff(pack, out.data(), static_cast<int>(out.size()));
    out.resize(framed);
    return out;
}

bool Pack::apart_pack(net_pack& pack, const char* pack_data, int len) {
    if (pack_data == nullptr) {
        ERRORLOG("apart_pack is NULL");
        return false;
    }
    if (len < 12) {
        ERRORLOG("apart_pack len < 12");
        return false;
    }
    // A len of exactly 12 is valid and yields empty data.
    const size_t n = static_cast<size_t>(len) - 12;
    pack.len = len;
    pack.data.assign(pack_data, n);
    std::memcpy(&pack.checksum, pack_data + n, 4);
    std::memcpy(&pack.flag, pack_data + n + 4, 4);
    std::memcpy(&pack.end_flag, pack_data + n + 8, 4);
    return true;
}
