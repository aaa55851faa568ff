// UTF-8 validation for text read from files and documents. The messages are the ones users
// see for damaged stored strings; a failure names the first byte of the offending sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirelo {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
    size_t valid_up_to = 0;  // length of the valid prefix
    // Length of the invalid sequence (1 to 3: the lead byte and the continuation bytes that
    // still fit it), or 0 when the input ends inside a sequence that was valid so far.
    uint8_t error_len = 0;

    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string message() const;
    bool operator==(const Utf8Error&) const = default;
};

// Length of the UTF-8 sequence starting at bytes[i] when it is complete and valid; otherwise
// 0 and `error` describes it (valid_up_to = i).
// requires: i < bytes.size()
size_t utf8_sequence_at(std::string_view bytes, size_t i, Utf8Error& error);

// Checks the whole string.
Status<Utf8Error> check_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point. requires: c <= 0x10FFFF
void append_utf8(std::string& out, char32_t c);

// check_utf8 as an I/O error of kind InvalidData carrying the message.
Status<IoError> validate_utf8(std::string_view bytes);

}  // namespace mirelo
