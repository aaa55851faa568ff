// Path selection under a path prefix: the path mode as a filter on every path of a row, then
// the search (ALL, ANY k, SHORTEST k PATHS, SHORTEST k GROUPS) per pair of endpoints. Selection
// only drops rows; the survivors keep their input order.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/binding.h"
#include "syntax/pattern.h"

namespace mirelo {

class EngineContext;

// Trail: no edge twice; Simple: no node twice except the last equal to the first; Acyclic: no
// node twice; Walk: every path.
bool path_satisfies_mode(const BindingPath& path, PathMode mode);

BindingRows select_paths(BindingRows rows, const PathPrefix& prefix);

}  // namespace mirelo
