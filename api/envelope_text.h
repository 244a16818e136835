// Binary data inside the API's JSON texts: the Base64 codec (standard
// alphabet; a lenient decoder that skips what is not Base64) and the
// envelope texts that carry a message either plainly or sealed for a peer
// with the node's envelope keys, as an rsa_code record.
#pragma once

#include <string>

class envelop;

class Base64 {
public:
    Base64();
    // RFC 4648 with "=" padding and no line breaks; empty for len <= 0.
    std::string Encode(const unsigned char* data, int len) const;
    // Takes at most len bytes and stops at a NUL. Bytes outside the
    // alphabet are skipped, padding too, and decoding goes on after it; only
    // a lone "=" right after the first character of a group fails (empty
    // result). Bits of an unfinished group are dropped.
    std::string Decode(const char* data, int len) const;

private:
    std::string alphabet_;
};

// Prints message as an rsa_code into out: plainly (isEcode "0", strEncTxt
// its Base64) when peerPub is empty, else sealed for the peer's RSA public
// key (DER) and signed with the node's key. False, out unchanged, when
// sealing fails.
bool RSAEnCode(const std::string& message, const envelop* env, const std::string& peerPub, std::string& out);
// Reads an rsa_code. A plain one gives its strEncTxt as stored (the Base64
// text). A sealed one opens only when senderPub (DER) is given and equals
// the record's own strpub; out then holds the message. Every failure to
// open is the same false, whatever step failed, and leaves out empty.
bool RSADeCode(const std::string& record, const envelop* env, const std::string& senderPub, std::string& out);
// Opens text with the node's envelope keys; senderPub is the expected
// sender's key (DER).
bool tool_DeCode(const std::string& text, std::string& out, std::string& senderPub);
