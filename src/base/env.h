// Reading the process environment. A switch counts as set when its variable is present and
// its value is valid UTF-8, the empty value included; a value that is not UTF-8 counts as
// absent everywhere. Values are read at each call: callers that read once cache themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {

// The value when the variable is present and valid UTF-8.
std::optional<std::string> env_value(const char* name);
// Present with any valid UTF-8 value, the empty one included.
bool env_flag(const char* name);
// Present with exactly this value (byte comparison).
bool env_equals(const char* name, std::string_view value);

// `text` without leading and trailing ASCII white space (space, tab, line feed, vertical
// tab, form feed, carriage return).
std::string_view trim_ascii_whitespace(std::string_view text);
// An unsigned decimal integer with an optional leading "+" that fits 64 bits; anything else
// (a sign alone, "-", other characters, overflow, the empty text) gives none. No trimming.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace mirelo
