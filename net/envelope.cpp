/*
 * Reads an envelope as a run of tag-and-value fields directly from the received bytes. Both scans
 * move a cursor forward with the same varint reader: the full scan walks the whole buffer and
 * fills a struct of views, while the prefix scan looks for a leading version and type and can ask
 * for more bytes. A full scan that fails midway leaves the fields it had read in the output, so
 * callers must use them only after an ok result.
 */
#include "net/envelope.h"

namespace {

// A base-128 varint of at most ten bytes; false when truncated or longer.
bool ReadVarint(std::string_view bytes, size_t& at, uint64_t& value) {
    value = 0;
    // Seven payload bits per byte, lowest group first: 0xAC 0x02 gives 0x2C | (2 << 7) = 300. The
    // tenth byte shifts by 63, still below the 64-bit width.
    for (int shift = 0; shift < 70 && at < bytes.size(); shift += 7) {
        const auto byte = static_cast<uint8_t>(bytes[at++]);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Whether text is well-formed UTF-8 (as the parser requires of text fields):
// no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
        else return false;
        if (text.size() - i <= n) return false;  // truncated sequence
        for (size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<uint8_t>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by the number of continuation bytes: C0 80 decodes to 0 with n = 1, below 0x80,
        // so it is refused as overlong.
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

EnvelopeScan ScanEnvelope(std::string_view bytes, uint64_t max_data, EnvelopeView& out) {
    out = EnvelopeView{};
    constexpr int kFields = 8;
    bool seen[kFields + 1] = {};
    size_t at = 0;
    while (at < bytes.size()) {
        uint64_t tag = 0;
        if (!ReadVarint(bytes, at, tag)) return EnvelopeScan::malformed;
        const uint64_t field = tag >> 3;
        const auto wire = static_cast<uint32_t>(tag & 7);
        if (field == 0) return EnvelopeScan::malformed;
        // Must precede the seen lookup: it keeps the index within the array.
        if (field > kFields) return EnvelopeScan::unknown_field;
        if (seen[field]) return EnvelopeScan::repeated;
        seen[field] = true;
        if (field == 3 || field == 4) {
            // encrypt and compress: int32 varints.
            uint64_t value = 0;
            if (wire != 0 || !ReadVarint(bytes, at, value)) return EnvelopeScan::malformed;
            (field == 3 ? out.encrypt : out.compress) = static_cast<int32_t>(static_cast<uint32_t>(value));
            continue;
        }
        uint64_t length = 0;
        if (wire != 2 || !ReadVarint(bytes, at, length)) return EnvelopeScan::malformed;
        // Tested before the truncation check, so an oversized data field is reported as too_large
        // even when its bytes are not there.
        if (field == 5 && length > max_data) return EnvelopeScan::too_large;
        // Written as a subtraction because at + length could wrap for a length near 2^64; at never
        // exceeds the size.
        if (length > bytes.size() - at) return EnvelopeScan::malformed;
        const std::string_view value = bytes.substr(at, length);
        at += length;
        switch (field) {
            case 1: out.version = value; break;
            case 2: out.type = value; break;
            case 5: out.data = value; break;
            case 6: out.pub = value; break;
            case 7: out.sign = value; break;
            case 8: out.key = value; break;
        }
        if ((field == 1 || field == 2) && !IsUtf8(value)) return EnvelopeScan::malformed;
    }
    return EnvelopeScan::ok;
}

EnvelopePrefix ScanEnvelopeType(std::string_view head, std::string_view& type) {
    constexpr uint64_t kMaxPrefixField = 256;
    type = {};
    size_t at = 0;
    for (uint64_t field = 1; field <= 2; ++field) {
        if (at >= head.size()) return EnvelopePrefix::more;
        uint64_t tag = 0;
        size_t after = at;
        // A failed read that used up the bytes may just be cut short, so more can help; one that
        // stopped earlier met ten bytes without an end.
        if (!ReadVarint(head, after, tag)) return after >= head.size() ? EnvelopePrefix::more : EnvelopePrefix::unordered;
        // The two accepted tags are 0x0A (field 1) and 0x12 (field 2), both length-delimited.
        if (tag != ((field << 3) | 2)) return EnvelopePrefix::unordered;
        uint64_t length = 0;
        if (!ReadVarint(head, after, length)) return after >= head.size() ? EnvelopePrefix::more : EnvelopePrefix::unordered;
        // A version or type name is a few bytes: a long one is no ordered
        // prefix worth waiting for.
        if (length > kMaxPrefixField) return EnvelopePrefix::unordered;
        if (length > head.size() - after) return EnvelopePrefix::more;
        if (field == 2) type = head.substr(after, length);
        at = after + length;
    }
    return EnvelopePrefix::type;
}
