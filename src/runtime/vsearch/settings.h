// Vector-search settings of one statement and the record of its last NEAREST evaluation.
// Placeholder until vector search lands: the engine context only builds and stores these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirelo {

struct VsearchConfig {
    // The settings from the environment; the defaults until vector search reads its switches.
    static VsearchConfig from_env() { return VsearchConfig{}; }
};

struct VsearchStats {
    std::optional<std::string> fallback;
    std::string arm;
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
};

}  // namespace mirelo
