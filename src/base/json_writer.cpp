/*
 * Builds JSON text by direct appends to the caller's string, with one flag in place of a stack of
 * open containers. Keys, values and openers first call separate(), which writes the comma the
 * previous item left owing. Openers and keys then clear the flag, while scalars and closers set
 * it, so nesting needs no saved state.
 */
#include "base/json_writer.h"

#include <fmt/format.h>

namespace mirelo {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t plain_from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Without the cast, a signed char would make bytes from 0x80 up negative, below 0x20, and
        // they would be escaped.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Copies the pending plain run in one go: for `ab"c`, i is 2, so `ab` goes out before the
        // escape and `c` waits for the final append.
        out.append(s.data() + plain_from, i - plain_from);
        plain_from = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + plain_from, s.size() - plain_from);
    out += '"';
}

void JsonWriter::separate() {
    if (need_comma_)
        out_ += ',';
}

void JsonWriter::open(char c) {
    separate();
    out_ += c;
    need_comma_ = false;
    if (++depth_ > max_depth_)
        max_depth_ = depth_;
}

void JsonWriter::begin_object() {
    open('{');
}

void JsonWriter::end_object() {
    out_ += '}';
    // The closed object is itself an item of its parent, even when empty.
    need_comma_ = true;
    --depth_;
}

void JsonWriter::begin_array() {
    open('[');
}

void JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
    --depth_;
}

void JsonWriter::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ':';
    // Keeps the value's own separate() from putting a comma after the colon.
    need_comma_ = false;
}

void JsonWriter::string(std::string_view s) {
    separate();
    append_json_string(out_, s);
    need_comma_ = true;
}

void JsonWriter::unsigned_int(uint64_t v) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    need_comma_ = true;
}

void JsonWriter::signed_int(int64_t v) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    need_comma_ = true;
}

void JsonWriter::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
}

void JsonWriter::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

}  // namespace mirelo
