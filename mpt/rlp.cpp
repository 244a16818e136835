/*
 * Reads and writes length-prefixed items in place, without building a tree. On the reading side
 * the first byte gives the header size and claimed length, and payloads, child access, iteration
 * and printing all rest on those two numbers. Children are found by measuring one encoded item
 * after another, since a list stores no item count or offsets. On the writing side bytes go
 * straight into one buffer, while a stack of open lists tracks how many items each still awaits. A
 * list's header is inserted once its last item arrives, so the announced number of items must be
 * appended before the result is taken.
 */
#include "mpt/rlp.h"

#include <limits>
#include <ostream>

namespace dev {

namespace {

std::string sizeComment(size_t actual, size_t given) {
    return "Actual size: " + std::to_string(actual) + ", data size: " + std::to_string(given);
}

}  // namespace

// Without ThrowOnError a size mismatch leaves a null item, but a malformed header still throws
// from actualSize(). After an oversize reset the second check sees size 0 and passes.
RLP::RLP(bytesConstRef d, int s) : m_data(d) {
    if (s & RejectOversize) {
        size_t actual = actualSize();
        if (actual < m_data.size()) {
            if (s & ThrowOnError) DEV_THROW(OversizeRLP() << errinfo_comment(sizeComment(actual, d.size())));
            m_data.reset();
        }
    }
    if (s & RejectUndersize) {
        size_t actual = actualSize();
        if (actual > d.size()) {
            if (s & ThrowOnError) DEV_THROW(UndersizeRLP() << errinfo_comment(sizeComment(actual, d.size())));
            m_data.reset();
        }
    }
}

void RLP::requireGood() const {
    if (isNull()) DEV_THROW(BadRLP());
    if (m_data[0] == 0x81) {
        // A single byte below 0x80 must be encoded as itself.
        if (m_data.size() < 2) DEV_THROW(BadRLP());
        if (m_data[1] < 0x80) DEV_THROW(BadRLP());
    }
}

// The long forms keep the number of length bytes in the first byte: 0xb8 means one, 0xf9 means
// two. Short forms give 0.
size_t RLP::lengthSize() const {
    if (isData() && m_data[0] > 0xb7) return m_data[0] - 0xb7;
    if (isList() && m_data[0] > 0xf7) return m_data[0] - 0xf7;
    return 0;
}

size_t RLP::length() const {
    size_t l = declaredLength();
    // An item built without the size checks may view fewer bytes than its
    // header claims: reporting the claimed length would pair it with a
    // payload that is not there.
    if (!isNull() && !isSingleByte() && l > m_data.size() - payloadOffset()) DEV_THROW(BadRLP());
    return l;
}

size_t RLP::declaredLength() const {
    if (isNull()) return 0;
    requireGood();
    byte b = m_data[0];
    if (b < 0x80) return 1;
    if (b <= 0xb7) return b - 0x80;
    if (b >= 0xc0 && b <= 0xf7) return b - 0xc0;

    // The long form: for b9 01 00, n is 2 and the loop builds 0x0100, a length of 256. At most 8
    // length bytes occur, so they fit in 64 bits.
    size_t n = b <= 0xbf ? b - 0xb7 : b - 0xf7;
    if (m_data.size() <= n) DEV_THROW(BadRLP());
    // A leading zero would give the same length a second, longer encoding.
    if (m_data[1] == 0) DEV_THROW(BadRLP());
    uint64_t ret = 0;
    for (size_t i = 0; i < n; ++i) ret = (ret << 8) | m_data[1 + i];
    if (ret < 0x38) DEV_THROW(BadRLP());  // the short form must be used
    // Keeps header size + length from overflowing.
    if (ret >= std::numeric_limits<uint64_t>::max() - 256) DEV_THROW(UndersizeRLP());
    return ret;
}

size_t RLP::actualSize() const {
    if (isNull()) return 0;
    if (isSingleByte()) return 1;
    return payloadOffset() + declaredLength();
}

bytesConstRef RLP::payload() const {
    return m_data.cropped(payloadOffset(), length());
}

size_t RLP::sizeAsEncoded(bytesConstRef d) { return RLP(d, ThrowOnError | RejectUndersize).actualSize(); }

size_t RLP::items() const {
    if (!isList()) return 0;
    size_t count = 0;
    // A non-empty rest measures at least one byte, so the loop ends; a child that is cut off
    // throws. Payload 01 82 61 62 is cut into sizes 1 and 3, giving 2.
    for (bytesConstRef d = payload(); !d.empty(); ++count) d = d.cropped(sizeAsEncoded(d));
    return count;
}

RLP RLP::operator[](size_t i) const {
    // The cursor index starts at the largest size_t, so the first lookup restarts here, as does
    // any step backwards.
    if (i < m_cursorIndex) {
        m_cursorEnd = sizeAsEncoded(payload());
        m_cursorItem = payload().cropped(0, m_cursorEnd);
        m_cursorIndex = 0;
    }
    for (; m_cursorIndex < i && !m_cursorItem.empty(); ++m_cursorIndex) {
        // m_cursorEnd is the payload offset just behind the current item. At the end of the
        // payload the rest is empty and measures 0, which stops the walk with a null item.
        m_cursorItem = payload().cropped(m_cursorEnd);
        m_cursorItem.retarget(m_cursorItem.data(), sizeAsEncoded(m_cursorItem));
        m_cursorEnd += m_cursorItem.size();
    }
    return RLP(m_cursorItem, ThrowOnError | RejectUndersize);
}

std::string RLP::toString(int flags) const {
    if (!isData()) {
        if (flags & ThrowOnError) DEV_THROW(BadCast());
        return std::string();
    }
    return payload().toString();
}

// True only for data without a leading zero byte. Zero is written as 0x80, so a lone 0x00 is not
// an integer.
bool RLP::isInt() const {
    if (isNull()) return false;
    byte n = m_data[0];
    if (n < 0x80) return n != 0;
    if (n == 0x80) return true;
    if (n <= 0xb7) {
        if (m_data.size() <= 1) DEV_THROW(BadRLP());
        return m_data[1] != 0;
    }
    if (n <= 0xbf) {
        // Skips the first byte and the length bytes: for 0xb8 the payload starts at index 2.
        size_t first = 1 + (n - 0xb7);
        if (m_data.size() <= first) DEV_THROW(BadRLP());
        return m_data[first] != 0;
    }
    return false;
}

bigint RLP::toInt(int flags) const {
    // A null item throws here whatever the flags say; the other refusals give 0 unless
    // ThrowOnError is set.
    requireGood();
    if (isList() || (!(flags & AcceptNonCanonical) && !isInt())) {
        if (flags & ThrowOnError) DEV_THROW(BadCast());
        return 0;
    }
    bytesConstRef p = payload();
    if ((flags & RejectOversize) && p.size() > 0xffffffffULL) {
        if (flags & ThrowOnError) DEV_THROW(BadCast());
        return 0;
    }
    return fromBigEndian<bigint>(p);
}

RLP::iterator::iterator(RLP const& parent) {
    // A non-list or an empty list leaves the members at their defaults, which equals end().
    if (!parent.isList()) return;
    bytesConstRef p = parent.payload();
    if (p.empty()) return;
    m_current = p.cropped(0, sizeAsEncoded(p));
    m_remaining = p.size() - m_current.size();
}

RLP::iterator& RLP::iterator::operator++() {
    // m_remaining counts the payload bytes behind the current item, so 0 means this was the last
    // one.
    if (m_remaining == 0) {
        m_current.reset();
        return *this;
    }
    bytesConstRef rest(m_current.data() + m_current.size(), m_remaining);
    m_current = rest.cropped(0, sizeAsEncoded(rest));
    m_remaining -= m_current.size();
    return *this;
}

bool RLP::iterator::operator==(iterator const& o) const {
    if (m_current.empty() || o.m_current.empty()) return m_current.empty() && o.m_current.empty();
    return m_current == o.m_current;
}

namespace {

void streamOut(std::ostream& out, RLP const& item, int depth) {
    if (depth > 64) {
        out << "<max-depth-reached>";
        return;
    }
    if (item.isNull()) {
        out << "null";
    } else if (item.isInt()) {
        out << "0x" << item.toInt(RLP::ThrowOnError).str(0, std::ios_base::hex);
    } else if (item.isData()) {
        out << escaped(item.toString(), false);
    } else {
        out << "[";
        int j = 0;
        for (auto const& child : item) {
            out << (j++ ? ", " : " ");
            streamOut(out, child, depth + 1);
        }
        out << " ]";
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, RLP const& item) {
    streamOut(out, item, 0);
    return out;
}

RLPStream& RLPStream::append(bytesConstRef s, bool compact) {
    size_t size = s.size();
    byte const* d = s.data();
    // Compact form strips leading zeros: 00 00 05 becomes the single byte 05, and all zeros become
    // the empty string 0x80.
    if (compact)
        while (size && *d == 0) {
            ++d;
            --size;
        }
    if (size == 1 && *d < 0x80) {
        m_output.push_back(*d);
    } else {
        if (size < 56)
            m_output.push_back(static_cast<byte>(0x80 + size));
        else
            pushCount(size, 0xb7);
        if (size) m_output.insert(m_output.end(), d, d + size);
    }
    noteAppended();
    return *this;
}

RLPStream& RLPStream::append(bigint const& i) {
    if (i == 0) {
        m_output.push_back(0x80);
    } else if (i < 0x80) {
        m_output.push_back(static_cast<byte>(static_cast<unsigned>(i)));
    } else {
        // Uses the fewest big-endian bytes: 1024 becomes 82 04 00.
        unsigned n = bytesRequired(i);
        if (n < 56)
            m_output.push_back(static_cast<byte>(0x80 + n));
        else
            pushCount(n, 0xb7);
        pushInt(i, n);
    }
    noteAppended();
    return *this;
}

RLPStream& RLPStream::appendList(size_t listItems) {
    // An empty list must be written at once, since no later append would close it.
    if (listItems)
        m_listStack.emplace_back(listItems, m_output.size());
    else
        appendList(bytes());
    return *this;
}

RLPStream& RLPStream::appendList(bytesConstRef payload) {
    if (payload.size() < 56)
        m_output.push_back(static_cast<byte>(0xc0 + payload.size()));
    else
        pushCount(payload.size(), 0xf7);
    m_output.insert(m_output.end(), payload.begin(), payload.end());
    noteAppended();
    return *this;
}

// The bytes are not parsed, so itemCount must match the number of items they hold.
RLPStream& RLPStream::appendRaw(bytesConstRef rlp, size_t itemCount) {
    m_output.insert(m_output.end(), rlp.begin(), rlp.end());
    noteAppended(itemCount);
    return *this;
}

void RLPStream::noteAppended(size_t itemCount) {
    if (!itemCount) return;
    // Closing a list can complete the one around it, so the loop climbs outwards until a list
    // still awaits items.
    while (!m_listStack.empty()) {
        auto& list = m_listStack.back();
        if (list.first < itemCount)
            DEV_THROW(RLPException() << errinfo_comment("itemCount too large")
                                     << errinfo_required(bigint(list.first)) << errinfo_got(bigint(itemCount)));
        list.first -= itemCount;
        if (list.first) return;

        // Read before pop_back(), which ends the life of the entry that list refers to.
        size_t p = list.second;
        m_listStack.pop_back();
        size_t s = m_output.size() - p;
        size_t br = bytesRequired(s);
        size_t h = s < 56 ? 1 : 1 + br;
        // Opens a gap of h bytes before the payload; memmove is needed because the ranges overlap.
        // Payload 61 62 becomes c2 61 62, and one of 256 bytes gets the header f9 01 00.
        m_output.resize(m_output.size() + h);
        std::memmove(m_output.data() + p + h, m_output.data() + p, s);
        if (s < 56) {
            m_output[p] = static_cast<byte>(0xc0 + s);
        } else {
            m_output[p] = static_cast<byte>(0xf7 + br);
            size_t v = s;
            for (size_t i = br; i > 0; --i, v >>= 8) m_output[p + i] = static_cast<byte>(v & 0xff);
        }
        // The finished list counts as one item of the enclosing one.
        itemCount = 1;
    }
}

// Writes a long-form header: count 1024 with base 0xb7 gives b9 04 00.
void RLPStream::pushCount(size_t count, byte base) {
    unsigned br = bytesRequired(count);
    if (br + base > 0xff) DEV_THROW(RLPException() << errinfo_comment("Count too large for RLP"));
    m_output.push_back(static_cast<byte>(base + br));
    pushInt(count, br);
}

// The reference points at the stream's own buffer, so it must not outlive the stream.
bytes const& RLPStream::out() const {
    if (!m_listStack.empty()) DEV_THROW(RLPException() << errinfo_comment("listStack is not empty"));
    return m_output;
}

// Returning by value copies the bytes before the temporary stream is destroyed.
bytes rlp(char const* s) { return RLPStream().append(s).out(); }

bytes const RLPNull = rlp("");
bytes const RLPEmptyList = rlpList();

}  // namespace dev
