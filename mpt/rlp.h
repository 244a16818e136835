// RLP (Recursive Length Prefix) encoding of contract storage trie nodes:
// the decoder dev::RLP, a non-owning view of one encoded item, and the
// encoder dev::RLPStream. Every failure leaves as an exception.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "mpt/common_data.h"

namespace dev {

struct RLPException : virtual Exception {};
struct BadRLP : virtual RLPException {};
struct OversizeRLP : virtual RLPException {};
struct UndersizeRLP : virtual RLPException {};
struct BadCast : virtual RLPException {};

// One encoded item. Copying copies the view, never the bytes; the viewed
// bytes must outlive the item and every child taken from it.
class RLP {
public:
    enum Strictness {
        AcceptNonCanonical = 1,
        ThrowOnError = 4,
        RejectOversize = 8,
        RejectUndersize = 16,
        LaissezFaire = AcceptNonCanonical,
        VeryStrict = ThrowOnError | RejectOversize | RejectUndersize,
    };

    RLP() = default;
    explicit RLP(bytesConstRef d, int s = VeryStrict);
    explicit RLP(bytes const& d, int s = VeryStrict) : RLP(bytesConstRef(d), s) {}
    RLP(bytes&&, int = VeryStrict) = delete;

    bool isNull() const { return m_data.size() == 0; }
    bool isEmpty() const { return !isNull() && (m_data[0] == 0x80 || m_data[0] == 0xc0); }
    bool isData() const { return !isNull() && m_data[0] < 0xc0; }
    bool isList() const { return !isNull() && m_data[0] >= 0xc0; }
    bool isSingleByte() const { return !isNull() && m_data[0] < 0x80; }
    bool isInt() const;

    bytesConstRef data() const { return m_data; }
    // The payload length; BadRLP when the viewed bytes end before the
    // payload does (only an item built without RejectUndersize can).
    size_t length() const;
    size_t lengthSize() const;
    size_t payloadOffset() const { return isSingleByte() ? 0 : 1 + lengthSize(); }
    // The size the header claims, whether or not the bytes are all there.
    size_t actualSize() const;
    bytesConstRef payload() const;

    size_t size() const { return isData() ? length() : 0; }
    size_t itemCount() const { return isList() ? items() : 0; }
    size_t items() const;

    // Size of the first item at the start of d; bytes behind it are allowed.
    static size_t sizeAsEncoded(bytesConstRef d);

    // The child at index i. Ascending indexes continue from a cursor, so a
    // walk over all children is linear; a data item's payload is read as a
    // sequence of items too. An index past the last child gives a null item.
    RLP operator[](size_t i) const;

    std::string toString(int flags = LaissezFaire) const;
    bigint toInt(int flags = ThrowOnError) const;

    void requireGood() const;

    class iterator {
    public:
        RLP operator*() const { return RLP(m_current); }
        iterator& operator++();
        bool operator==(iterator const& o) const;

    private:
        friend class RLP;
        iterator() = default;
        explicit iterator(RLP const& parent);
        bytesConstRef m_current;
        size_t m_remaining = 0;
    };
    iterator begin() const { return iterator(*this); }
    iterator end() const { return iterator(); }

private:
    size_t declaredLength() const;

    bytesConstRef m_data;
    mutable size_t m_cursorIndex = size_t(-1);
    mutable size_t m_cursorEnd = 0;
    mutable bytesConstRef m_cursorItem;
};

std::ostream& operator<<(std::ostream& out, RLP const& item);

class RLPStream {
public:
    RLPStream() = default;
    explicit RLPStream(size_t listItems) { appendList(listItems); }

    RLPStream& append(bytesConstRef s, bool compact = false);
    RLPStream& append(bytes const& s) { return append(bytesConstRef(s), false); }
    RLPStream& append(std::string const& s) { return append(bytesConstRef(s), false); }
    RLPStream& append(char const* s) { return append(std::string(s)); }
    RLPStream& append(bigint const& i);

    // Opens a list of listItems items; its header is written once the last
    // of them is appended. 0 writes the empty list at once.
    RLPStream& appendList(size_t listItems);
    // A complete list whose payload is given already encoded.
    RLPStream& appendList(bytesConstRef payload);
    RLPStream& appendList(bytes const& payload) { return appendList(bytesConstRef(payload)); }

    RLPStream& appendRaw(bytesConstRef rlp, size_t itemCount = 1);

    RLPStream& operator<<(std::string const& s) { return append(s); }
    RLPStream& operator<<(char const* s) { return append(s); }

    // The finished encoding; a list still open is an error.
    bytes const& out() const;

private:
    void noteAppended(size_t itemCount = 1);
    void pushCount(size_t count, byte base);
    template <class T>
    void pushInt(T v, size_t n) {
        m_output.resize(m_output.size() + n);
        auto* b = m_output.data() + m_output.size();
        for (size_t i = 0; i < n; ++i, v >>= 8) *--b = static_cast<byte>(static_cast<uint8_t>(v & 0xff));
    }

    bytes m_output;
    // (items still expected, offset of the list's payload), innermost last.
    std::vector<std::pair<size_t, size_t>> m_listStack;
};

// The encoding of a text as one string item.
bytes rlp(char const* s);
inline bytes rlpList() { return bytes{0xc0}; }

// The empty string {0x80} and the empty list {0xc0}.
extern bytes const RLPNull;
extern bytes const RLPEmptyList;

}  // namespace dev
