// Type environments: the variable bindings of a pattern, a match statement or a query, as the
// type checker carries them. Copies share the bound type values (never changed in place);
// every combining operation builds a new environment and leaves its inputs unchanged.
// Iteration order is unspecified (a per-process random hash seed): results never depend on
// it, except which variable a reconcile failure names when several conflict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/result.h"
#include "base/siphash.h"
#include "typing/variable_type.h"

namespace mirelo {

class TypeEnvironment {
public:
    using TypeRef = std::shared_ptr<const VariableType>;
    using Map = boost::unordered_flat_map<std::string, TypeRef, StringHash, std::equal_to<>>;

    TypeEnvironment() = default;

    // The element's variable bound to t, or the empty environment when it names none.
    static TypeEnvironment for_element(const std::optional<std::string>& var, VariableType t);

    // Sets the binding, replacing an earlier one of the name.
    void bind(std::string name, VariableType t);
    void bind(std::string name, TypeRef t);

    // The bound type, or null.
    const VariableType* get(std::string_view name) const;
    TypeRef get_shared(std::string_view name) const;
    bool contains(std::string_view name) const { return map_.contains(name); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    const Map& bindings() const { return map_; }
    // The bound names in ascending byte order.
    std::vector<std::string> sorted_names() const;

    // Same names bound to structurally equal types.
    bool operator==(const TypeEnvironment& other) const;
    // Bindings in name order; nothing depends on the layout.
    std::string debug() const;

    // Both sides must match: shared variables get the schema-restricted meet of their types.
    // Fails with "Cannot reconcile types for variable {}: {} and {}" when a meet is exactly
    // Zero although neither type is empty.
    static Result<TypeEnvironment, std::string> reconcile(const Schema& schema,
                                                          const TypeEnvironment& a,
                                                          const TypeEnvironment& b);
    // Alternatives of a union pattern: a variable bound on one side only becomes nullable,
    // ta + Null from the left, Null + tb from the right.
    static TypeEnvironment merge(const TypeEnvironment& a, const TypeEnvironment& b);
    // merge folded left to right over the alternatives of a union chain, in time linear in
    // the bindings of all alternatives.
    // requires: !alternatives.empty()
    static TypeEnvironment merge_all(const std::vector<const TypeEnvironment*>& alternatives);
    // a followed by the OPTIONAL MATCH b: a's variables are unchanged or narrowed by b,
    // b's own variables become nullable.
    static TypeEnvironment concat_optional(const Schema& schema, const TypeEnvironment& a,
                                           const TypeEnvironment& b);
    // Every binding made a group of at least `minimum` repetitions.
    static TypeEnvironment grouped(const TypeEnvironment& env, uint64_t minimum);

private:
    Map map_;
};

}  // namespace mirelo
