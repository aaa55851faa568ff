// Small routines of the checker whose orders and tie-breaks its messages show.
#include <algorithm>
#include <unordered_set>

#include "typing/checker/checker.h"

namespace mirelo {

// Only keys that are a bare variable give a name: GROUP BY p, q.name yields p alone. Repeated keys
// collapse in the set.
std::set<std::string> group_by_variable_names(const std::vector<Expr>& keys) {
    std::set<std::string> names;
    for (const Expr& k : keys) {
        if (const auto* v = k.get_if<Expr::Var>())
            names.insert(v->name);
    }
    return names;
}

void dedup_warnings(std::vector<std::string>& warnings) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> kept;
    kept.reserve(warnings.size());
    for (std::string& w : warnings) {
        // The set receives a copy of the text, so the string can be moved out afterwards. Warnings
        // a, b, a become a, b, in first-seen order.
        if (seen.insert(w).second)
            kept.push_back(std::move(w));
    }
    warnings = std::move(kept);
}

std::vector<std::string> shared_interior_variables(
    const std::map<std::string, uint64_t>& pattern_counts, const std::optional<std::string>& first,
    const std::optional<std::string>& last, const std::map<std::string, uint64_t>& query_counts) {
    std::vector<std::string> out;
    // The map is ordered by name, and so is the result. An endpoint without a name exempts
    // nothing.
    for (const auto& [name, count] : pattern_counts) {
        if ((first && name == *first) || (last && name == *last))
            continue;
        auto it = query_counts.find(name);
        // Repeats inside the pattern itself do not count as sharing: 2 inside and 2 in the query
        // passes, 2 inside and 3 in the query is reported.
        if (it != query_counts.end() && it->second > count)
            out.push_back(name);
    }
    return out;
}

// Order and duplicates are kept; the pointers must not be null.
std::vector<std::string> property_type_texts(const std::vector<const PropertyType*>& types) {
    std::vector<std::string> out;
    out.reserve(types.size());
    for (const PropertyType* t : types)
        out.push_back(t->fmt());
    return out;
}

}  // namespace mirelo
