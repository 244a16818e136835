// What a serialized message will hold once parsed, read from its bytes in
// one linear pass before anything is built.
//
// Parsing makes an object per entry of a repeated field, and an entry can be
// two bytes on the wire: a few megabytes of empty entries become a parsed
// message tens of times their size. The estimate lets a reader charge, cap
// or refuse such bytes before it parses them. It is an upper bound of what
// the parse allocates (each entry's object or string, its place in the
// repeated array with room for growth, the heap text of longer strings, the
// entries of unknown fields), never below the bytes themselves.
#pragma once

#include <cstdint>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace parsed_size {

// Nesting the parser itself accepts (protobuf's default recursion limit).
inline constexpr int kMaxDepth = 100;

// The estimate for bytes parsed as a message of `type`. False when the bytes
// are no well-formed encoding (a truncated record, a bad tag or wire type, an
// unmatched group, nesting deeper than kMaxDepth): the parse would fail too,
// or would hold something this does not measure. The scan stops as soon as
// the estimate passes `stopAbove`: true then, with an estimate above it,
// whatever the rest of the bytes.
bool Estimate(const google::protobuf::Descriptor* type, std::string_view bytes, uint64_t& estimate,
              uint64_t stopAbove = UINT64_MAX);

}  // namespace parsed_size
