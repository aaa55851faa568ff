// Entry points of the leapfrog triejoin for the pattern interpreter. A pattern the join can
// evaluate whole comes back as rows; anything else comes back as "not handled", which always
// sends the caller to its own evaluation, so declining is never an error.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/binding.h"
#include "syntax/pattern.h"

namespace mirelo {

class EngineContext;

// How a join run binds its variables.
enum class LtjMode : uint8_t { Plain };

struct LtjRequest {
    uint64_t limit = 0;        // 0: no limit
    bool with_anydir = false;  // may use the any-direction index
    LtjMode mode = LtjMode::Plain;
};

// The rows of `pattern` (a Concat or Join tree, read only), or none when the join declines it.
std::optional<BindingRows> ltj_run_pattern(EngineContext& ctx, const PathPattern& pattern,
                                           const LtjRequest& request);
// The same for a pattern holding an any-direction edge, over the any-direction index.
std::optional<BindingRows> ltj_try_anydir(EngineContext& ctx, const PathPattern& pattern,
                                          uint64_t limit);

// Whether the pattern holds an `EdgeAnyDirection` anywhere.
bool pattern_has_any_direction_edge(const PathPattern& pattern);
// MIRELO_DISABLE_ANYDIR_LTJ is set (any value, the empty one included).
bool anydir_ltj_disabled();

}  // namespace mirelo
