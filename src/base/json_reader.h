// Reads one JSON text in text order, decoding values only where the caller asks: nothing is
// copied into a tree. The whole text is checked for syntax before decoding starts, but a
// syntax fault is reported only when decoding reaches it, so the error the caller gets is the
// first offending position in text order. Every error carries its line and column.
// Handles (JsonValue, JsonObject, JsonArray) point into their JsonDocument and follow its
// cursor: use them in text order, and do not keep one past a later call on its container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirelo {

struct JsonReadError {
    std::string message;  // the reader's or the caller's text, without the position
    size_t offset = 0;    // byte offset of the offending character (the text length at its end)
    uint32_t line = 0;    // 1-based
    uint32_t column = 0;  // 1-based, counted in characters

    // "{message} at line {line} column {column}"
    std::string to_string() const;
    bool operator==(const JsonReadError&) const = default;
};

template <class T>
using JsonResult = Result<T, JsonReadError>;
using JsonStatus = Status<JsonReadError>;

enum class JsonType : uint8_t { Null, Bool, Number, String, Array, Object };

// A number as written. Int: an integer that fits int64; UInt: a non-negative integer above
// the int64 range that fits uint64; Float: a fraction, an exponent, or any larger integer.
struct JsonNumberValue {
    enum class Kind : uint8_t { Int, UInt, Float };
    Kind kind = Kind::Int;
    int64_t int_value = 0;
    uint64_t uint_value = 0;
    double float_value = 0;
};

// Texts shared by the typed decoders.
inline constexpr std::string_view kJsonExpectedValue = "expected value";
inline constexpr std::string_view kJsonTrailingCharacters = "trailing characters";
inline constexpr std::string_view kJsonRecursionLimit = "recursion limit exceeded";
std::string json_invalid_type(std::string_view found,
                              std::string_view expected);  // "invalid type: {}, expected {}"
std::string json_invalid_value(std::string_view found,
                               std::string_view expected);  // "invalid value: {}, expected {}"
std::string json_invalid_length(size_t length,
                                std::string_view expected);  // "invalid length {}, expected {}"
std::string json_missing_field(std::string_view name);       // "missing field `{}`"
std::string json_duplicate_field(std::string_view name);     // "duplicate field `{}`"
// "unknown variant `{}`, expected one of `A`, `B`" (a single variant: "expected `A`").
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> variants);

namespace json_detail {
struct Impl;
// Room for the parser's cursor objects; the source file checks that they fit.
struct alignas(8) Storage {
    unsigned char bytes[24];
};
}  // namespace json_detail

class JsonObject;
class JsonArray;
struct JsonAccess;

// One JSON value not read yet. Reading it (get_* or describe) consumes it; type() does not.
// A value left unread is skipped when its container moves on.
class JsonValue {
  public:
    JsonResult<JsonType> type();
    // Byte offset of the value's first character.
    size_t offset() const { return offset_; }

    // Each refuses a value of another type with "invalid type: {}, expected {}" ("a map",
    // "a sequence", "a string", "a number", "a boolean", "null").
    JsonResult<JsonObject> get_object();
    JsonResult<JsonArray> get_array();
    // Escapes resolved; the view stays valid as long as the document.
    JsonResult<std::string_view> get_string();
    // A magnitude beyond the double range is refused with "number out of range", unless
    // `overflow_to_infinity`: then it is the infinite Float of its sign.
    JsonResult<JsonNumberValue> get_number(bool overflow_to_infinity = false);
    JsonResult<bool> get_bool();
    JsonStatus get_null();

    // What the value is, for "invalid type" messages: "null", "boolean `true`",
    // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
    JsonResult<std::string> describe();
    // An error positioned at the value's first character.
    JsonReadError error(std::string message) const;
    // An error about the value itself (its type or range), placed by the document's anchor:
    // at the first character, or (JsonAnchor::Last) at a scalar's last character.
    JsonReadError refuse(std::string message) const;
    // "invalid type: {describe()}, expected {expected}", placed as refuse() places it.
    JsonReadError invalid_type(std::string_view expected);

  private:
    friend class JsonDocument;
    friend struct JsonAccess;
    json_detail::Impl* doc_ = nullptr;
    bool root_ = false;
    size_t offset_ = 0;
    json_detail::Storage raw_;
};

struct JsonField {
    std::string_view key;   // escapes resolved; valid as long as the document
    size_t key_offset = 0;  // offset of the key's opening quote
    JsonValue value;
};

struct JsonKey {
    std::string_view text;  // escapes resolved; valid as long as the document
    size_t offset = 0;      // offset of the opening quote
};

class JsonObject {
  public:
    // Reads the next member in text order into `field`; false once the closing brace is read.
    // (An out-parameter: returning the handle by value costs more than the read itself.)
    JsonResult<bool> next(JsonField& field);
    // The same, returning the member (none at the closing brace).
    JsonResult<std::optional<JsonField>> next();
    // As next(field), but a key that is not a string is refused as a value of the wrong type,
    // "invalid type: {what stands there}, expected {key_expected}", where the syntax error
    // would otherwise be reported.
    JsonResult<bool> next(JsonField& field, std::string_view key_expected);
    // The value of the last member named `key`, or none. Rewinds the object, so it may be
    // called in any order, but not mixed with next(); the value is valid until the next call.
    // Each call reads the object's members twice: next() is cheaper for reading them all.
    JsonResult<std::optional<JsonValue>> find(std::string_view key);

    size_t offset() const { return offset_; }
    // requires: next() has returned false (the closing brace has been read)
    size_t end_offset() const { return end_offset_; }
    // Whether the closing brace read stands in for the text's syntax fault: the object does not
    // really end there. requires: as for end_offset()
    bool ended_at_fault() const;
    JsonReadError error(std::string message) const;
    JsonReadError error_at(size_t offset, std::string message) const;
    // An error positioned at the closing brace. requires: as for end_offset()
    JsonReadError error_at_end(std::string message) const;
    // An error about the key whose opening quote is at `key_offset`, placed by the document's
    // anchor (at that quote or the closing one). requires: a key of this object
    JsonReadError key_error(size_t key_offset, std::string message) const;
    // When the text's syntax fault comes right after a complete key of this object (no colon
    // follows it), that key: its member cannot be read, but a caller that judges keys by name
    // can refuse the name, which stands before the fault. None otherwise.
    std::optional<JsonKey> dangling_key() const;
    // An error at the first token after the value that starts at `value_offset`, for an object
    // whose member must be the last one; that token may be a syntax fault, but the end of the
    // text gives the reader's own error. requires: that value is a member of this object that
    // has been read
    JsonReadError error_after(size_t value_offset, std::string message) const;

  private:
    friend class JsonValue;
    JsonResult<bool> next_member(JsonField& field, const std::string_view* want, bool* equal);
    json_detail::Impl* doc_ = nullptr;
    size_t offset_ = 0;
    size_t end_offset_ = 0;
    bool started_ = false;
    bool done_ = false;
    json_detail::Storage object_;
    json_detail::Storage iter_;
};

class JsonArray {
  public:
    // Reads the next element in text order into `element`; false once the closing bracket is
    // read.
    JsonResult<bool> next(JsonValue& element);
    // The same, returning the element (none at the closing bracket).
    JsonResult<std::optional<JsonValue>> next();

    size_t offset() const { return offset_; }
    // requires: next() has returned false
    size_t end_offset() const { return end_offset_; }
    JsonReadError error(std::string message) const;
    JsonReadError error_at_end(std::string message) const;

  private:
    friend class JsonValue;
    json_detail::Impl* doc_ = nullptr;
    size_t offset_ = 0;
    size_t end_offset_ = 0;
    bool started_ = false;
    bool done_ = false;
    json_detail::Storage iter_;
};

// Where an error about a value or a key points: its first character, or the last character
// of a scalar or key (arrays and objects are still named at their opening bracket).
enum class JsonAnchor : uint8_t { First, Last };

// How a text that ends too early is reported. Unexpected: "unexpected end of input", with
// " in an array", " in an object" or " in a string" inside one, placed after the last
// character. EofWhileParsing: "EOF while parsing a value" (also for a number or literal cut
// short), "... a list", "... an object" or "... a string", placed at the last character.
enum class JsonEndStyle : uint8_t { Unexpected, EofWhileParsing };

struct JsonOptions {
    // Deepest nesting of arrays and objects accepted, the outermost counting as 1; a deeper
    // one is refused with "recursion limit exceeded". 0 accepts any depth.
    uint32_t max_depth = 0;
    JsonAnchor anchor = JsonAnchor::First;
    JsonEndStyle end_style = JsonEndStyle::Unexpected;
};

// Bytes the parser reads past the end of a text. A text passed with this much spare capacity
// is parsed in place instead of copied.
inline constexpr size_t kJsonPadding = 64;

// One parsed text. Memory: the text, the parser's index of it and the decoded copies of the
// strings with escapes read so far.
class JsonDocument {
  public:
    // Fails only when the text holds no complete token before its first syntax fault.
    static JsonResult<JsonDocument> parse(std::string text, JsonOptions options = {});
    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    // The whole text as one value. requires: called once
    JsonValue root();
    // Call after decoding: reports the syntax fault of the text, if any (trailing characters
    // after the root value included).
    JsonStatus finish() const;
    // The text's first syntax fault, for callers that refuse malformed text before decoding.
    const std::optional<JsonReadError>& syntax_error() const;

    std::string_view text() const;
    // An error at a byte offset of the text, with its line and column.
    JsonReadError error_at(size_t offset, std::string message) const;

  private:
    explicit JsonDocument(std::unique_ptr<json_detail::Impl> impl);
    std::unique_ptr<json_detail::Impl> impl_;
};

// Reads an unsigned integer of at most `max`. A negative or larger integer is refused with
// "invalid value: integer `{}`, expected {expected}"; any other value, fractions, exponents
// and integers above the 64-bit range included, with "invalid type: {}, expected {expected}".
// Both are placed as JsonValue::refuse() places them.
JsonResult<uint64_t> json_read_unsigned(JsonValue& value, uint64_t max, std::string_view expected);

// The number a token that passed the syntax check stands for, as JsonValue::get_number reads
// it. None when it does not parse, with `out_of_range` set when its magnitude has no double.
std::optional<JsonNumberValue> json_number_from_token(std::string_view token, bool& out_of_range);

// The contents of a string with its escapes resolved. requires: `raw` lies between the quotes
// of a string that passed the syntax check
std::string json_unescape(std::string_view raw);

// A strict reader of JSON text in one forward pass, for bulk decoding where JsonDocument's
// per-call layer costs more than the work: it checks the grammar as it reads and stops at the
// first thing it does not accept, without saying why or where. A caller that meets a stop reads
// the text again with JsonDocument for the positioned message. Text outside strings must be
// ASCII and strings valid UTF-8, so a text read to its end without a stop is UTF-8 throughout.
// The text may end anywhere: needing a byte past its end stops the reader and sets starved(),
// so a caller holding only the front of a longer text can read more and start again from a
// position it kept between tokens. For the same reason a number must be followed by some byte
// (a JSON document that is an array or object never ends in one).
class JsonScanner {
  public:
    JsonScanner() = default;
    JsonScanner(const char* begin, const char* end) : p_(begin), end_(end) {}

    const char* pos() const { return p_; }
    bool starved() const { return starved_; }

    // Skips whitespace; then the next byte, or 0 at the end of the text (starved).
    // (Called a few times per token: worth inlining everywhere.)
    [[gnu::always_inline]] char peek() {
        while (p_ != end_ && is_space(*p_))
            ++p_;
        if (p_ == end_) {
            starved_ = true;
            return 0;
        }
        return *p_;
    }
    // Skips whitespace, then `c` if it comes next. requires: c != 0
    [[gnu::always_inline]] bool consume(char c) {
        if (peek() != c)
            return false;
        ++p_;
        return true;
    }
    // Skips whitespace; whether the text ends there.
    bool at_end() {
        while (p_ != end_ && is_space(*p_))
            ++p_;
        return p_ == end_;
    }

    // A string: its contents with escapes resolved, a view of the text when it holds none and
    // of `scratch` otherwise.
    bool string(std::string_view& out, std::string& scratch) {
        bool escaped = false;
        if (!raw_string(out, escaped))
            return false;
        if (escaped) {
            scratch = json_unescape(out);
            out = scratch;
        }
        return true;
    }
    // A string with no escapes and the colon after it: an object key a caller compares as
    // written (one with escapes stops the reader).
    bool plain_key(std::string_view& out) {
        bool escaped = false;
        return raw_string(out, escaped) && !escaped && consume(':');
    }
    // Whether the key `"name"` and its colon come next (skipped when they do); leaves the
    // cursor where it was otherwise. requires: `name` needs no escapes
    template <size_t N>
    bool key_is(const char (&name)[N]) {
        constexpr size_t n = N - 1;
        if (peek() != '"' || static_cast<size_t>(end_ - p_) < n + 2 || p_[n + 1] != '"' ||
            std::memcmp(p_ + 1, name, n) != 0)
            return false;
        const char* at = p_;
        p_ += n + 2;
        if (consume(':'))
            return true;
        p_ = at;
        return false;
    }
    // A number, a magnitude beyond the double range as the infinite Float of its sign.
    bool number(JsonNumberValue& out);
    // Any value, arrays and objects in it nested at most `depth_left` deep.
    bool skip_value(uint32_t depth_left);
    // The literal `word` ("true", "false", "null") right at the cursor.
    bool literal(std::string_view word);

  private:
    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    bool raw_string(std::string_view& raw, bool& escaped);
    bool escape();
    bool number_token(std::string_view& token);

    const char* p_ = nullptr;
    const char* end_ = nullptr;
    bool starved_ = false;
};

// One field of a record read from an object.
struct JsonFieldSpec {
    std::string_view name;
    bool required = true;
};

// Reads an object as a record: each member whose name is in `fields` goes to
// decode(index, value) -> JsonStatus; other members are skipped; a name seen twice is refused
// with "duplicate field `{}`" at its key (JsonObject::key_error); after the closing brace the first
// required field not seen, in declared order, is refused with "missing field `{}`" at that brace.
// Returns which fields were seen.
template <class Decode>
JsonResult<std::vector<bool>> json_decode_fields(JsonObject& object,
                                                 std::span<const JsonFieldSpec> fields,
                                                 Decode&& decode) {
    std::vector<bool> seen(fields.size(), false);
    JsonField member;
    for (;;) {
        MIRELO_TRY(bool more, object.next(member));
        if (!more)
            break;
        size_t index = 0;
        while (index < fields.size() && fields[index].name != member.key)
            ++index;
        if (index == fields.size())
            continue;
        if (seen[index])
            return Err{
                object.key_error(member.key_offset, json_duplicate_field(fields[index].name))};
        seen[index] = true;
        MIRELO_TRY_STATUS(decode(index, member.value));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i])
            return Err{object.error_at_end(json_missing_field(fields[i].name))};
    }
    return seen;
}

// Reads an array of `min_len` to `max_len` elements, each through decode(index, value) ->
// JsonStatus. A shorter array is refused with "invalid length {}, expected {expected}" at its
// closing bracket, a longer one with "trailing characters" at the first extra element.
// Returns the number of elements.
template <class Decode>
JsonResult<size_t> json_decode_elements(JsonArray& array, size_t min_len, size_t max_len,
                                        std::string_view expected, Decode&& decode) {
    size_t count = 0;
    JsonValue element;
    for (;;) {
        MIRELO_TRY(bool more, array.next(element));
        if (!more)
            break;
        if (count == max_len)
            return Err{element.error(std::string(kJsonTrailingCharacters))};
        MIRELO_TRY_STATUS(decode(count, element));
        ++count;
    }
    if (count < min_len)
        return Err{array.error_at_end(json_invalid_length(count, expected))};
    return count;
}

// Reads an array of any length, each element through read(value) -> JsonResult<T>, in text
// order.
template <class T, class Read>
JsonResult<std::vector<T>> json_decode_list(JsonValue& value, Read&& read) {
    MIRELO_TRY(JsonArray array, value.get_array());
    std::vector<T> out;
    JsonValue element;
    for (;;) {
        MIRELO_TRY(bool more, array.next(element));
        if (!more)
            return out;
        MIRELO_TRY(T item, read(element));
        out.push_back(std::move(item));
    }
}

}  // namespace mirelo
