// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

std::string Base64Encode(std::string_view data);
// The exact bytes that were encoded. Text that is not valid Base64 logs
// "Base64Decode error" and gives an empty string.
std::string Base64Decode(std::string_view text);
