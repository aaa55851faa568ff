/*
 * Validates UTF-8 and encodes single code points. One function judges the sequence at a given
 * index and reports failures by position and length; the whole-string check calls it only where it
 * meets a non-ASCII byte and stops at the first failure. The yes/no check and the I/O-error check
 * both build on that whole-string check.
 */
#include "base/utf8.h"

#include <cstring>

#include <fmt/format.h>

namespace mirelo {

std::string Utf8Error::message() const {
    if (error_len == 0)
        return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

size_t utf8_sequence_at(std::string_view bytes, size_t i, Utf8Error& error) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
    const uint8_t lead = b(i);
    if (lead < 0x80)
        return 1;
    size_t len = 0;
    // Range of the second byte; the third and fourth are always 80..BF. The narrowed ranges
    // after E0, ED, F0 and F4 exclude overlong forms, surrogates and code points past U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0)
            lo = 0xA0;
        if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0)
            lo = 0x90;
        if (lead == 0xF4)
            hi = 0x8F;
    } else {
        // The lead is a stray continuation byte, C0, C1 or above F4, none of which can start a
        // sequence.
        error = {i, 1};
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        // The end is tested before the byte is read. E2 82 at the end of the input reports length
        // 0, as a third byte could still complete it.
        if (i + k >= bytes.size()) {
            error = {i, 0};
            return 0;
        }
        const uint8_t c = b(i + k);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            // k counts the lead and the continuation bytes that fitted: E2 41 reports 1 and E2 82
            // 41 reports 2.
            error = {i, static_cast<uint8_t>(k)};
            return 0;
        }
    }
    return len;
}

Status<Utf8Error> check_utf8(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        // Most text is ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // Tests the top bit of all eight bytes at once, so the byte order of the machine does
            // not matter.
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        // Reached when the next eight bytes hold a non-ASCII byte or fewer than eight remain;
        // ASCII bytes before that point are passed singly.
        if (static_cast<uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Utf8Error error;
        const size_t len = utf8_sequence_at(bytes, i, error);
        if (len == 0)
            return Err{error};
        i += len;
    }
    return {};
}

bool is_utf8(std::string_view bytes) {
    return check_utf8(bytes).ok();
}

Status<IoError> validate_utf8(std::string_view bytes) {
    auto r = check_utf8(bytes);
    if (!r.ok())
        return Err{IoError::invalid_data(r.error().message())};
    return {};
}

// Each continuation byte carries six bits, lowest last: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace mirelo
