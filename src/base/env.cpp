/*
 * Reads environment variables and parses short texts such as their values. The flag and equality
 * tests both go through env_value, so one rule decides what counts as present.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace mirelo {

std::optional<std::string> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr)
        return std::nullopt;
    std::string value(raw);
    if (!is_utf8(value))
        return std::nullopt;
    return value;
}

bool env_flag(const char* name) {
    return env_value(name).has_value();
}

bool env_equals(const char* name, std::string_view value) {
    const auto v = env_value(name);
    return v && *v == value;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!text.empty() && ws(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && ws(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap. With value
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX and is accepted; digit 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace mirelo
