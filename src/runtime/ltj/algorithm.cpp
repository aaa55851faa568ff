// The join does not take any pattern yet: every request is declined, so the interpreter answers.
#include "runtime/ltj/algorithm.h"

#include <vector>

#include "base/env.h"
#include "elaborate/pattern_rewrite.h"

namespace mirelo {

std::optional<BindingRows> ltj_run_pattern(EngineContext&, const PathPattern&, const LtjRequest&) {
    return std::nullopt;
}

std::optional<BindingRows> ltj_try_anydir(EngineContext&, const PathPattern&, uint64_t) {
    return std::nullopt;
}

bool pattern_has_any_direction_edge(const PathPattern& pattern) {
    std::vector<const PathPattern*> stack{&pattern};
    while (!stack.empty()) {
        const PathPattern* p = stack.back();
        stack.pop_back();
        if (p->is<PathPattern::EdgeAnyDirection>())
            return true;
        for_each_subpattern(*p, [&](const PathPattern& child) { stack.push_back(&child); });
    }
    return false;
}

bool anydir_ltj_disabled() {
    return env_flag("MIRELO_DISABLE_ANYDIR_LTJ");
}

}  // namespace mirelo
