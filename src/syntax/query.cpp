/*
 * Builds text for sort keys and match clauses, and answers read-only questions about a query
 * without changing its tree.
 */
#include "syntax/query.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/result.h"

namespace mirelo {

void SortKey::fmt(std::string& out) const {
    if (const auto* e = std::get_if<Expr>(&v)) {
        e->expr.fmt(out);
    } else if (const auto* c = std::get_if<Column>(&v)) {
        out += fmt::format("#{}", c->col);
    } else if (const auto* cc = std::get_if<ColumnCast>(&v)) {
        out += fmt::format("CAST(#{} AS {})", cc->col, cc->ty.fmt());
    } else {
        // The last alternative is fetched without a test, so a new SortKey alternative needs its
        // own branch above, or std::get throws here.
        const auto& f = std::get<ColumnField>(v);
        out += fmt::format("#{}.{}", f.col, fmt::join(f.path, "."));
    }
}

std::string SortKey::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

std::vector<std::string> NearestClause::correlated_vars() const {
    std::set<std::string> vars;
    query.collect_free_vars(vars);
    // Erased after collection, and harmless when the expression never reads var; the set has
    // already dropped repeats and keeps the names sorted.
    vars.erase(var);
    return {vars.begin(), vars.end()};
}

PathPattern Query::joined_pattern() const {
    if (matches.empty()) {
        throw InternalFault("Query::matches must contain at least one match statement");
    }
    // Patterns are copied, so the query keeps its own. Clauses A, B, C give Join(Join(A, B), C),
    // the left-deep shape that chain_left descends.
    PathPattern joined = matches.front().pattern;
    for (size_t i = 1; i < matches.size(); ++i) {
        joined = PathPattern::join(std::move(joined), matches[i].pattern);
    }
    return joined;
}

bool Query::has_optional_match() const {
    for (const MatchStatement& m : matches)
        if (m.is_optional())
            return true;
    return false;
}

bool Query::contains_selected() const {
    for (const MatchStatement& m : matches)
        if (m.pattern.contains_selected())
            return true;
    return false;
}

std::string format_match_statements(const std::vector<MatchStatement>& matches) {
    std::string out;
    for (size_t i = 0; i < matches.size(); ++i) {
        if (i > 0)
            out += ' ';
        if (matches[i].is_optional()) {
            out += "OPTIONAL MATCH ";
        } else if (i > 0) {
            // Reached only by plain clauses after the first, so the text can open directly with a
            // pattern.
            out += "MATCH ";
        }
        matches[i].pattern.fmt(out);
    }
    return out;
}

}  // namespace mirelo
