// Compact JSON writer: appends to one byte buffer in the order the caller emits, with no
// whitespace, so stored documents have exact, reproducible bytes. It checks nothing: the
// caller emits a well-formed sequence (a key before every object member's value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirelo {

// Appends `s` as a JSON string: quotation mark and reverse solidus escaped with a reverse
// solidus, \b \t \n \f \r as two-character escapes, other bytes below 0x20 as \u00XX
// (lowercase hex), every other byte (DEL and non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The name of the next object member; its value follows.
    void key(std::string_view name);

    void string(std::string_view s);
    void unsigned_int(uint64_t v);
    void signed_int(int64_t v);
    void boolean(bool b);
    void null();

    // The deepest nesting of objects and arrays written so far (0 for a scalar alone).
    std::size_t max_depth() const { return max_depth_; }

  private:
    void separate();
    void open(char c);
    std::string& out_;
    bool need_comma_ = false;
    std::size_t depth_ = 0;
    std::size_t max_depth_ = 0;
};

}  // namespace mirelo
