// Vector-search settings of one statement, read from the environment when its context is
// built, and the record of what one NEAREST evaluation did. Bad values of the variables are
// ignored and the defaults apply; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {

// How the NEAREST ranking is combined with the pattern.
enum class VecStrategy : uint8_t { Post = 0, Pre = 1, Interleave = 2, Memo = 3 };
// Where candidates come from; Hnsw falls back to GlobalSort for an attribute without a graph.
enum class VecSource : uint8_t { Hnsw = 0, LocalSort = 1, GlobalSort = 2 };

// ASCII case-insensitive, untrimmed: "post", "postfilter", "post-filter"; "pre", "prefilter",
// "pre-filter"; "ltj", "inltj", "in-ltj", "interleave"; "memo", "memoprefix", "memo-prefix".
std::optional<VecStrategy> parse_vec_strategy(std::string_view text);
// ASCII case-insensitive, untrimmed: "hnsw", "index"; "local", "localsort"; "brute", "global",
// "globalsort".
std::optional<VecSource> parse_vec_source(std::string_view text);

struct VsearchConfig {
    std::optional<uint64_t> level;  // none: the join chooses the NEAREST variable's level
    float tau_eps = 0.0f;
    bool memo_cuts = true;
    bool debug = false;
    VecSource source = VecSource::Hnsw;
    VecStrategy strategy = VecStrategy::Post;

    // The defaults, overridden by MIRELO_VEC_STRATEGY, MIRELO_VEC_SOURCE, MIRELO_VEC_LEVEL,
    // MIRELO_VEC_TAU_EPS, MIRELO_DISABLE_MEMO_CUTS and MIRELO_DEBUG_VEC.
    static VsearchConfig from_env();
};

struct VsearchStats {
    std::optional<std::string>
        fallback;  // why the evaluation did not run as asked, or gave nothing
    std::string arm = "none";
    uint64_t nn_pops = 0;
    uint64_t nn_expanded = 0;
    uint64_t replays = 0;
    uint64_t extends = 0;
    uint64_t ltj_visits = 0;
    uint64_t candidates = 0;
    uint64_t pattern_runs = 0;
    uint64_t anchor_groups = 0;
    uint64_t resumes = 0;
    uint64_t buffered = 0;
    uint64_t evicted = 0;
    uint64_t accepted = 0;

    // The "vsearch arm=..." line, with the fallback on a second line when there is one.
    std::string trace_text() const;
    // Writes trace_text to standard error; a failed write is ignored.
    void trace() const;
};

// A decimal float as written (no trimming): optional sign, digits with an optional fraction and
// exponent, or the words inf, infinity and nan in any letter case. Beyond the f32 range gives
// an infinity.
std::optional<float> parse_f32_text(std::string_view text);

}  // namespace mirelo
