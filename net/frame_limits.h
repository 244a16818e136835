// The sizes a peer's frame may take, derived from what the message types
// carry: the largest legitimate message is a sync answer carrying blocks in
// bulk (at least 33 blocks of the largest size); every other type is capped
// lower by the dispatcher. A length field above kMaxFrameLength means the
// stream is out of step or hostile.
#pragma once

#include <cstdint>

// Largest payload (inflated) of any message type.
inline constexpr uint64_t kMaxPayloadBytes = 32ull << 20;
// The envelope around a payload: version, type name, field tags and
// lengths (what honest senders write is well under 200 bytes).
inline constexpr uint64_t kMaxEnvelopeExtraBytes = 4096;
// Largest length field a frame may carry: the envelope and the checksum,
// flag and end marker that follow it.
inline constexpr uint32_t kMaxFrameLength = static_cast<uint32_t>(kMaxPayloadBytes + kMaxEnvelopeExtraBytes + 12);
