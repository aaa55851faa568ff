// Vector-search settings from the environment, and the statistics trace line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/vsearch/settings.h"

#include "env_guard.h"

namespace mirelo {
namespace {

// Sets no variables itself, so it relies on the surrounding environment leaving them unset.
TEST(VsearchSettings, DefaultsWithoutVariables) {
    const VsearchConfig c = VsearchConfig::from_env();
    EXPECT_EQ(c.level, std::nullopt);
    EXPECT_EQ(c.tau_eps, 0.0f);
    EXPECT_TRUE(c.memo_cuts);
    EXPECT_FALSE(c.debug);
    EXPECT_EQ(c.source, VecSource::Hnsw);
    EXPECT_EQ(c.strategy, VecStrategy::Post);
}

// Words match whole and without regard to case, with several spellings per value. Nothing is
// trimmed: " pre" and "pre " are both rejected, unlike the level, which tolerates surrounding
// blanks.
TEST(VsearchSettings, StrategyAndSourceWords) {
    const std::vector<std::pair<const char*, std::optional<VecStrategy>>> strategies = {
        {"post", VecStrategy::Post},
        {"Post-Filter", VecStrategy::Post},
        {"postfilter", VecStrategy::Post},
        {"PRE-FILTER", VecStrategy::Pre},
        {"prefilter", VecStrategy::Pre},
        {"pre", VecStrategy::Pre},
        {"ltj", VecStrategy::Interleave},
        {"In-LTJ", VecStrategy::Interleave},
        {"inltj", VecStrategy::Interleave},
        {"interleave", VecStrategy::Interleave},
        {"memo", VecStrategy::Memo},
        {"MemoPrefix", VecStrategy::Memo},
        {"memo-prefix", VecStrategy::Memo},
        {" pre", std::nullopt},
        {"pre ", std::nullopt},
        {"", std::nullopt},
        {"prefilters", std::nullopt},
    };
    for (const auto& [text, want] : strategies)
        EXPECT_EQ(parse_vec_strategy(text), want) << text;
    const std::vector<std::pair<const char*, std::optional<VecSource>>> sources = {
        {"hnsw", VecSource::Hnsw},
        {"INDEX", VecSource::Hnsw},
        {"local", VecSource::LocalSort},
        {"LocalSort", VecSource::LocalSort},
        {"brute", VecSource::GlobalSort},
        {"global", VecSource::GlobalSort},
        {"globalsort", VecSource::GlobalSort},
        {"global sort", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : sources)
        EXPECT_EQ(parse_vec_source(text), want) << text;

    // Two layers are checked: the parsers above report a bad word as nullopt, while from_env turns
    // it into the default.
    EnvGuard s("MIRELO_VEC_STRATEGY", "PRE-FILTER");
    EnvGuard src("MIRELO_VEC_SOURCE", "brute");
    EXPECT_EQ(VsearchConfig::from_env().strategy, VecStrategy::Pre);
    EXPECT_EQ(VsearchConfig::from_env().source, VecSource::GlobalSort);
    // The variable held a valid Pre just before, so getting Post shows that the bad word leads to
    // the default, and that from_env reads the environment afresh on each call.
    EnvGuard blank("MIRELO_VEC_STRATEGY", " pre");
    EXPECT_EQ(VsearchConfig::from_env().strategy, VecStrategy::Post);
}

// Blanks around the number and a leading plus are accepted; a minus sign, a fraction or a bare
// sign is not. The largest uint64_t still parses, and one more gives nullopt instead of wrapping
// to 0. The words AUTO and free end up the same as an unset variable, whereas "0" is a real level.
TEST(VsearchSettings, LevelIsTrimmedAndStrict) {
    const std::vector<std::pair<const char*, std::optional<uint64_t>>> cases = {
        {" 3\t", 3},
        {"+3", 3},
        {"-3", std::nullopt},
        {"3.0", std::nullopt},
        {"AUTO", std::nullopt},
        {" free ", std::nullopt},
        {"+", std::nullopt},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"0", 0},
    };
    for (const auto& [text, want] : cases) {
        EnvGuard g("MIRELO_VEC_LEVEL", text);
        EXPECT_EQ(VsearchConfig::from_env().level, want) << text;
    }
}

// No trimming here, so a single blank on either side rejects the text. A value too large for a
// float, such as 1e99, becomes infinity and is not an error. Hex notation, a decimal comma and an
// exponent without digits are refused.
TEST(VsearchSettings, TauEpsIsAFloatAsWritten) {
    const std::vector<std::pair<const char*, std::optional<float>>> texts = {
        {"0.25", 0.25f},
        {"1e-2", 0.01f},
        {"+2", 2.0f},
        {"-.5", -0.5f},
        {"5.", 5.0f},
        {"1E3", 1000.0f},
        {"1e99", INFINITY},
        {"-inf", -INFINITY},
        {"Infinity", INFINITY},
        {" 0.25", std::nullopt},
        {"0.25 ", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& [text, want] : texts)
        EXPECT_EQ(parse_f32_text(text), want) << text;
    // NaN compares unequal to itself, so it cannot sit in the table above and needs its own check.
    EXPECT_TRUE(std::isnan(*parse_f32_text("NaN")));
    {
        EnvGuard g("MIRELO_VEC_TAU_EPS", "0.25");
        EXPECT_EQ(VsearchConfig::from_env().tau_eps, 0.25f);
    }
    // The rejected text falls back to 0, the same value as with no variable set. The earlier guard
    // sits in its own block so that its scope ends before this one begins.
    EnvGuard g("MIRELO_VEC_TAU_EPS", " 0.25");
    EXPECT_EQ(VsearchConfig::from_env().tau_eps, 0.0f);
}

// Presence alone flips these switches, so an empty string is enough. The first variable is worded
// as a disable, which is why setting it makes memo_cuts false.
TEST(VsearchSettings, SwitchesCountWhenPresentEvenEmpty) {
    EnvGuard cuts("MIRELO_DISABLE_MEMO_CUTS", "");
    EnvGuard debug("MIRELO_DEBUG_VEC", "");
    const VsearchConfig c = VsearchConfig::from_env();
    EXPECT_FALSE(c.memo_cuts);
    EXPECT_TRUE(c.debug);
    // Same variable as cuts, now with a byte that cannot occur in UTF-8. It is treated as unset,
    // so memo_cuts returns to true, while c keeps the values read earlier.
    EnvGuard bad("MIRELO_DISABLE_MEMO_CUTS", "\xff");  // not UTF-8: absent
    EXPECT_TRUE(VsearchConfig::from_env().memo_cuts);
}

// Pins the exact text, including field order and the final newline, so adding or renaming a
// counter means updating both strings.
TEST(VsearchSettings, TraceLine) {
    VsearchStats s;
    EXPECT_EQ(s.trace_text(),
              "vsearch arm=none accepted=0 nn_pops=0 nn_expanded=0 pattern_runs=0 ltj_visits=0 "
              "candidates=0 "
              "resumes=0 replays=0 extends=0 buffered=0 evicted=0 anchor_groups=0\n");
    // Each counter gets a different number, so two swapped fields would show up in the text.
    s.arm = "post+hnsw";
    s.accepted = 1, s.nn_pops = 2, s.nn_expanded = 3, s.pattern_runs = 4, s.ltj_visits = 5,
    s.candidates = 6;
    s.resumes = 7, s.replays = 8, s.extends = 9, s.buffered = 10, s.evicted = 11,
    s.anchor_groups = 12;
    // A fallback reason adds a second line that starts with a space; with none set, as in the
    // first check, that line is absent.
    s.fallback = "no vector store";
    EXPECT_EQ(s.trace_text(),
              "vsearch arm=post+hnsw accepted=1 nn_pops=2 nn_expanded=3 pattern_runs=4 "
              "ltj_visits=5 candidates=6 "
              "resumes=7 replays=8 extends=9 buffered=10 evicted=11 anchor_groups=12\n fallback=no "
              "vector store\n");
    ::testing::internal::CaptureStderr();
    // trace must send exactly what trace_text returns to stderr, with no extra prefix or newline.
    s.trace();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), s.trace_text());
}

}  // namespace
}  // namespace mirelo
