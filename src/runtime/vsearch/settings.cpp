/*
 * Reads the vector-search settings from environment variables and formats the statistics of a
 * NEAREST run as trace text. from_env starts from the defaults and replaces a setting when its
 * variable is present and parses, so a misspelt value leaves the default in force without an
 * error. The parsers return none for text they do not know and leave that choice to the caller.
 */
#include "runtime/vsearch/settings.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <fmt/format.h>

#include "base/env.h"

namespace mirelo {

namespace {

// Touches A to Z only and so does not depend on the locale; other bytes pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (const std::string_view w : words)
        if (word == w)
            return true;
    return false;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// Case is ignored, but the text must match a word in full: "Pre-Filter" gives Pre, while " pre"
// with its blank gives none.
std::optional<VecStrategy> parse_vec_strategy(std::string_view text) {
    const std::string t = ascii_lower(text);
    if (is_one_of(t, {"post", "postfilter", "post-filter"}))
        return VecStrategy::Post;
    if (is_one_of(t, {"pre", "prefilter", "pre-filter"}))
        return VecStrategy::Pre;
    if (is_one_of(t, {"ltj", "inltj", "in-ltj", "interleave"}))
        return VecStrategy::Interleave;
    if (is_one_of(t, {"memo", "memoprefix", "memo-prefix"}))
        return VecStrategy::Memo;
    return std::nullopt;
}

std::optional<VecSource> parse_vec_source(std::string_view text) {
    const std::string t = ascii_lower(text);
    if (is_one_of(t, {"hnsw", "index"}))
        return VecSource::Hnsw;
    if (is_one_of(t, {"local", "localsort"}))
        return VecSource::LocalSort;
    if (is_one_of(t, {"brute", "global", "globalsort"}))
        return VecSource::GlobalSort;
    return std::nullopt;
}

// Accepts an optional sign, then inf, infinity, nan or a decimal number with an optional exponent.
// Digits may stand on either side of the point, so "1." and ".5" pass and "." does not. The check
// comes first because strtof alone would also take leading blanks, hexadecimal and a valid prefix
// of a longer text.
std::optional<float> parse_f32_text(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    const std::string word = ascii_lower(text.substr(i));
    if (!is_one_of(word, {"inf", "infinity", "nan"})) {
        // Counts digits before and after the point together. For "-1.5e3" it reaches 2, the
        // exponent has 1 digit, and i ends at 6, the size of the text.
        size_t digits = 0;
        while (i < text.size() && is_digit(text[i]))
            ++i, ++digits;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && is_digit(text[i]))
                ++i, ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-'))
                ++i;
            size_t exponent_digits = 0;
            while (i < text.size() && is_digit(text[i]))
                ++i, ++exponent_digits;
            if (exponent_digits == 0)
                return std::nullopt;
        }
        // Anything left over, as the x in "1.5x", refuses the whole text.
        if (i != text.size())
            return std::nullopt;
    }
    // The grammar is checked; strtof rounds correctly and gives infinities past the range.
    const std::string copy(text);
    return std::strtof(copy.c_str(), nullptr);
}

VsearchConfig VsearchConfig::from_env() {
    VsearchConfig c;
    if (const auto v = env_value("MIRELO_VEC_STRATEGY"))
        if (const auto s = parse_vec_strategy(*v))
            c.strategy = *s;
    if (const auto v = env_value("MIRELO_VEC_SOURCE"))
        if (const auto s = parse_vec_source(*v))
            c.source = *s;
    if (const auto v = env_value("MIRELO_VEC_LEVEL")) {
        const std::string_view t = trim_ascii_whitespace(*v);
        const std::string lower = ascii_lower(t);
        // "free" and "auto" clear the level, leaving it unset, while a decimal number fixes it.
        // Other text changes nothing.
        if (lower == "free" || lower == "auto") {
            c.level = std::nullopt;
        } else if (const auto n = parse_unsigned_decimal(t)) {
            c.level = *n;
        }
    }
    if (const auto v = env_value("MIRELO_VEC_TAU_EPS"))
        if (const auto f = parse_f32_text(*v))
            c.tau_eps = *f;
    // The switch is worded as a disabling one, so setting it turns the cuts off.
    if (env_flag("MIRELO_DISABLE_MEMO_CUTS"))
        c.memo_cuts = false;
    if (env_flag("MIRELO_DEBUG_VEC"))
        c.debug = true;
    return c;
}

// One line of counters, followed by a second line with the reason when there was a fallback.
std::string VsearchStats::trace_text() const {
    return fmt::format(
        "vsearch arm={} accepted={} nn_pops={} nn_expanded={} pattern_runs={} ltj_visits={} "
        "candidates={} "
        "resumes={} replays={} extends={} buffered={} evicted={} anchor_groups={}{}\n",
        arm, accepted, nn_pops, nn_expanded, pattern_runs, ltj_visits, candidates, resumes, replays,
        extends, buffered, evicted, anchor_groups,
        fallback ? "\n fallback=" + *fallback : std::string());
}

// A failed write to stderr is ignored on purpose, as tracing must not affect the query.
void VsearchStats::trace() const {
    (void)std::fputs(trace_text().c_str(), stderr);
}

}  // namespace mirelo
