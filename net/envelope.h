// The envelope of a received frame, read in place from its wire bytes.
//
// An envelope is the first thing a peer's frame is decoded into, before the
// sender's registration, the message type or any size cap is known. A
// general parse would build an object for every unknown field a sender pads
// it with (two bytes each on the wire, dozens of bytes parsed), so the
// envelope is read by a scan that allocates nothing: every field is a view
// into the frame's bytes. What no honest sender writes is refused outright:
// a field the envelope does not define, a field given twice, a field with
// the wrong wire type, and a payload above the largest any message type may
// carry.
#pragma once

#include <cstdint>
#include <string_view>

struct EnvelopeView {
    std::string_view version;
    std::string_view type;
    int32_t encrypt = 0;
    int32_t compress = 0;
    std::string_view data;
    std::string_view pub;
    std::string_view sign;
    std::string_view key;
};

enum class EnvelopeScan {
    ok,
    malformed,      // truncated, a bad tag or wire type, or a text that is no UTF-8
    unknown_field,  // a field number the envelope does not define
    repeated,       // a field given more than once
    too_large,      // data above the bound given
};

// Reads bytes as an envelope into out (views into bytes, which must outlive
// them). data longer than max_data is refused without being looked at.
EnvelopeScan ScanEnvelope(std::string_view bytes, uint64_t max_data, EnvelopeView& out);

// The type named by an envelope's first bytes, when they are ordered as
// every sender of the node's own writes them (version, then type): type
// once both are there; more while the bytes end before the type does;
// unordered when the bytes begin otherwise (the type is then learnt only
// from the whole envelope).
enum class EnvelopePrefix { type, more, unordered };
EnvelopePrefix ScanEnvelopeType(std::string_view head, std::string_view& type);
