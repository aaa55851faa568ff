/*
 * Reads JSON in two stages and reports errors with their position. JsonDocument::parse first runs
 * SyntaxChecker over the whole text, then gives simdjson's on-demand parser either that text or,
 * after a fault, the tokens before it with closing brackets added. JsonValue, JsonObject and
 * JsonArray are forward-moving cursors that share one Impl, which holds the text, the parser, the
 * decoded strings and the fault. Errors that reach the faulty token turn into the syntax fault,
 * and finish() must be asked at the end to learn of a fault the caller has not met. JsonScanner is
 * a separate, lighter path that walks raw bytes without simdjson.
 */
#include "base/json_reader.h"

#include <simdjson.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <type_traits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace mirelo {

namespace sj = simdjson;
namespace od = simdjson::ondemand;

// parse() pads the text with kJsonPadding zeros but promises simdjson SIMDJSON_PADDING readable
// bytes; the build stops if the library ever asks for more than is appended.
static_assert(kJsonPadding >= sj::SIMDJSON_PADDING);

namespace {

// Just the four blanks JSON allows. std::isspace would also take vertical tab and form feed and
// depends on the locale.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value 0 to 15, or -1 for any other character. The syntax checks test for -1; unescape() does
// not, since it works on text that has passed them.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// What a text was in when it ended too early.
enum class EndIn : uint8_t { None, Value, Array, Object, String };

// The first syntax fault of a text: where it is, where the token holding it starts, and why.
struct Fault {
    size_t offset;
    // At or before `offset`. For a fault inside a string this is the opening quote, and parse()
    // cuts the text here, so half a token does not reach the parser.
    size_t token_start;
    std::string message;
    // None means a wrong character stands in the text; other values mean that the text stopped
    // while that thing was unfinished.
    EndIn end = EndIn::None;
    // A key that is not a string: the offset of its object's opening brace.
    std::optional<size_t> bad_key_object = std::nullopt;
    // A complete key that no colon follows: the offset of its object's opening brace and of
    // the key's opening quote.
    std::optional<size_t> dangling_key_object = std::nullopt;
    // Meaningful only while dangling_key_object is set.
    size_t dangling_key = 0;
};

// Strict grammar check of the whole text, iterative so that nesting depth costs one byte of
// stack per level. The on-demand parser checks structure only lazily; this pass makes sure
// it only ever sees the well-formed part of a text.
class SyntaxChecker {
  public:
    // Keeps a view, so the text must outlive the calls that read it. A max_depth of 0 means no
    // limit.
    SyntaxChecker(std::string_view s, uint32_t max_depth) : s_(s), max_depth_(max_depth) {}

    // A state machine: `want` says which token may come next and the stack says which containers
    // are open. For `[1,]` the states are Value, ValueOrClose, CommaOrClose and ValueAfterComma,
    // where the bracket at offset 3 is refused as a trailing comma. After a fault the stack is
    // left as it stood, because closers() needs it.
    std::optional<Fault> run() {
        enum class Want {
            Value,
            ValueOrClose,
            ValueAfterComma,
            KeyOrClose,
            KeyAfterComma,
            Colon,
            CommaOrClose,
            End
        };
        Want want = Want::Value;
        const size_t n = s_.size();
        size_t i = 0;
        // Once the stack is empty the root value is complete, and only blanks may follow it.
        const auto after_value = [&] { want = stack_.empty() ? Want::End : Want::CommaOrClose; };
        for (;;) {
            while (i < n && is_ws(s_[i]))
                ++i;
            if (i == n) {
                if (want == Want::End)
                    return std::nullopt;
                // Stays Value when a value was due at the root or after a colon. For `{"a":` that
                // differs from eof_message(), which goes by the open container and speaks of an
                // object.
                EndIn in = EndIn::Value;
                if (want == Want::ValueOrClose || want == Want::ValueAfterComma)
                    in = EndIn::Array;
                if (want == Want::KeyOrClose || want == Want::KeyAfterComma || want == Want::Colon)
                    in = EndIn::Object;
                if (want == Want::CommaOrClose)
                    in = stack_.back() == '[' ? EndIn::Array : EndIn::Object;
                // The token start is the text's end, so the parser still gets each complete token.
                Fault f{n, n, eof_message(), in};
                // A key was read in full but the text ended before its colon; noting it lets
                // JsonObject::dangling_key() hand it out, which the parser cannot do.
                if (want == Want::Colon) {
                    f.dangling_key_object = open_at_.back();
                    f.dangling_key = key_start_;
                }
                return f;
            }
            const char c = s_[i];
            switch (want) {
                case Want::End:
                    return Fault{i, i, std::string(kJsonTrailingCharacters)};
                case Want::Colon:
                    if (c != ':') {
                        // The fault lies on the character standing where the colon belongs, so the
                        // key itself is before the cut and stays readable.
                        Fault f{i, i, "expected `:`"};
                        f.dangling_key_object = open_at_.back();
                        f.dangling_key = key_start_;
                        return f;
                    }
                    ++i;
                    want = Want::Value;
                    continue;
                case Want::CommaOrClose: {
                    const char top = stack_.back();
                    if (c == ',') {
                        ++i;
                        want = top == '[' ? Want::ValueAfterComma : Want::KeyAfterComma;
                        continue;
                    }
                    if ((c == ']' && top == '[') || (c == '}' && top == '{')) {
                        ++i;
                        stack_.pop_back();
                        open_at_.pop_back();
                        after_value();
                        continue;
                    }
                    return Fault{i, i, top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"};
                }
                case Want::KeyOrClose:
                case Want::KeyAfterComma:
                    // A brace is fine right after the opening one, but after a comma a key has to
                    // follow.
                    if (c == '}') {
                        if (want == Want::KeyAfterComma)
                            return Fault{i, i, "trailing comma"};
                        ++i;
                        stack_.pop_back();
                        open_at_.pop_back();
                        after_value();
                        continue;
                    }
                    // The offset of the enclosing brace goes along so that only the object holding
                    // this key later gives the typed refusal.
                    if (c != '"')
                        return Fault{i, i, "key must be a string", EndIn::None, open_at_.back()};
                    // Saved before the scan, which moves `i` past the key.
                    key_start_ = i;
                    if (auto f = scan_string(i))
                        return f;
                    want = Want::Colon;
                    continue;
                case Want::ValueOrClose:
                case Want::ValueAfterComma:
                    if (c == ']') {
                        if (want == Want::ValueAfterComma)
                            return Fault{i, i, "trailing comma"};
                        ++i;
                        stack_.pop_back();
                        open_at_.pop_back();
                        after_value();
                        continue;
                    }
                    break;
                case Want::Value:
                    break;
            }
            // A value starts here.
            if (c == '{' || c == '[') {
                // Tested before the push: with a limit of 2, `[[` is accepted and a third bracket
                // is refused, as the stack already holds 2.
                if (max_depth_ != 0 && stack_.size() >= max_depth_)
                    return Fault{i, i, std::string(kJsonRecursionLimit)};
                stack_.push_back(c);
                // Pushed and popped together with stack_, so both have the same length and the
                // same index means the same container.
                open_at_.push_back(i);
                if (stack_.size() > deepest_)
                    deepest_ = stack_.size();
                ++i;
                want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
                continue;
            }
            if (auto f = scan_scalar(i))
                return f;
            after_value();
        }
    }

    size_t deepest() const { return deepest_; }

    // The end of the well-formed number or literal that starts at `i`, if one does.
    std::optional<size_t> scalar_end(size_t i) {
        // scan_scalar returns a fault on failure, so a set result means there is no scalar here;
        // on success it has moved `i` to the end. Reads the text again, hence it must be used
        // while the text is still in place.
        if (i >= s_.size() || s_[i] == '"' || scan_scalar(i))
            return std::nullopt;
        return i;
    }

    // What closes the containers open at the fault, innermost first.
    std::string closers() const {
        // For a text that stops after `{"a":[1,` the stack holds a brace and a bracket, and the
        // result is `]}`. Uses only the stack, not the text.
        std::string out;
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
            out += *it == '[' ? ']' : '}';
        return out;
    }

  private:
    std::string eof_message() const {
        if (stack_.empty())
            return "unexpected end of input";
        return stack_.back() == '[' ? "unexpected end of input in an array"
                                    : "unexpected end of input in an object";
    }

    // A string, number or literal at s_[i]; on success moves i past it.
    std::optional<Fault> scan_scalar(size_t& i) {
        const char c = s_[i];
        if (c == '"')
            return scan_string(i);
        if (c == '-' || is_digit(c))
            return scan_number(i);
        if (c == 't')
            return scan_literal(i, "true");
        if (c == 'f')
            return scan_literal(i, "false");
        if (c == 'n')
            return scan_literal(i, "null");
        return Fault{i, i, std::string(kJsonExpectedValue)};
    }

    // On success moves i past the closing quote.
    std::optional<Fault> scan_string(size_t& i) {
        // Kept as the token start of each fault below, so an unfinished or malformed string is cut
        // off as a whole, opening quote included.
        const size_t start = i;
        const size_t n = s_.size();
        size_t j = i + 1;
        for (;;) {
            // Plain text goes eight bytes at a time: no quote, backslash, control or non-ASCII
            // byte.
            while (j + 8 <= n) {
                uint64_t v;
                // memcpy reads eight bytes at any alignment without breaking the aliasing rules.
                std::memcpy(&v, s_.data() + j, 8);
                constexpr uint64_t kOnes = 0x0101010101010101ULL;
                constexpr uint64_t kHigh = 0x8080808080808080ULL;
                // Sets the top bit of each zero byte: 0x00 - 0x01 wraps to 0xFF, and the top bit
                // of ~0x00 is set too. A borrow can also flag a byte of 0x01 above a zero byte;
                // that does no harm here, because only zero or nonzero is asked.
                const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
                // XOR with a repeated character turns its occurrences into zero bytes. The third
                // term finds control bytes: 0x1F - 0x20 leaves 0xFF and is flagged, 0x20 - 0x20
                // leaves 0 and is not. The last term flags bytes from 0x80 up.
                const uint64_t special = zero_byte(v ^ (kOnes * '"')) |
                                         zero_byte(v ^ (kOnes * '\\')) |
                                         ((v - kOnes * 0x20) & ~v & kHigh) | (v & kHigh);
                // Something in these eight bytes needs a closer look, so the code below takes one
                // character and the loop then tries eight again.
                if (special != 0)
                    break;
                j += 8;
            }
            if (j >= n)
                return Fault{n, start, "unexpected end of input in a string", EndIn::String};
            const auto c = static_cast<unsigned char>(s_[j]);
            if (c == '"') {
                i = j + 1;
                return std::nullopt;
            }
            if (c == '\\') {
                // Surrogate faults are reported at this backslash, whereas an unknown escape is
                // reported at the character after it.
                const size_t esc = j;
                if (j + 1 >= n)
                    return Fault{n, start, "unexpected end of input in a string", EndIn::String};
                const char e = s_[j + 1];
                if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                    e == 'r' || e == 't') {
                    j += 2;
                    continue;
                }
                if (e != 'u')
                    return Fault{j + 1, start, "invalid escape"};
                int cp = 0;
                if (!read_hex4(j + 2, cp, start))
                    return fault_;
                // Steps over the six characters of the escape, so a low surrogate, if one is due,
                // must begin exactly at `j`.
                j += 6;
                // A low surrogate is valid only as the second half of a pair, and that half is
                // consumed together with the first one below.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return Fault{esc, start, "unpaired surrogate in unicode escape"};
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    int low = 0;
                    if (j + 1 >= n || s_[j] != '\\' || s_[j + 1] != 'u') {
                        return Fault{esc, start, "unpaired surrogate in unicode escape"};
                    }
                    if (!read_hex4(j + 2, low, start))
                        return fault_;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return Fault{esc, start, "unpaired surrogate in unicode escape"};
                    j += 6;
                }
                continue;
            }
            // JSON wants these escaped even inside strings. 0x7F is not among them and passes.
            if (c < 0x20)
                return Fault{j, start, "control character in string"};
            if (c >= 0x80) {
                Utf8Error err;
                const size_t len = utf8_sequence_at(s_, j, err);
                // Malformed UTF-8 is refused here, so strings taken from the checked text need no
                // further check when they are handed out.
                if (len == 0)
                    return Fault{j, start, "invalid utf-8 in string"};
                j += len;
                continue;
            }
            ++j;
        }
    }

    // Returns false with the reason in fault_, where the caller picks it up. `00e9` builds up as
    // 0, 0, 14 and 14 * 16 + 9 = 233. Text that ends among the digits counts as an unfinished
    // string, a wrong character as an invalid escape.
    bool read_hex4(size_t at, int& value, size_t start) {
        value = 0;
        for (size_t k = 0; k < 4; ++k) {
            if (at + k >= s_.size()) {
                fault_ =
                    Fault{s_.size(), start, "unexpected end of input in a string", EndIn::String};
                return false;
            }
            const int h = hex_value(s_[at + k]);
            if (h < 0) {
                fault_ = Fault{at + k, start, "invalid unicode escape"};
                return false;
            }
            value = value * 16 + h;
        }
        return true;
    }

    std::optional<Fault> scan_number(size_t& i) {
        const size_t start = i;
        const size_t n = s_.size();
        size_t j = i;
        // Marks a fault at the very end as an unfinished value, since more digits could have
        // followed: `1.` is cut short, while `1.x` is wrong.
        const auto bad = [&](size_t at) {
            return Fault{at, start, "invalid number", at >= n ? EndIn::Value : EndIn::None};
        };
        if (s_[j] == '-')
            ++j;
        if (j >= n || !is_digit(s_[j]))
            return bad(j);
        // A leading zero must stand alone before the point or exponent, so `01` is refused at its
        // second digit.
        if (s_[j] == '0') {
            ++j;
            if (j < n && is_digit(s_[j]))
                return bad(j);
        } else {
            while (j < n && is_digit(s_[j]))
                ++j;
        }
        if (j < n && s_[j] == '.') {
            ++j;
            if (j >= n || !is_digit(s_[j]))
                return bad(j);
            while (j < n && is_digit(s_[j]))
                ++j;
        }
        if (j < n && (s_[j] == 'e' || s_[j] == 'E')) {
            ++j;
            if (j < n && (s_[j] == '+' || s_[j] == '-'))
                ++j;
            if (j >= n || !is_digit(s_[j]))
                return bad(j);
            while (j < n && is_digit(s_[j]))
                ++j;
        }
        // Set only on success. What follows the number is not judged here: in `12x` the number is
        // 12, and run() then refuses the `x` by its own state.
        i = j;
        return std::nullopt;
    }

    std::optional<Fault> scan_literal(size_t& i, std::string_view word) {
        for (size_t k = 0; k < word.size(); ++k) {
            // `nulx` is a fault at its fourth character, while `nul` at the end of the text counts
            // as an unfinished value. Only the word itself is compared; for `nullx` run() refuses
            // the `x`.
            if (i + k >= s_.size() || s_[i + k] != word[k]) {
                const bool cut = i + k >= s_.size();
                return Fault{std::min(i + k, s_.size()), i,
                             fmt::format("invalid literal, expected `{}`", word),
                             cut ? EndIn::Value : EndIn::None};
            }
        }
        i += word.size();
        return std::nullopt;
    }

    std::string_view s_;
    uint32_t max_depth_;
    std::vector<char> stack_;
    std::vector<size_t> open_at_;  // offset of each open bracket of stack_
    size_t key_start_ = 0;         // opening quote of the last key read
    // The greatest nesting seen. parse() sizes the parser's per-level storage by it.
    size_t deepest_ = 0;
    // Carries the fault out of read_hex4(), whose return value says only whether it worked.
    Fault fault_{0, 0, {}};
};

// Gives access to the simdjson object that put() built in the raw bytes. T must be the type last
// stored there, as nothing checks it; std::launder is needed because the bytes are declared as
// something else.
template <class T>
T& as(json_detail::Storage& s) {
    return *std::launder(reinterpret_cast<T*>(s.bytes));
}
// Builds the object in place over whatever was there. The assertions make this sound: the old
// object is dropped without a destructor call, and a copy of the bytes is a copy of the object.
template <class T>
void put(json_detail::Storage& s, const T& value) {
    static_assert(sizeof(T) <= sizeof(s.bytes) && alignof(T) <= alignof(json_detail::Storage));
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    new (s.bytes) T(value);
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Keeps a whole float recognisable as one: text `3` becomes `3.0`, while `0.5` and `1e+20` already
// show it. Infinities and NaN are left alone.
std::string float_text(double d) {
    std::string t = fmt::format("{}", d);
    if (std::isfinite(d) && t.find_first_of(".e") == std::string::npos)
        t += ".0";
    return t;
}

// Decodes a number token that passed the syntax check. None when it does not parse, with
// `out_of_range` set when its magnitude has no double.
std::optional<JsonNumberValue> number_from_token(std::string_view token, bool& out_of_range) {
    out_of_range = false;
    // The syntax check has vouched for the token, so only the range decides the kind.
    JsonNumberValue n;
    // The spelling decides: `1e2` and `100.0` are floats although their values are whole.
    const bool integral = token.find_first_of(".eE") == std::string_view::npos;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (integral) {
        // Below -9223372036854775808 from_chars fails, and the token falls through to the float
        // branch. `-0` parses as the integer 0.
        if (token.front() == '-') {
            if (std::from_chars(first, last, n.int_value).ec == std::errc())
                return n;
        } else {
            uint64_t u = 0;
            if (std::from_chars(first, last, u).ec == std::errc()) {
                // Up to 9223372036854775807 the kind is Int, from there to 18446744073709551615 it
                // is UInt, and the next integer, 18446744073709551616, overflows and becomes a
                // Float.
                if (u <= static_cast<uint64_t>(INT64_MAX)) {
                    n.int_value = static_cast<int64_t>(u);
                    return n;
                }
                n.kind = JsonNumberValue::Kind::UInt;
                n.uint_value = u;
                return n;
            }
        }
    }
    n.kind = JsonNumberValue::Kind::Float;
    double d = 0;
    // Correctly rounded; integers beyond 64 bits get the nearest double too.
    const auto r = std::from_chars(first, last, d);
    // from_chars gives the same code for both ends of the range, so the exponent's sign separates
    // them: `1e-400` yields zero, `1e400` sets out_of_range. Reading the character after the `e`
    // is valid, since the grammar requires one.
    if (r.ec == std::errc::result_out_of_range) {
        // A magnitude too small rounds to zero; one too large has no double.
        const auto epos = token.find_first_of("eE");
        if (epos == std::string_view::npos || token[epos + 1] != '-') {
            out_of_range = true;
            return std::nullopt;
        }
        // Keeps the sign, so a tiny negative number becomes negative zero.
        d = token.front() == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
        return std::nullopt;
    }
    if (!std::isfinite(d)) {
        out_of_range = true;
        return std::nullopt;
    }
    n.float_value = d;
    return n;
}

std::string describe_number(const JsonNumberValue& n) {
    switch (n.kind) {
        case JsonNumberValue::Kind::Int:
            return fmt::format("integer `{}`", n.int_value);
        case JsonNumberValue::Kind::UInt:
            return fmt::format("integer `{}`", n.uint_value);
        case JsonNumberValue::Kind::Float:
            return fmt::format("floating point `{}`", float_text(n.float_value));
    }
    return {};
}

}  // namespace

namespace json_detail {

// The state behind a document and the cursors taken from it. It lives on the heap behind
// JsonDocument's unique_ptr: `base`, the parser and the string views point into its members, so
// moving a JsonDocument leaves them valid, and the cursors hold a plain pointer that is good only
// while the document exists.
struct Impl {
    std::string text;  // the caller's text followed by the parser's padding
    size_t len = 0;    // length of the caller's text
    std::string
        cut;  // with a syntax fault: the text before the faulty token, which the parser reads
    // What the parser reads: `text` when the syntax is good, `cut` after a fault. Offsets agree
    // between the two up to fault_token, which is why errors can be located in `text`.
    const char* base = nullptr;
    // Length at `base` without the padding; after a fault it includes the added blank and
    // brackets.
    size_t parsed_len = 0;
    std::optional<JsonReadError> fault;
    size_t fault_token = 0;  // offset of the token holding the fault
    // Must live as long as `doc`, which reads through the parser's buffers.
    od::parser parser;
    od::document doc;
    bool root_taken = false;
    JsonAnchor anchor = JsonAnchor::First;
    // With a fault at a key that is not a string: its object's opening brace, what stands in
    // the key's place (empty when it is no well-formed value) and where to report it.
    std::optional<size_t> bad_key_object;
    std::string bad_key_found;
    size_t bad_key_at = 0;
    // With a fault right after a complete key: its object's opening brace and the key.
    std::optional<size_t> dangling_key_object;
    size_t dangling_key = 0;
    // Decoded copies of the strings read that hold escapes. The parser's own string buffer
    // is not used: it is sized for reading each string once, and find() reads keys again.
    std::deque<std::string> decoded;

    // The raw contents of the string whose opening quote is at `quote` and whether they hold
    // escapes; none when the parsed text ends first.
    std::optional<std::pair<std::string_view, bool>> raw_string_at(size_t quote) const {
        if (quote >= parsed_len || base[quote] != '"')
            return std::nullopt;
        const char* body = base + quote + 1;
        const char* end = base + parsed_len;
        const char* p = body;
        bool escaped = false;
        while (p < end && *p != '"') {
            // Skips the escaped character along with the backslash, so the quote in `\"` does not
            // end the string. The step of 2 can pass `end`, hence the comparison with >= below.
            if (*p == '\\') {
                escaped = true;
                p += 2;
            } else {
                ++p;
            }
        }
        if (p >= end)
            return std::nullopt;
        return std::pair(std::string_view(body, static_cast<size_t>(p - body)), escaped);
    }

    // The contents with escapes resolved, valid as long as the document.
    std::optional<std::string_view> string_at(size_t quote) {
        const auto raw = raw_string_at(quote);
        if (!raw)
            return std::nullopt;
        if (!raw->second)
            return raw->first;
        // A deque keeps its elements in place when it grows, so views handed out earlier stay
        // valid. In a vector, growth would move short strings and leave their views dangling.
        decoded.push_back(unescape(raw->first));
        return std::string_view(decoded.back());
    }

    // Whether the string at `quote` equals `want`, without keeping a decoded copy.
    std::optional<bool> string_equals(size_t quote, std::string_view want) const {
        const auto raw = raw_string_at(quote);
        if (!raw)
            return std::nullopt;
        // Without escapes the raw bytes are the content, and the comparison needs no copy.
        if (!raw->second)
            return raw->first == want;
        return unescape(raw->first) == want;
    }

    // requires: `raw` passed the syntax check
    static std::string unescape(std::string_view raw) {
        std::string out;
        // Enough for the whole result, as an escape shrinks when resolved: six characters become
        // at most three bytes, and a surrogate pair of twelve becomes four.
        out.reserve(raw.size());
        const auto hex4 = [&](size_t at) {
            uint32_t v = 0;
            for (size_t k = 0; k < 4; ++k)
                v = v * 16 + static_cast<uint32_t>(hex_value(raw[at + k]));
            return v;
        };
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                out += raw[i];
                continue;
            }
            const char e = raw[++i];
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    // `i` is on the `u`; adding 4 afterwards leaves it on the last hex digit, and
                    // the loop's own step goes past it.
                    uint32_t cp = hex4(i + 1);
                    i += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 3) - 0xDC00);
                        i += 6;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    out += e;
                    break;  // " \ /
            }
        }
        return out;
    }

    std::string_view source() const { return {text.data(), len}; }

    // The usual way to build an error. Once a syntax fault is known, a complaint about anything at
    // or behind its token is replaced by the fault, because the parser only saw added brackets
    // there.
    JsonReadError at(size_t offset, std::string message) const {
        // Whatever lies at or after the faulty token is not the caller's text any more.
        if (fault && offset >= fault_token)
            return *fault;
        return locate(offset, std::move(message));
    }

    // The offset an error about the value or key starting at `offset` is reported at.
    size_t anchored(size_t offset) const {
        // With JsonAnchor::Last a scalar is reported at its last character; containers keep their
        // opening bracket. The string `"ab"` at offset 4 has 2 raw bytes and gives 4 + 2 + 1 = 7,
        // its closing quote.
        if (anchor == JsonAnchor::First || offset >= parsed_len)
            return offset;
        const char c = base[offset];
        if (c == '{' || c == '[')
            return offset;
        if (c == '"') {
            const auto raw = raw_string_at(offset);
            return raw ? offset + raw->first.size() + 1 : offset;
        }
        // The number `120` at offset 4 ends at 7 and is reported at 6. The maximum keeps the
        // result at `offset` when a delimiter stands there and the token is empty.
        return std::max(scalar_token_end(offset), offset + 1) - 1;
    }

    // One past the number or literal at `offset`.
    size_t scalar_token_end(size_t offset) const {
        size_t end = offset;
        while (end < parsed_len && !is_ws(base[end]) && base[end] != ',' && base[end] != ']' &&
               base[end] != '}' && base[end] != ':') {
            ++end;
        }
        return end;
    }

    // One past the last character of the value at `offset`. requires: the value lies wholly
    // before any syntax fault. Walks the value, so it is for error paths only.
    size_t value_end(size_t offset) const {
        size_t depth = 0;
        size_t i = offset;
        while (i < parsed_len) {
            const char c = base[i];
            if (c == '"') {
                const auto raw = raw_string_at(i);
                if (!raw)
                    return parsed_len;
                // The two quotes add 2. Skipping strings whole keeps brackets inside them out of
                // the depth count: for `[1,"]"]` the result is 7, not 5.
                i += raw->first.size() + 2;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++i;
            } else if (c == '}' || c == ']') {
                --depth;
                ++i;
            } else if (depth == 0) {
                return scalar_token_end(i);
            } else {
                // A comma, colon, blank or scalar character inside a container; only brackets and
                // strings matter for finding its end.
                ++i;
            }
            if (depth == 0)
                return i;
        }
        return parsed_len;
    }

    // The error a key that is not a string gives when its object asks for a typed refusal.
    std::optional<JsonReadError> bad_key_error(size_t object_offset,
                                               std::string_view expected) const {
        // Answers only for the object that directly holds the faulty key. An empty bad_key_found
        // means that no well-formed value stood there, and the plain syntax fault applies.
        if (!bad_key_object || *bad_key_object != object_offset || bad_key_found.empty())
            return std::nullopt;
        // Uses locate() and not at(), because the position is the faulty token itself and at()
        // would give back the syntax fault.
        return locate(bad_key_at, json_invalid_type(bad_key_found, expected));
    }

    // Lines and columns count from 1, and `offset` is held to the caller's text so that padding is
    // not counted. Walks the text from its start, so the cost grows with the offset.
    JsonReadError locate(size_t offset, std::string message) const {
        if (offset > len)
            offset = len;
        uint32_t line = 1;
        size_t line_start = 0;
        for (size_t i = 0; i < offset; ++i) {
            if (text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        uint32_t column = 1;
        for (size_t i = line_start; i < offset; ++i) {
            // UTF-8 continuation bytes are skipped, so columns count characters: in `{"é":x` the
            // `x` has byte offset 6 but column 6, since the two-byte letter counts once.
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                ++column;
        }
        return JsonReadError{std::move(message), offset, line, column};
    }

    // The parser only fails on the cut-off end of a faulty text, or on what it cannot
    // represent in a well-formed one.
    JsonReadError failure(sj::error_code e, size_t offset) const {
        // With a faulty text the parser's own error code says nothing of use, as it stems from the
        // cut; the recorded fault is the real reason.
        if (fault)
            return *fault;
        return at(offset, fmt::format("unreadable JSON: {}", sj::error_message(e)));
    }

    size_t current_offset() {
        const char* loc = nullptr;
        // At the end of the document there is no current token, and the end of the parsed text
        // stands in for it.
        if (doc.current_location().get(loc) == sj::SUCCESS)
            return offset_of(loc);
        return parsed_len;
    }

    size_t offset_of(const char* p) const {
        if (p < base)
            return 0;
        const auto off = static_cast<size_t>(p - base);
        return off > parsed_len ? parsed_len : off;
    }

    // Offset of the closing bracket just read: the last non-blank character before the
    // parser's next token.
    size_t closing_offset() {
        // In `{"a":[1] , "b":2}` the parser's next token after the array is the comma at 9.
        // Stepping back over the blank at 8 gives 7, the closing bracket.
        size_t end = current_offset();
        while (end > 0 && is_ws(base[end - 1]))
            --end;
        return end == 0 ? 0 : end - 1;
    }
};

}  // namespace json_detail

using json_detail::Impl;

std::string JsonReadError::to_string() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string json_invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string json_invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string json_invalid_length(size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string json_missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}
std::string json_duplicate_field(std::string_view name) {
    return fmt::format("duplicate field `{}`", name);
}

std::string json_unknown_variant(std::string_view name,
                                 std::span<const std::string_view> variants) {
    std::string expected;
    // No variant, one variant and several are worded differently; two names `a` and `b` give
    // "expected one of `a`, `b`".
    if (variants.empty()) {
        expected = "no variant";
    } else if (variants.size() == 1) {
        expected = fmt::format("`{}`", variants[0]);
    } else {
        expected = "one of ";
        for (size_t i = 0; i < variants.size(); ++i) {
            if (i > 0)
                expected += ", ";
            expected += fmt::format("`{}`", variants[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

// ---- JsonValue

namespace {

// Runs `f` on the parser object behind a value: the document itself for the root.
template <class F>
auto on_target(Impl* doc, bool root, json_detail::Storage& raw, F&& f) {
    // simdjson reads a root scalar through the document, not through a value, so the two cases
    // cannot share one type.
    if (root)
        return f(doc->doc);
    return f(as<od::value>(raw));
}

}  // namespace

// The generic lambda lets one call expression compile for both simdjson types, which name their
// methods alike. It is undefined again after the last getter.
#define MIRELO_JSON_ON(call) on_target(doc_, root_, raw_, [&](auto& target) { return target.call; })

// Looks at the value without consuming it, so the getters can call it first and still read the
// value afterwards.
JsonResult<JsonType> JsonValue::type() {
    od::json_type t;
    const auto e = MIRELO_JSON_ON(type()).get(t);
    if (e != sj::SUCCESS)
        return Err{doc_->failure(e, offset_)};
    switch (t) {
        case od::json_type::array:
            return JsonType::Array;
        case od::json_type::object:
            return JsonType::Object;
        case od::json_type::number:
            return JsonType::Number;
        case od::json_type::string:
            return JsonType::String;
        case od::json_type::boolean:
            return JsonType::Bool;
        case od::json_type::null:
            return JsonType::Null;
    }
    return Err{doc_->failure(sj::TAPE_ERROR, offset_)};
}

// Reports at the first character of the value whatever the anchor option says; refuse() is the
// variant that follows the option.
JsonReadError JsonValue::error(std::string message) const {
    return doc_->at(offset_, std::move(message));
}

JsonReadError JsonValue::refuse(std::string message) const {
    return doc_->at(doc_->anchored(offset_), std::move(message));
}

JsonReadError JsonValue::invalid_type(std::string_view expected) {
    // Describing reads the value, and that can fail by itself, for instance for a number beyond
    // the range of a double. Then that error is returned in place of the type mismatch.
    auto found = describe();
    if (!found.ok())
        return std::move(found).error();
    return refuse(json_invalid_type(*found, expected));
}

JsonResult<JsonObject> JsonValue::get_object() {
    // Checking the type first gives a message that names what was found; simdjson's own error
    // would only carry a code.
    MIRELO_TRY(JsonType t, type());
    if (t != JsonType::Object)
        return Err{invalid_type("a map")};
    od::object obj;
    const auto e = MIRELO_JSON_ON(get_object()).get(obj);
    if (e != sj::SUCCESS)
        return Err{doc_->failure(e, offset_)};
    JsonObject out;
    out.doc_ = doc_;
    out.offset_ = offset_;
    put(out.object_, obj);
    // A placeholder: next_member() fetches the real first position on its first call, and again
    // after find() rewinds.
    put(out.iter_, od::object_iterator{});
    return out;
}

JsonResult<JsonArray> JsonValue::get_array() {
    MIRELO_TRY(JsonType t, type());
    if (t != JsonType::Array)
        return Err{invalid_type("a sequence")};
    od::array arr;
    const auto e = MIRELO_JSON_ON(get_array()).get(arr);
    if (e != sj::SUCCESS)
        return Err{doc_->failure(e, offset_)};
    od::array_iterator it;
    // Taken right away, unlike for an object, so the first JsonArray::next() must not advance.
    const auto e2 = arr.begin().get(it);
    if (e2 != sj::SUCCESS)
        return Err{doc_->failure(e2, offset_)};
    JsonArray out;
    out.doc_ = doc_;
    out.offset_ = offset_;
    put(out.iter_, it);
    return out;
}

JsonResult<std::string_view> JsonValue::get_string() {
    MIRELO_TRY(JsonType t, type());
    if (t != JsonType::String)
        return Err{invalid_type("a string")};
    // Left unconsumed for the parser: its container skips it like any unread value.
    const auto s = doc_->string_at(offset_);
    if (!s)
        return Err{doc_->failure(sj::UNCLOSED_STRING, offset_)};
    return *s;
}

JsonResult<JsonNumberValue> JsonValue::get_number(bool overflow_to_infinity) {
    MIRELO_TRY(JsonType t, type());
    if (t != JsonType::Number)
        return Err{invalid_type("a number")};
    std::string_view token;
    sj::error_code e = sj::SUCCESS;
    if (root_) {
        // The document returns its token with an error code, a value returns the bare text, so the
        // two cannot go through the shared macro.
        e = doc_->doc.raw_json_token().get(token);
    } else {
        token = as<od::value>(raw_).raw_json_token();
    }
    if (e != sj::SUCCESS || token.empty())
        return Err{doc_->failure(e, offset_)};
    // The raw token reaches up to the next token and may carry blanks, which would make the float
    // parse end short of the token's end.
    while (!token.empty() && is_ws(token.back()))
        token.remove_suffix(1);
    bool out_of_range = false;
    const auto n = number_from_token(token, out_of_range);
    // The caller may ask for infinity in place of an error: `-1e999` then gives negative infinity.
    // Numbers too small are already zero by now and do not come here.
    if (out_of_range && overflow_to_infinity) {
        JsonNumberValue inf;
        inf.kind = JsonNumberValue::Kind::Float;
        inf.float_value = token.front() == '-' ? -HUGE_VAL : HUGE_VAL;
        return inf;
    }
    if (out_of_range)
        return Err{error("number out of range")};
    if (!n)
        return Err{doc_->failure(sj::NUMBER_ERROR, offset_)};
    return *n;
}

JsonResult<bool> JsonValue::get_bool() {
    MIRELO_TRY(JsonType t, type());
    if (t != JsonType::Bool)
        return Err{invalid_type("a boolean")};
    bool b = false;
    const auto e = MIRELO_JSON_ON(get_bool()).get(b);
    if (e != sj::SUCCESS)
        return Err{doc_->failure(e, offset_)};
    return b;
}

JsonStatus JsonValue::get_null() {
    MIRELO_TRY(JsonType t, type());
    if (t != JsonType::Null)
        return Err{invalid_type("null")};
    bool is_null = false;
    const auto e = MIRELO_JSON_ON(is_null()).get(is_null);
    if (e != sj::SUCCESS || !is_null)
        return Err{doc_->failure(e, offset_)};
    return {};
}

#undef MIRELO_JSON_ON

JsonResult<std::string> JsonValue::describe() {
    MIRELO_TRY(JsonType t, type());
    switch (t) {
        case JsonType::Null: {
            MIRELO_TRY_STATUS(get_null());
            return std::string("null");
        }
        case JsonType::Bool: {
            MIRELO_TRY(bool b, get_bool());
            return std::string(b ? "boolean `true`" : "boolean `false`");
        }
        case JsonType::Number: {
            MIRELO_TRY(JsonNumberValue n, get_number());
            return describe_number(n);
        }
        case JsonType::String: {
            MIRELO_TRY(std::string_view s, get_string());
            return "string " + quoted(s);
        }
        case JsonType::Array:
            return std::string("sequence");
        case JsonType::Object:
            return std::string("map");
    }
    return std::string();
}

// ---- JsonObject

struct JsonAccess {
    // The offset comes from the value's raw token, which can be looked at without consuming it.
    // Members and elements pass through here, so `root_` is false for them.
    static void fill(JsonValue& out, Impl* doc, od::value v) {
        out.doc_ = doc;
        out.root_ = false;
        out.offset_ = doc->offset_of(v.raw_json_token().data());
        put(out.raw_, v);
    }
};

JsonResult<bool> JsonObject::next(JsonField& field) {
    return next_member(field, nullptr, nullptr);
}

JsonResult<bool> JsonObject::next(JsonField& field, std::string_view key_expected) {
    // In `{"a":1, 2:3}` the text is cut before the 2, so after `a` the parser finds only a
    // bracket. The recorded key then yields "invalid type: integer `2`, expected" and the caller's
    // wording.
    auto more = next_member(field, nullptr, nullptr);
    // The parser sees the object end (or fail) where a faulty key stands.
    if (!more.ok() || !*more) {
        if (auto refused = doc_->bad_key_error(offset_, key_expected))
            return Err{std::move(*refused)};
    }
    return more;
}

JsonResult<std::optional<JsonField>> JsonObject::next() {
    JsonField field;
    MIRELO_TRY(bool more, next_member(field, nullptr, nullptr));
    if (!more)
        return std::optional<JsonField>();
    return std::optional<JsonField>(std::move(field));
}

// One step for both next() and find(). With `want` set it only reports through `equal` whether the
// key matches and leaves field.key empty, so a search keeps no decoded copies; otherwise the key
// is decoded into the document.
JsonResult<bool> JsonObject::next_member(JsonField& field, const std::string_view* want,
                                         bool* equal) {
    if (done_)
        return false;
    auto& obj = as<od::object>(object_);
    auto& it = as<od::object_iterator>(iter_);
    if (!started_) {
        od::object_iterator first;
        const auto e = obj.begin().get(first);
        if (e != sj::SUCCESS)
            return Err{doc_->failure(e, offset_)};
        it = first;
        started_ = true;
    } else {
        // Moves on past whatever the caller left unread of the previous member. Values of that
        // member must not be read after this.
        ++it;
    }
    od::object_iterator end;
    // The end position is noted for error_at_end() and ended_at_fault(). In a cut text the brace
    // found here can be one that parse() added, so an end alone does not prove that the object was
    // complete.
    if (!(it != end)) {
        done_ = true;
        end_offset_ = doc_->closing_offset();
        if (doc_->base[end_offset_] != '}')
            return Err{doc_->failure(sj::TAPE_ERROR, end_offset_)};
        return false;
    }
    od::field f;
    auto e = (*it).get(f);
    if (e != sj::SUCCESS)
        return Err{doc_->failure(e, doc_->current_offset())};
    // raw() points behind the opening quote, and offsets of keys mean the quote itself.
    field.key_offset = doc_->offset_of(f.key().raw()) - 1;
    if (want != nullptr) {
        const auto eq = doc_->string_equals(field.key_offset, *want);
        if (!eq)
            return Err{doc_->failure(sj::UNCLOSED_STRING, field.key_offset)};
        *equal = *eq;
        field.key = {};
    } else {
        const auto key = doc_->string_at(field.key_offset);
        if (!key)
            return Err{doc_->failure(sj::UNCLOSED_STRING, field.key_offset)};
        field.key = *key;
    }
    JsonAccess::fill(field.value, doc_, f.value());
    return true;
}

// Makes two passes, since the parser moves forward only and the last of several equal keys should
// win. For `{"a":1,"b":2,"a":3}` and key `a` the first pass ends with index 2, and the second
// stops there and returns 3. The object is rewound first, so values taken from it earlier must no
// longer be used.
JsonResult<std::optional<JsonValue>> JsonObject::find(std::string_view key) {
    auto rewind = [&]() -> JsonStatus {
        // Nothing has been read yet, so the first next_member() call starts at the beginning
        // anyway.
        if (!started_)
            return {};
        bool has_fields = false;
        const auto e = as<od::object>(object_).reset().get(has_fields);
        if (e != sj::SUCCESS)
            return Err{doc_->failure(e, offset_)};
        started_ = false;
        done_ = false;
        return {};
    };
    MIRELO_TRY_STATUS(rewind());
    size_t index = 0;
    std::optional<size_t> last;
    JsonField member;
    for (;;) {
        bool equal = false;
        MIRELO_TRY(bool more, next_member(member, &key, &equal));
        if (!more)
            break;
        if (equal)
            last = index;
        ++index;
    }
    if (!last)
        return std::optional<JsonValue>();
    MIRELO_TRY_STATUS(rewind());
    for (size_t i = 0;; ++i) {
        bool equal = false;
        MIRELO_TRY(bool more, next_member(member, &key, &equal));
        // Both passes read the same unchanged text, so the second has to reach the index again;
        // anything else is a bug in the program, not bad input.
        if (!more)
            throw InternalFault("JSON object changed between two passes");
        if (i == *last)
            return std::optional<JsonValue>(member.value);
    }
}

JsonReadError JsonObject::error(std::string message) const {
    return doc_->at(offset_, std::move(message));
}
JsonReadError JsonObject::error_at(size_t offset, std::string message) const {
    return doc_->at(offset, std::move(message));
}
// Has a position only after next() has returned false, which is when end_offset_ is set.
JsonReadError JsonObject::error_at_end(std::string message) const {
    return doc_->at(end_offset_, std::move(message));
}
JsonReadError JsonObject::key_error(size_t key_offset, std::string message) const {
    return doc_->at(doc_->anchored(key_offset), std::move(message));
}

std::optional<JsonKey> JsonObject::dangling_key() const {
    // Matches by the opening brace, so an outer or sibling object does not claim a key that
    // belongs to another.
    if (!doc_->dangling_key_object || *doc_->dangling_key_object != offset_)
        return std::nullopt;
    const auto key = doc_->string_at(doc_->dangling_key);
    if (!key)
        return std::nullopt;
    return JsonKey{*key, doc_->dangling_key};
}
bool JsonObject::ended_at_fault() const {
    // True when the closing bracket came from the cut and not from the caller's text: what is
    // added there starts at fault_token.
    return doc_->fault && end_offset_ >= doc_->fault_token;
}

JsonReadError JsonObject::error_after(size_t value_offset, std::string message) const {
    // Past the faulty token the parsed text is a stand-in, so the search stops there.
    const size_t limit =
        doc_->fault ? std::min(doc_->fault_token, doc_->parsed_len) : doc_->parsed_len;
    size_t next = doc_->value_end(value_offset);
    // A value that runs into the fault ends on a stand-in bracket: the fault comes first.
    if (doc_->fault && next > doc_->fault_token)
        return *doc_->fault;
    while (next < limit && is_ws(doc_->base[next]))
        ++next;
    // Some token stands there, the faulty one perhaps: the refusal is about its being there.
    if (next < doc_->len)
        return doc_->locate(next, std::move(message));
    // For `{"a":1` nothing follows the value: `next` is 6, the text's length and also the fault's
    // token, so at() returns the fault. In `{"a":1 x` it is 7, where the `x` stands, and the
    // caller's message is used.
    return doc_->at(next, std::move(message));
}

// ---- JsonArray

JsonResult<bool> JsonArray::next(JsonValue& element) {
    if (done_)
        return false;
    auto& it = as<od::array_iterator>(iter_);
    // The iterator from get_array() already stands on the first element, so advancing begins with
    // the second call.
    if (started_)
        ++it;
    started_ = true;
    od::array_iterator end;
    if (!(it != end)) {
        done_ = true;
        end_offset_ = doc_->closing_offset();
        if (doc_->base[end_offset_] != ']')
            return Err{doc_->failure(sj::TAPE_ERROR, end_offset_)};
        return false;
    }
    od::value v;
    const auto e = (*it).get(v);
    if (e != sj::SUCCESS)
        return Err{doc_->failure(e, doc_->current_offset())};
    JsonAccess::fill(element, doc_, v);
    return true;
}

JsonResult<std::optional<JsonValue>> JsonArray::next() {
    JsonValue element;
    MIRELO_TRY(bool more, next(element));
    if (!more)
        return std::optional<JsonValue>();
    return std::optional<JsonValue>(element);
}

JsonReadError JsonArray::error(std::string message) const {
    return doc_->at(offset_, std::move(message));
}
JsonReadError JsonArray::error_at_end(std::string message) const {
    return doc_->at(end_offset_, std::move(message));
}

// ---- JsonDocument

JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this place, and the unique_ptr must be able to
// destroy it.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

namespace {

std::string_view eof_while_parsing(EndIn in) {
    switch (in) {
        case EndIn::Array:
            return "EOF while parsing a list";
        case EndIn::Object:
            return "EOF while parsing an object";
        case EndIn::String:
            return "EOF while parsing a string";
        default:
            return "EOF while parsing a value";
    }
}

}  // namespace

// Succeeds even for a text with a syntax fault, as long as some token stands before it. The caller
// can then find a wrong type or value that comes earlier in the text and report that first. The
// price is a duty: a caller that reaches the end must call finish(), or the fault goes unnoticed.
JsonResult<JsonDocument> JsonDocument::parse(std::string text, JsonOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->len = text.size();
    impl->anchor = options.anchor;
    SyntaxChecker checker(text, options.max_depth);
    std::optional<Fault> fault = checker.run();
    if (fault) {
        impl->dangling_key_object = fault->dangling_key_object;
        impl->dangling_key = fault->dangling_key;
    }
    if (fault && fault->bad_key_object) {
        // Name what stands in the key's place, as a value of the wrong type would be named.
        const size_t at = fault->offset;
        impl->bad_key_object = fault->bad_key_object;
        impl->bad_key_at = at;
        const char c = text[at];
        if (c == '{') {
            impl->bad_key_found = "map";
        } else if (c == '[') {
            impl->bad_key_found = "sequence";
        } else if (const auto end = checker.scalar_end(at)) {
            const std::string_view token(text.data() + at, *end - at);
            if (c == 't' || c == 'f') {
                impl->bad_key_found = c == 't' ? "boolean `true`" : "boolean `false`";
            } else if (c == 'n') {
                impl->bad_key_found = "null";
            } else {
                // A number without a double leaves bad_key_found empty, and the object then
                // reports the plain syntax fault.
                bool out_of_range = false;
                if (const auto n = number_from_token(token, out_of_range))
                    impl->bad_key_found = describe_number(*n);
            }
            // With the key `120` in `{120:1}` the position moves from 1 to 3, the last digit.
            if (options.anchor == JsonAnchor::Last)
                impl->bad_key_at = *end - 1;
        }
    }
    // From here on the checker's view must not be read again, since moving a short string also
    // moves its bytes. The later closers() call is fine because it uses only the stack.
    impl->text = std::move(text);
    impl->text.append(kJsonPadding, '\0');
    if (fault) {
        // Only a text that ended early is reworded; a wrong character keeps its own message in
        // either style.
        const bool eof_style =
            fault->end != EndIn::None && options.end_style == JsonEndStyle::EofWhileParsing;
        if (eof_style)
            fault->message = eof_while_parsing(fault->end);
        // `fault` is still empty while at() runs, so this locates the position and does not return
        // a fault.
        impl->fault = impl->at(fault->offset, std::move(fault->message));
        // Placed at the last character of the text rather than after it.
        if (eof_style && impl->fault->column > 0)
            --impl->fault->column;
        impl->fault_token = fault->token_start;
        // The parser gets only the complete tokens before the fault, then a blank so that a
        // number or literal at the cut still ends properly, then brackets that close what is
        // open (the parser refuses an unbalanced text as a whole).
        impl->cut.assign(impl->text.data(), fault->token_start);
        // For `{"a":[1, tru` the cut is at offset 9: the text up to the blank after the comma is
        // kept, followed by a blank and `]}`.
        impl->cut += ' ';
        impl->cut += checker.closers();
        impl->parsed_len = impl->cut.size();
        impl->cut.append(sj::SIMDJSON_PADDING, '\0');
        impl->base = impl->cut.data();
        // If only blanks come before the fault there is no value to read, and the fault is
        // returned at once.
        bool any_token = false;
        for (size_t i = 0; i < fault->token_start; ++i)
            any_token = any_token || !is_ws(impl->text[i]);
        if (!any_token)
            return Err{*impl->fault};
    } else {
        impl->base = impl->text.data();
        impl->parsed_len = impl->len;
    }
    const size_t capacity = impl->parsed_len + sj::SIMDJSON_PADDING;
    // The parser keeps per-level bookkeeping; give it room for the text's actual depth.
    if (checker.deepest() + 2 > sj::DEFAULT_MAX_DEPTH) {
        // Done only for deep texts; others use the parser's default depth, and iterate() allocates
        // as needed.
        if (impl->parser.allocate(impl->parsed_len, checker.deepest() + 2) != sj::SUCCESS) {
            return Err{impl->at(0, "not enough memory to read the JSON text")};
        }
    }
    auto e = impl->parser.iterate(sj::padded_string_view(impl->base, impl->parsed_len, capacity))
                 .get(impl->doc);
    if (e != sj::SUCCESS)
        return Err{impl->failure(e, 0)};
    return JsonDocument(std::move(impl));
}

// Can be called once, because the parser reads forward and a second root would start from a spent
// position. The value points into the document, which must outlive it.
JsonValue JsonDocument::root() {
    if (impl_->root_taken)
        throw InternalFault("JSON document root taken twice");
    impl_->root_taken = true;
    JsonValue v;
    v.doc_ = impl_.get();
    v.root_ = true;
    size_t i = 0;
    while (i < impl_->parsed_len && is_ws(impl_->base[i]))
        ++i;
    v.offset_ = i;
    return v;
}

JsonStatus JsonDocument::finish() const {
    // To be asked after reading: values before the fault were delivered as usual, and this is
    // where the rest of the text is answered for.
    if (impl_->fault)
        return Err{*impl_->fault};
    return {};
}

const std::optional<JsonReadError>& JsonDocument::syntax_error() const {
    return impl_->fault;
}
std::string_view JsonDocument::text() const {
    return impl_->source();
}
JsonReadError JsonDocument::error_at(size_t offset, std::string message) const {
    return impl_->at(offset, std::move(message));
}

// ---- typed helpers

std::optional<JsonNumberValue> json_number_from_token(std::string_view token, bool& out_of_range) {
    return number_from_token(token, out_of_range);
}

std::string json_unescape(std::string_view raw) {
    // The escapes must have been checked before, as by JsonScanner::raw_string(); hex digits and
    // surrogate pairs are taken as given.
    return Impl::unescape(raw);
}

// ---- JsonScanner

bool JsonScanner::raw_string(std::string_view& raw, bool& escaped) {
    // Returns the content undecoded, as a view into the scanned bytes. `escaped` is only ever set
    // to true here, so the caller starts it at false. On failure starved_ tells a string that ran
    // into the end from a malformed one.
    if (peek() != '"')
        return false;
    const char* body = ++p_;
    for (;;) {
        // Plain text goes eight bytes at a time: no quote, backslash, control or non-ASCII byte.
        // The lowest flagged byte is a true one (a false flag needs a borrow from a true one
        // below it), so the cursor moves straight to it.
        while (end_ - p_ >= 8) {
            uint64_t v;
            std::memcpy(&v, p_, 8);
            constexpr uint64_t kOnes = 0x0101010101010101ULL;
            constexpr uint64_t kHigh = 0x8080808080808080ULL;
            const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
            const uint64_t special = zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) |
                                     ((v - kOnes * 0x20) & ~v & kHigh) | (v & kHigh);
            if (special != 0) {
                // Byte order matters: on a little-endian machine the lowest byte is the first in
                // the text. A quote in byte 3 sets bit 31, and 31 / 8 = 3. Elsewhere the cursor
                // stays and the code below goes on byte by byte.
                if constexpr (std::endian::native == std::endian::little)
                    p_ += std::countr_zero(special) / 8;
                break;
            }
            p_ += 8;
        }
        if (p_ == end_) {
            starved_ = true;
            return false;
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            raw = std::string_view(body, static_cast<size_t>(p_ - body));
            ++p_;
            return true;
        }
        if (c == '\\') {
            escaped = true;
            if (!escape())
                return false;
            continue;
        }
        if (c < 0x20)
            return false;
        if (c >= 0x80) {
            Utf8Error err;
            const size_t len =
                utf8_sequence_at(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, err);
            if (len == 0) {
                // An error_len of 0 is taken as a character cut off by the end of the bytes, which
                // more input could complete.
                starved_ = starved_ || err.error_len == 0;
                return false;
            }
            p_ += len;
            continue;
        }
        ++p_;
    }
}

bool JsonScanner::escape() {
    // The checks of the syntax pass: a known escape, four hex digits, surrogates in pairs.
    const auto hex4 = [&](const char* at, int& value) {
        value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at + k >= end_) {
                starved_ = true;
                return false;
            }
            const int h = hex_value(at[k]);
            if (h < 0)
                return false;
            value = value * 16 + h;
        }
        return true;
    };
    if (end_ - p_ < 2) {
        starved_ = true;
        return false;
    }
    const char e = p_[1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
        p_ += 2;
        return true;
    }
    int cp = 0;
    if (e != 'u' || !hex4(p_ + 2, cp))
        return false;
    p_ += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2) {
            starved_ = true;
            return false;
        }
        int low = 0;
        if (p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 || low > 0xDFFF)
            return false;
        p_ += 6;
    }
    return true;
}

bool JsonScanner::number_token(std::string_view& token) {
    // Called for its effect on the cursor; the character itself is looked at again below.
    peek();
    const char* start = p_;
    // Every step needs a byte: a number never ends a text, which ends with a bracket.
    const auto more = [&] {
        if (p_ == end_) {
            starved_ = true;
            return false;
        }
        return true;
    };
    const auto digits = [&] {
        if (!more() || !is_digit(*p_))
            return false;
        // Digits that run up to the end count as a failure with starved_ set, because the number
        // might go on: `12` at the end could be the start of `123`.
        while (more() && is_digit(*p_))
            ++p_;
        return !starved_;
    };
    if (!more())
        return false;
    if (*p_ == '-')
        ++p_;
    if (!more() || !is_digit(*p_))
        return false;
    if (*p_ == '0') {
        ++p_;
        if (!more() || is_digit(*p_))
            return false;
    } else if (!digits()) {
        return false;
    }
    // The cursor can be read without an end test here: each way to this line has just seen a byte
    // at p_ through more(). The same holds for the exponent test that follows.
    if (*p_ == '.') {
        ++p_;
        if (!digits())
            return false;
    }
    if (*p_ == 'e' || *p_ == 'E') {
        ++p_;
        if (!more())
            return false;
        if (*p_ == '+' || *p_ == '-')
            ++p_;
        if (!digits())
            return false;
    }
    token = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
}

bool JsonScanner::number(JsonNumberValue& out) {
    std::string_view token;
    if (!number_token(token))
        return false;
    bool out_of_range = false;
    if (const auto n = number_from_token(token, out_of_range)) {
        out = *n;
        return true;
    }
    // Neither a value nor out of range means that the token did not parse. A magnitude without a
    // double becomes a signed infinity, as in JsonValue::get_number() with overflow_to_infinity.
    if (!out_of_range)
        return false;
    out = JsonNumberValue{};
    out.kind = JsonNumberValue::Kind::Float;
    out.float_value = token.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
}

// Compares only the word: `nullx` succeeds and leaves the cursor on the `x`, for the next step to
// refuse.
bool JsonScanner::literal(std::string_view word) {
    for (const char c : word) {
        if (p_ == end_) {
            starved_ = true;
            return false;
        }
        if (*p_ != c)
            return false;
        ++p_;
    }
    return true;
}

// Checks the grammar of a value while passing over it and decodes nothing. Each container uses up
// one level, which bounds the recursion: with 1 left `[1]` passes, while in `[[1]]` the inner
// bracket meets 0 and is refused.
bool JsonScanner::skip_value(uint32_t depth_left) {
    const char c = peek();
    switch (c) {
        case '"': {
            std::string_view raw;
            bool escaped = false;
            return raw_string(raw, escaped);
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        case '[':
            if (depth_left == 0)
                return false;
            ++p_;
            // The empty array is settled before the loop, because each round needs a value. That
            // is also how `[1,]` fails: after the comma skip_value() meets the bracket.
            if (consume(']'))
                return true;
            for (;;) {
                if (!skip_value(depth_left - 1))
                    return false;
                if (consume(','))
                    continue;
                return consume(']');
            }
        case '{':
            if (depth_left == 0)
                return false;
            ++p_;
            if (consume('}'))
                return true;
            for (;;) {
                std::string_view key;
                bool escaped = false;
                // A key is checked like any string, and && stops at the first part that is
                // missing.
                if (!raw_string(key, escaped) || !consume(':') || !skip_value(depth_left - 1))
                    return false;
                if (consume(','))
                    continue;
                return consume('}');
            }
        default:
            if (c == '-' || is_digit(c)) {
                std::string_view token;
                return number_token(token);
            }
            return false;
    }
}

JsonResult<uint64_t> json_read_unsigned(JsonValue& value, uint64_t max, std::string_view expected) {
    // The type is tested here although get_number() does it too, so that the message carries the
    // caller's `expected` and not "a number".
    MIRELO_TRY(JsonType t, value.type());
    if (t != JsonType::Number)
        return Err{value.invalid_type(expected)};
    MIRELO_TRY(JsonNumberValue n, value.get_number());
    switch (n.kind) {
        case JsonNumberValue::Kind::Int:
            // With a maximum of 255, 300 gives "invalid value: integer `300`", and so does a
            // negative number with its own text. The sign is tested first, since the cast would
            // turn -1 into a huge number.
            if (n.int_value < 0 || static_cast<uint64_t>(n.int_value) > max) {
                return Err{value.refuse(json_invalid_value(describe_number(n), expected))};
            }
            return static_cast<uint64_t>(n.int_value);
        case JsonNumberValue::Kind::UInt:
            // This kind starts above the signed 64-bit range, so it passes only for a `max` that
            // large.
            if (n.uint_value > max)
                return Err{value.refuse(json_invalid_value(describe_number(n), expected))};
            return n.uint_value;
        case JsonNumberValue::Kind::Float:
            break;
    }
    // A number written as a float is a wrong type even if its value is whole: `3.0` is refused as
    // floating point `3.0`.
    return Err{value.refuse(json_invalid_type(describe_number(n), expected))};
}

}  // namespace mirelo
