// A pull reader over the stored JSON documents (catalog, index definitions) that lets typed
// decoders read field by field in text order and stop at the first offending character; string
// escapes come from the shared JSON writer. Nesting is bounded so a hostile file cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_writer.h"  // append_json_string
#include "base/result.h"

namespace mirelo {

// Deepest nesting of arrays and objects the catalog reader and writer accept (the outermost
// level counts as 1). The writer refuses deeper documents, so all it writes reads back.
inline constexpr size_t kMaxJsonNesting = 1024;

struct JsonError {
    std::string message;
    size_t offset = 0;      // byte of the offending character
    bool at_end = false;    // the text ended where something was expected
};

// A number as written: a non-negative integer, a negative integer, or anything else.
using JsonNumber = std::variant<uint64_t, int64_t, double>;

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text, size_t max_depth = kMaxJsonNesting)
        : text_(text), max_depth_(max_depth) {}

    // Skips whitespace; the next byte, or -1 at the end.
    int peek();
    size_t offset() const { return pos_; }

    JsonError error(std::string message) const { return {std::move(message), pos_, false}; }
    JsonError error_at(size_t offset, std::string message) const { return {std::move(message), offset, false}; }
    JsonError eof(std::string_view what) const;  // "EOF while parsing {what}"
    // "message at line {} column {}".
    std::string describe(const JsonError& e) const;

    Result<std::string, JsonError> read_string();
    Result<JsonNumber, JsonError> read_number();
    // Reads "null", "true" or "false".
    Result<int, JsonError> read_literal();  // 0 null, 1 true, 2 false
    Status<JsonError> skip_value();

    // Consumes `{` or `[` and counts a nesting level ("recursion limit exceeded" past the limit).
    Status<JsonError> enter();
    void leave() { --depth_; }
    // Consumes `c` after whitespace or fails with `message` (or at the end with EOF in `what`).
    Status<JsonError> expect(char c, std::string_view message, std::string_view what);

    // The "invalid type: {found}, expected {expected}" error for the value at the cursor. A
    // scalar is consumed to be described; a map or sequence is named where it opens.
    JsonError invalid_type(std::string_view expected);

    // After the document: only whitespace may follow ("trailing characters").
    Status<JsonError> finish();

    // Members of an object: call after enter() on `{`. next_member gives false at the closing
    // brace (consumed; its offset is kept for "missing field"), else reads the key and colon.
    Result<bool, JsonError> next_member(bool first, std::string& key);
    size_t close_offset() const { return close_offset_; }
    // The closing quote of the key next_member read last.
    size_t key_end() const { return key_end_; }
    // Elements of an array: after enter() on `[`; false at the closing bracket (not consumed).
    Result<bool, JsonError> next_element(bool first);
    // Consumes the closing bracket of a positional array that needs no more elements; a further
    // element is "trailing characters" ("trailing comma" when only `]` follows the comma).
    Status<JsonError> end_array();

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    size_t max_depth_;
    size_t close_offset_ = 0;
    size_t key_end_ = 0;
};

// A text field: a JSON string, else "invalid type: {}, expected a string".
Result<std::string, JsonError> json_read_text(JsonCursor& c);
// An integer from 0 to `max`; `name` ("u8", "u32", "u64") is the expectation in refusals.
Result<uint64_t, JsonError> json_read_unsigned(JsonCursor& c, uint64_t max, std::string_view name);

}  // namespace mirelo
