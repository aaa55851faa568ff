// Text forms of numbers: the display and debug forms of floats (shortest round-trip digits,
// built on std::to_chars, independent of the C locale), integer decimal forms, and the
// strict parsers the lexer and the temporal parsers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {

// Display form: integral finite values with all their integer digits and ".0" (3.0, -0.0,
// 100000000000000000000.0); others the shortest digits that read back, never with an
// exponent (0.1, 0.0000001); NaN, inf, -inf.
void append_float_display(std::string& out, double v);
std::string float_display(double v);

// Debug form: decimal with at least one fractional digit when 1e-4 <= |v| < 1e16 or v is zero
// (1.0, -0.0, 0.0001); otherwise shortest scientific with a lower-case e and no plus sign
// (1e16, 1.5e-7); NaN, inf, -inf. Tokens and value debug texts both use it.
void append_float_debug(std::string& out, double v);
std::string float_debug(double v);

void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);
// Decimal with at least `width` characters, zero-padded after any minus sign (the sign counts).
void append_int_padded(std::string& out, int64_t v, unsigned width);

// `s` in double quotes with debug escapes: \\ \" \t \r \n \0, other control and invisible
// format characters as \u{hex} (lower-case digits); a byte that is not valid UTF-8 as \x{hex}.
void append_debug_quoted(std::string& out, std::string_view s);

// One or more ASCII digits, nothing else, value at most `max`; leading zeros allowed.
std::optional<uint64_t> parse_decimal(std::string_view digits, uint64_t max);

// A decimal float text (digits with a fraction and/or exponent) to the nearest double; beyond
// the range gives infinity, below the smallest subnormal gives zero. Absent when the text is
// not such a number.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace mirelo
