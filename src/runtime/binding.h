// Binding rows: what every pattern operator produces, one row per match, holding the matched
// paths and the bindings of the pattern's variables. A row is built, copied and extended
// millions of times per query, so an env is two small flat lists searched linearly (rows bind a
// handful of names); the order of entries is not part of any contract. Plain values, one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/siphash.h"
#include "model/element_binding.h"
#include "model/value.h"

namespace mirelo {

// A sorted set of variable names, as the syntax tree's variable queries give them.
using NameSet = std::set<std::string>;

class BindingEnv {
  public:
    struct ElementEntry {
        std::string name;
        ElementBinding binding;
    };
    struct ValueEntry {
        std::string name;
        Value value;
    };

    BindingEnv() = default;
    // The one binding under `name`; without a name (an anonymous element) the env is empty.
    static BindingEnv single(const std::optional<std::string>& name, ElementBinding binding);
    static BindingEnv single(std::string_view name, ElementBinding binding);
    static BindingEnv single(const char* name, ElementBinding binding) {
        return single(std::string_view(name), std::move(binding));
    }

    const ElementBinding* element(std::string_view name) const;
    ElementBinding* element(std::string_view name);
    const Value* value(std::string_view name) const;

    // Inserts, replacing any earlier binding of the name.
    void bind_element(std::string_view name, ElementBinding binding);
    void bind_value(std::string_view name, Value value);
    // Binds every name of the set that has no element binding; bound names are left alone.
    void bind_missing_as_null(const NameSet& names);
    void bind_missing_as_empty_group(const NameSet& names);

    // A copy of a with every binding of b inserted: b wins on a common name.
    static BindingEnv merged(const BindingEnv& a, const BindingEnv& b);
    // The env of two consecutive laps: first's element bindings, where both bind a name to a
    // Group the two lists concatenated; names only second binds and all value bindings dropped.
    static BindingEnv merge(const BindingEnv& first, const BindingEnv& second);
    // The join test: every name both bind, as element or as value, agrees (elements by
    // `ElementBinding::ne`, values by `Value::eq`).
    static bool compatible(const BindingEnv& a, const BindingEnv& b);

    // Every name bound, element and value names together.
    NameSet bound_names() const;
    // Every element binding b becomes Group[b]; value bindings stay.
    void wrap_groups();

    const std::vector<ElementEntry>& elements() const { return elements_; }
    const std::vector<ValueEntry>& values() const { return values_; }
    bool empty() const { return elements_.empty() && values_.empty(); }
    void reserve(size_t elements) { elements_.reserve(elements); }

  private:
    std::vector<ElementEntry> elements_;  // names unique
    std::vector<ValueEntry> values_;      // names unique
};

struct BindingRow {
    std::vector<BindingPath> paths;  // one per matched path pattern; operators extend the last
    BindingEnv env;

    BindingRow() = default;
    BindingRow(BindingPath path, BindingEnv env);

    // The row's paths with another env.
    BindingRow with_env(BindingEnv env) const;
    // The paths with the last one extended by `segment` (its junction node not repeated), and
    // `env`; a row without paths keeps none.
    BindingRow extend_last_path(const BindingPath& segment, BindingEnv env) const;
    // The row of two consecutive laps: last paths concatenated, envs merged.
    // requires: right has a path when left has one (an internal fault otherwise)
    static BindingRow concat(const BindingRow& left, const BindingRow& right);
    // Left's paths then right's, with `env` (rows of two MATCH clauses).
    static BindingRow join(const BindingRow& left, const BindingRow& right, BindingEnv env);

    // requires: !paths.empty() (an internal fault otherwise)
    const BindingPath& last_path() const;
    // Whether the last path starts with a node of the set.
    // requires: !paths.empty() (an internal fault otherwise)
    template <class Set>
    bool starts_in(const Set& nodes) const {
        const BindingPath& p = last_path();
        if (p.empty())
            return false;
        const auto* n = p.front().get_if<ElementBinding::Node>();
        return n && nodes.contains(n->id);
    }
};

using BindingRows = std::vector<BindingRow>;

// The rows of one lap of a quantified pattern: every env through `wrap_groups`.
BindingRows lap_rows(const BindingRows& rows);
// Moves every row of b to the end of a.
void rows_append(BindingRows& a, BindingRows&& b);

// Hash-table support for key tuples of element bindings (subquery memo keys).
using BindingKey = std::vector<ElementBinding>;
struct BindingKeyHash {
    using is_avalanching = void;
    SipKey key = fresh_sip_key();
    size_t operator()(const BindingKey& k) const;
};
struct BindingKeyEqual {
    bool operator()(const BindingKey& a, const BindingKey& b) const;
};

}  // namespace mirelo
