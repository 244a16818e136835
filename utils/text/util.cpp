/*
 * Computes the Adler-32 checksum and decides whether a version text is acceptable. The version is
 * split at "_": a single piece must equal the network version, while two or three pieces start
 * with a platform number that selects the rule for the rest. The platform rules log their own
 * detailed code, and the entry function folds each failure into one code per platform.
 */
#include "utils/text/util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/global.h"
#include "include/logging.h"
#include "utils/text/string_util.h"

uint32_t Util::adler32(const unsigned char* data, uint64_t length) {
    constexpr uint32_t kMod = 65521;
    // 5552 bytes is the largest run whose sums cannot overflow 32 bits.
    constexpr uint64_t kBlock = 5552;
    uint32_t a = 1, b = 0;
    while (length > 0) {
        uint64_t n = length < kBlock ? length : kBlock;
        length -= n;
        while (n--) {
            a += *data++;
            b += a;
        }
        // Reducing once per block rather than per byte is enough, and it leaves both sums below
        // 65521, so each fits 16 bits in the result.
        a %= kMod;
        b %= kMod;
    }
    // The single byte 0x61 gives a = 98 and b = 98, so the result is 0x00620062; empty input gives
    // 1.
    return (b << 16) | a;
}

namespace {
// Platform number from the start of the first piece (leading blanks and a
// sign accepted, trailing characters ignored); false when there is no number
// or it does not fit an int.
bool LeadingInt(const std::string& text, long& value) {
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would otherwise look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    // The explicit int limits matter where long is wider than int, because strtol then accepts
    // larger values without ERANGE.
    if (end == text.c_str() || errno == ERANGE || value > INT_MAX || value < INT_MIN) return false;
    return true;
}
}  // namespace

int Util::IsVersionCompatible(std::string version) {
    if (version.empty()) {
        ERRORLOG(" version error: -1");
        return -1;
    }
    std::vector<std::string> parts;
    StringUtil::SplitString(version, "_", parts);
    // Empty pieces are not counted, so a text of separators alone ends here; past this test
    // parts[1] exists unless there is just one piece.
    if (parts.empty() || parts.size() >= 4) {
        ERRORLOG(" version error: -2");
        return -2;
    }
    if (parts.size() == 1) {
        if (parts[0] == global::kNetVersion) return 0;
        ERRORLOG(" version error: -3");
        return -3;
    }
    long platform = 0;
    if (!LeadingInt(parts[0], platform) || platform < 1 || platform > 4) {
        ERRORLOG(" version error: -4");
        return -4;
    }
    switch (platform) {
        case 1:
            return IsLinuxVersionCompatible(parts) != 0 ? -5 : 0;
        case 2:
            // Platform 2 is refused whatever its other pieces hold.
            return -6;
        case 3:
            // Platforms 3 and 4 are judged by the second piece alone; a third piece is ignored.
            return IsOtherVersionCompatible(parts[1], false) != 0 ? -7 : 0;
        default:
            return IsOtherVersionCompatible(parts[1], true) != 0 ? -8 : 0;
    }
}

int Util::IsLinuxVersionCompatible(const std::vector<std::string>& parts) {
    if (parts.size() != 3) {
        ERRORLOG("(linux) version error: -1");
        return -1;
    }
    if (parts[2] != "d") {
        ERRORLOG("(linux) version error: -4");
        return -4;
    }
    // The node's own version must have the same three-piece form, as its middle piece is what the
    // peer is compared with.
    std::vector<std::string> local;
    StringUtil::SplitString(global::kVersion, "_", local);
    if (local.size() != 3) {
        ERRORLOG("(linux) version error: -5");
        return -5;
    }
    std::vector<std::string> local_numbers;
    StringUtil::SplitString(local[1], ".", local_numbers);
    if (local_numbers.empty()) {
        ERRORLOG("(linux) version error: -6");
        return -6;
    }
    std::vector<std::string> peer_numbers;
    StringUtil::SplitString(parts[1], ".", peer_numbers);
    // Both sides need exactly three numbers, which keeps the indexing below in range.
    if (peer_numbers.size() != local_numbers.size() || peer_numbers.size() != 3) {
        ERRORLOG("(linux) version error: -7");
        return -7;
    }
    if (peer_numbers[0] != local_numbers[0]) {
        ERRORLOG("(linux) version error: -8");
        return -8;
    }
    // Numbers are compared as text, so "01" does not match "1". The third number may differ: 1.2.3
    // accepts 1.2.9 but not 1.3.3.
    if (peer_numbers[1] != local_numbers[1]) {
        ERRORLOG("(linux) version error: -9");
        return -9;
    }
    return 0;
}

int Util::IsOtherVersionCompatible(const std::string& version, bool platform4) {
    if (version.empty()) {
        ERRORLOG("(other)  version error: -1");
        return -1;
    }
    std::vector<std::string> peer;
    StringUtil::SplitString(version, ".", peer);
    if (peer.size() != 3) {
        ERRORLOG("(other)  version error: -2");
        return -2;
    }
    const std::string& minimum = platform4 ? global::kMinVersionPlatform4 : global::kMinVersionPlatform3;
    std::vector<std::string> min_parts;
    StringUtil::SplitString(minimum, ".", min_parts);
    // Text comparison, piece by piece: the first differing piece decides.
    for (size_t i = 0; i < peer.size() && i < min_parts.size(); ++i) {
        if (peer[i] < min_parts[i]) {
            ERRORLOG("(other)  version error: -3");
            ERRORLOG("(other) receive version: {}", version);
            ERRORLOG("(other) local version: {}", minimum);
            return -3;
        }
        // A larger piece accepts at once, so against a minimum of 1.5.0 the version 2.0.0 passes
        // although its second piece is smaller.
        if (peer[i] > min_parts[i]) return 0;
    }
    // Reached when no compared piece differs: the minimum itself is accepted.
    return 0;
}
