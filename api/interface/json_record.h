// The one reader and printer behind every JSON record of the HTTP API. A
// record describes itself as a table of fields (key, member, kind) in its
// reading order; Read fills the members from a JSON text and Print writes
// them as compact JSON with keys in ascending byte order.
//
// Reading: strict JSON with valid UTF-8 within kLimits, the last of
// duplicate keys wins; a missing key (or a document that is no object) is
// reported to the debug log and skipped; text that is not JSON (or lies
// outside kLimits), or a value of the wrong kind, is reported and ends the
// reading with false, keeping what was stored.
// Printing: an empty map prints as null; a member that is not valid UTF-8
// makes Print throw the JSON library's error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "utils/text/json_bounds.h"

namespace json_record {

// What the HTTP API reads of any JSON text from a client (a request body,
// or JSON text carried inside one): the usual nesting bound, and at most
// 100,000 values. The largest record a route takes holds a few thousand
// (a transfer to 1,000 addresses); the largest body (4 MiB) then parses
// into about 10 MB at most, whatever its shape.
inline constexpr json_bounds::Limits kLimits{json_bounds::kMaxDepth, 100000};

using TextList = std::vector<std::string>;
// Printed as [{entry_key: key, "value": value}, ...] in ascending key order.
using TextMap = std::map<std::string, std::string>;
using NumberMap = std::map<std::string, uint64_t>;

struct Field {
    const char* key;
    std::variant<std::string*, TextList*, TextMap*, NumberMap*, uint64_t*> member;
    bool printed = true;
    // Maps: the key that names each entry's key inside its object.
    const char* entry_key = "";
};

inline Field Text(const char* key, std::string& m, bool printed = true) { return {key, &m, printed}; }
inline Field List(const char* key, TextList& m) { return {key, &m}; }
inline Field Number(const char* key, uint64_t& m) { return {key, &m}; }
inline Field Map(const char* key, TextMap& m, const char* entry_key) { return {key, &m, true, entry_key}; }
inline Field Map(const char* key, NumberMap& m, const char* entry_key) {
    return {key, &m, true, entry_key};
}

// One debug-level log line "Error:[file:line]:" + text. What it reports
// comes from a client, so it never goes to the terminal. The builtins name
// the caller's position.
void Report(const std::string& text, const char* file = __builtin_FILE(), int line_no = __builtin_LINE());

bool Read(const std::string& text, const std::vector<Field>& fields);
std::string Print(const std::vector<Field>& fields);

}  // namespace json_record
