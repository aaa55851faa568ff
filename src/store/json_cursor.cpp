/*
 * Walks one JSON text from front to back with a single position, which the read methods move past
 * what they accept. A decoder looks at the next byte with peek, calls enter on an opening bracket,
 * then loops over next_member or next_element and ends with finish; an array also needs end_array,
 * because next_element leaves its bracket in place. Errors carry a byte offset, which describe
 * turns into a line and column. The nesting depth is shared by typed decoding and skip_value, so
 * each successful enter must be matched by exactly one leave. A failed read rewinds neither
 * position nor depth, so decoding stops at the first error.
 */
#include "store/json_cursor.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace mirelo {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects a code point up to 0x10FFFF that is no surrogate, which read_string ensures before
// calling. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110 four.
    // A stray continuation byte matches none and counts as invalid.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cb & 0x3F);
    }
    // Smallest code point allowed for each length, which rejects overlong forms: C0 80 decodes to
    // 0, below the 0x80 needed for two bytes. The same test refuses surrogates and values past
    // 0x10FFFF.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

// The quoted form of a string inside "invalid type" messages.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\'), out.push_back(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", int(c));
        else out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

// The byte is widened as unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1
// that marks the end.
int JsonCursor::peek() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Points at the end of the text rather than at the cursor, since that is where input was missing.
JsonError JsonCursor::eof(std::string_view what) const {
    return {fmt::format("EOF while parsing {}", what), text_.size(), true};
}

std::string JsonCursor::describe(const JsonError& e) const {
    size_t offset = std::min(e.offset, text_.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') ++line, line_start = i + 1;
    }
    // At the end the column is that of the last character; elsewhere the offending one's.
    size_t column = e.at_end ? offset - line_start : offset - line_start + 1;
    return fmt::format("{} at line {} column {}", e.message, line, column);
}

// Decodes escapes into a new string and leaves the cursor just past the closing quote. On failure
// the cursor stays near the offending byte, because error() takes its offset from there.
Result<std::string, JsonError> JsonCursor::read_string() {
    if (peek() != '"') return Err{error("expected `\"`")};
    ++pos_;
    std::string out;
    while (true) {
        if (pos_ >= text_.size()) return Err{eof("a string")};
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            return Err{error("control character (\\u0000-\\u001F) found while parsing a string")};
        }
        if (c != '\\') {
            // Checks and copies a whole UTF-8 sequence at a time, so the returned string is valid
            // UTF-8; the next round then starts on a character boundary.
            size_t len = utf8_len(text_, pos_);
            if (len == 0) return Err{error("invalid unicode code point")};
            out.append(text_.substr(pos_, len));
            pos_ += len;
            continue;
        }
        ++pos_;
        if (pos_ >= text_.size()) return Err{eof("a string")};
        char e = text_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Reads exactly four hex digits of either case and moves past them. The length is
                // tested first, so text that ends too early reports the end even if one of the
                // remaining characters is no hex digit.
                auto hex4 = [&](uint32_t& v) -> Status<JsonError> {
                    if (pos_ + 4 > text_.size()) return Err{eof("a string")};
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        char h = text_[pos_];
                        int d = (h >= '0' && h <= '9') ? h - '0'
                                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                        if (d < 0) return Err{error("invalid escape")};
                        v = v * 16 + static_cast<uint32_t>(d);
                        ++pos_;
                    }
                    return {};
                };
                uint32_t cp;
                MIRELO_TRY_STATUS(hex4(cp));
                if (cp >= 0xDC00 && cp <= 0xDFFF) return Err{error("lone leading surrogate in hex escape")};
                // Code points above 0xFFFF are written as two escapes, a high surrogate followed
                // directly by a low one.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return Err{error("unexpected end of hex escape")};
                    }
                    pos_ += 2;
                    uint32_t low;
                    MIRELO_TRY_STATUS(hex4(low));
                    if (low < 0xDC00 || low > 0xDFFF) return Err{error("lone leading surrogate in hex escape")};
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            // Steps back onto the escape letter, which was already consumed, so the error points
            // at it.
            default: --pos_; return Err{error("invalid escape")};
        }
    }
}

// Scans the JSON grammar by hand first and converts afterwards, because the conversion functions
// accept a different set of spellings. The scan stops at the first byte that cannot continue the
// number; what follows is for the caller to judge.
Result<JsonNumber, JsonError> JsonCursor::read_number() {
    peek();
    size_t start = pos_;
    bool negative = false;
    if (pos_ < text_.size() && text_[pos_] == '-') negative = true, ++pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (!digit()) return Err{pos_ >= text_.size() ? eof("a value") : error("invalid number")};
    // A leading zero must stand alone: 0 and 0.5 pass, while 01 is refused at the 1.
    if (text_[pos_] == '0') {
        ++pos_;
        if (digit()) return Err{error("invalid number")};
    } else {
        while (digit()) ++pos_;
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (!digit()) return Err{pos_ >= text_.size() ? eof("a value") : error("invalid number")};
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit()) return Err{pos_ >= text_.size() ? eof("a value") : error("invalid number")};
        while (digit()) ++pos_;
    }
    std::string_view s = text_.substr(start, pos_ - start);
    // Integers keep full precision as uint64_t or, with a minus sign, as int64_t. One that does
    // not fit falls through to double: 18446744073709551616 is one past the unsigned range and
    // becomes a floating-point number.
    if (integral) {
        if (negative) {
            int64_t v;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (ec == std::errc() && p == s.data() + s.size()) return JsonNumber(v);
        } else {
            uint64_t v;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (ec == std::errc() && p == s.data() + s.size()) return JsonNumber(v);
        }
    }
    // strtod needs a terminated buffer; the number is short.
    std::string buf(s);
    double d = std::strtod(buf.c_str(), nullptr);
    // A magnitude too large for double, such as 1e999, is refused at the number's first byte; one
    // too small is kept as whatever strtod returns.
    if (std::isinf(d)) return Err{error_at(start, "number out of range")};
    return JsonNumber(d);
}

// The three words start with different letters, so the first letter settles which one is meant and
// a later mismatch is an error at that byte. Nothing checks what follows the word; the caller's
// next read does.
Result<int, JsonError> JsonCursor::read_literal() {
    peek();
    static constexpr std::string_view kWords[] = {"null", "true", "false"};
    for (int i = 0; i < 3; ++i) {
        std::string_view w = kWords[i];
        if (pos_ < text_.size() && text_[pos_] == w[0]) {
            for (size_t k = 0; k < w.size(); ++k, ++pos_) {
                if (pos_ >= text_.size()) return Err{eof("a value")};
                if (text_[pos_] != w[k]) return Err{error("expected ident")};
            }
            return i;
        }
    }
    return Err{error("expected value")};
}

// Requires the cursor to be on the bracket, so callers peek first. A refused level is taken back
// from the count and the cursor stays on the bracket, so the error points there. With a limit of
// 1024, the 1024th level opens and the 1025th fails.
Status<JsonError> JsonCursor::enter() {
    if (++depth_ > max_depth_) {
        --depth_;
        return Err{error("recursion limit exceeded")};
    }
    ++pos_;
    return {};
}

Status<JsonError> JsonCursor::expect(char c, std::string_view message, std::string_view what) {
    int n = peek();
    if (n < 0) return Err{eof(what)};
    if (n != static_cast<unsigned char>(c)) return Err{error(std::string(message))};
    ++pos_;
    return {};
}

// Alternates between two states: reading a value, and handling the comma or closer after one. For
// {"a":[1]} it pushes the brace, reads the key and colon, pushes the bracket, reads 1, then pops
// both and returns. Skipped strings and numbers are still fully parsed, so malformed content fails
// here too.
Status<JsonError> JsonCursor::skip_value() {
    // Iterative, so a deep unknown member costs no stack; the nesting limit still applies.
    std::string open;  // '{' or '[' per container entered here
    bool need_value = true;
    while (true) {
        if (need_value) {
            int c = peek();
            if (c < 0) return Err{eof("a value")};
            if (c == '{' || c == '[') {
                MIRELO_TRY_STATUS(enter());
                open.push_back(static_cast<char>(c));
                int n = peek();
                // An empty container is closed on the spot, because only here may a closer come
                // directly after the opener; after a comma it is a trailing comma.
                if (n == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    leave();
                    open.pop_back();
                    need_value = false;
                } else {
                    if (c == '{') {
                        if (n != '"') return Err{n < 0 ? eof("an object") : error("key must be a string")};
                        MIRELO_TRY_STATUS(read_string());
                        MIRELO_TRY_STATUS(expect(':', "expected `:`", "an object"));
                    }
                    continue;
                }
            } else if (c == '"') {
                MIRELO_TRY_STATUS(read_string());
                need_value = false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                MIRELO_TRY_STATUS(read_number());
                need_value = false;
            } else {
                MIRELO_TRY_STATUS(read_literal());
                need_value = false;
            }
        }
        // A value has just ended. If no container opened here is still open, that was the whole
        // value, and a following comma or closer belongs to the caller.
        if (open.empty()) return {};
        bool in_object = open.back() == '{';
        char closer = in_object ? '}' : ']';
        int c = peek();
        if (c < 0) return Err{eof(in_object ? "an object" : "a list")};
        if (c == closer) {
            ++pos_;
            leave();
            open.pop_back();
            continue;
        }
        if (c != ',') return Err{error(in_object ? "expected `,` or `}`" : "expected `,` or `]`")};
        ++pos_;
        // The closer is tested before the next key or value is read, so that [1,] is reported as a
        // trailing comma and not as a missing value.
        int n = peek();
        if (n == closer) return Err{error("trailing comma")};
        if (in_object) {
            if (n != '"') return Err{n < 0 ? eof("an object") : error("key must be a string")};
            MIRELO_TRY_STATUS(read_string());
            MIRELO_TRY_STATUS(expect(':', "expected `:`", "an object"));
        }
        need_value = true;
    }
}

// Meant for a decoder that has peeked and found the wrong kind of value. A malformed scalar yields
// its own parse error instead, and missing input yields the end-of-text error.
JsonError JsonCursor::invalid_type(std::string_view expected) {
    int c = peek();
    auto msg = [&](std::string_view found) {
        return fmt::format("invalid type: {}, expected {}", found, expected);
    };
    if (c < 0) return eof("a value");
    if (c == '{') return error(msg("map"));
    if (c == '[') return error(msg("sequence"));
    if (c == '"') {
        auto s = read_string();
        if (!s.ok()) return s.error();
        // The scalar has been consumed, so the last byte read is its closing quote, and the error
        // points there.
        return error_at(pos_ - 1, msg("string " + quoted(*s)));
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n.ok()) return n.error();
        std::string found;
        if (auto* u = std::get_if<uint64_t>(&*n)) found = fmt::format("integer `{}`", *u);
        else if (auto* i = std::get_if<int64_t>(&*n)) found = fmt::format("integer `{}`", *i);
        else {
            // Whole values below 1e16 are printed with one decimal, so 3.0 appears as 3.0 and
            // cannot be taken for an integer in the message.
            double d = std::get<double>(*n);
            found = d == std::trunc(d) && std::fabs(d) < 1e16 ? fmt::format("floating point `{:.1f}`", d)
                                                              : fmt::format("floating point `{}`", d);
        }
        return error_at(pos_ - 1, msg(found));
    }
    auto lit = read_literal();
    if (!lit.ok()) return lit.error();
    static constexpr std::string_view kFound[] = {"null", "boolean `true`", "boolean `false`"};
    return error_at(pos_ - 1, msg(kFound[*lit]));
}

// Does not look at the depth; it only tests that nothing but whitespace is left after the value.
Status<JsonError> JsonCursor::finish() {
    if (peek() >= 0) return Err{error("trailing characters")};
    return {};
}

// Pass first as true only on the first call after enter, since it decides whether a comma is
// required. The closing brace also leaves the nesting level, so the caller must not call leave
// again. After true the cursor is past the colon, and the caller must consume the value before
// calling again.
Result<bool, JsonError> JsonCursor::next_member(bool first, std::string& key) {
    int c = peek();
    if (c < 0) return Err{eof("an object")};
    if (c == '}') {
        close_offset_ = pos_;
        ++pos_;
        leave();
        return false;
    }
    if (!first) {
        if (c != ',') return Err{error("expected `,` or `}`")};
        ++pos_;
        c = peek();
        if (c < 0) return Err{eof("an object")};
        if (c == '}') return Err{error("trailing comma")};
    }
    if (c != '"') return Err{error("key must be a string")};
    MIRELO_TRY(key, read_string());
    // Recorded before the colon is read, while the cursor is still directly behind the closing
    // quote.
    key_end_ = pos_ - 1;
    MIRELO_TRY_STATUS(expect(':', "expected `:`", "an object"));
    return true;
}

// After true the cursor is on the element, which the caller must consume. At the closing bracket
// the nesting level stays counted until end_array consumes it.
Result<bool, JsonError> JsonCursor::next_element(bool first) {
    int c = peek();
    if (c < 0) return Err{eof("a list")};
    if (c == ']') return false;
    if (!first) {
        if (c != ',') return Err{error("expected `,` or `]`")};
        ++pos_;
        c = peek();
        if (c < 0) return Err{eof("a list")};
        if (c == ']') return Err{error("trailing comma")};
    }
    return true;
}

// Fails on anything but the bracket. For a comma it first steps past it, so the error points at
// the next element or at the bracket after it.
Status<JsonError> JsonCursor::end_array() {
    int c = peek();
    if (c < 0) return Err{eof("a list")};
    if (c == ']') {
        ++pos_;
        leave();
        return {};
    }
    if (c == ',') {
        ++pos_;
        if (peek() == ']') return Err{error("trailing comma")};
    }
    return Err{error("trailing characters")};
}

Result<std::string, JsonError> json_read_text(JsonCursor& c) {
    if (c.peek() != '"') return Err{c.invalid_type("a string")};
    return c.read_string();
}

// Lets a minus sign through to read_number, so that -5 is reported as an invalid value rather than
// an invalid type. With a max of 255 and the name u8, 300 gives "invalid value: integer `300`,
// expected u8".
Result<uint64_t, JsonError> json_read_unsigned(JsonCursor& c, uint64_t max, std::string_view name) {
    int first = c.peek();
    if (first != '-' && !(first >= '0' && first <= '9')) return Err{c.invalid_type(name)};
    MIRELO_TRY(JsonNumber n, c.read_number());
    // Offset of the number's last byte, where all the refusals below point.
    size_t end = c.offset() - 1;
    if (const auto* u = std::get_if<uint64_t>(&n)) {
        if (*u <= max) return *u;
        return Err{c.error_at(end, fmt::format("invalid value: integer `{}`, expected {}", *u, name))};
    }
    if (const auto* i = std::get_if<int64_t>(&n)) {
        return Err{c.error_at(end, fmt::format("invalid value: integer `{}`, expected {}", *i, name))};
    }
    // A fraction or exponent, or beyond 64 bits.
    double d = std::get<double>(n);
    // Even 3.0 is refused, because any fraction or exponent makes the number a double.
    std::string found = d == std::trunc(d) && std::fabs(d) < 1e16 ? fmt::format("{:.1f}", d)
                                                                  : fmt::format("{}", d);
    return Err{c.error_at(end, fmt::format("invalid type: floating point `{}`, expected {}", found,
                                           name))};
}

}  // namespace mirelo
