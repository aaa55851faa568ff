/*
 * Evaluates a pattern tree by dispatching on its variant and recursing into the children. A limit
 * is passed down where the child's rows survive one for one, and 0 is passed where a later step
 * may drop some. Filtered concatenations, and visits or counts of concatenations, share
 * stream_concat, whose callback returns false to stop. A path prefix reaches the evaluation below
 * it through ctx.repeat_search, set for the length of that child and then restored.
 */
#include "runtime/pattern.h"

#include <utility>
#include <vector>

#include "syntax/pattern_walk.h"
#include "runtime/engine.h"
#include "runtime/eval.h"
#include "runtime/join.h"
#include "runtime/path_select.h"
#include "runtime/repeat.h"
#include "runtime/scan.h"
#include "runtime/shortest.h"

namespace mirelo {

namespace {

// What a second part may still add after the first produced `produced` rows; 0 is no limit.
// `done` is set when the first part already filled the limit.
uint64_t remaining(uint64_t limit, size_t produced, bool& done) {
    // With limit 5 and 3 produced the rest is 2. At exactly 5 the result would be 0, which reads
    // as no limit, and beyond 5 the subtraction wraps, so callers must test `done` before using
    // it.
    done = limit != 0 && produced >= limit;
    return limit == 0 ? 0 : limit - produced;
}

BindingRows eval_union(EngineContext& ctx, const PathPattern& pattern, uint64_t limit) {
    const auto& u = std::get<PathPattern::Union>(pattern.v);
    BindingRows rows = eval_pattern(ctx, *u.left, limit);
    bool done = false;
    const uint64_t rest = remaining(limit, rows.size(), done);
    if (!done)
        rows_append(rows, eval_pattern(ctx, *u.right, rest));
    // Either side may be a single-edge scan, which ignores the limit, so the joined rows are cut
    // here.
    if (limit != 0 && rows.size() > limit)
        rows.resize(limit);
    // Each branch binds only its own variables; filling in the others gives rows from both sides
    // the same names.
    const NameSet vars = pattern.element_variables();
    for (BindingRow& row : rows)
        row.env.bind_missing_as_null(vars);
    return rows;
}

BindingRows eval_questioned(EngineContext& ctx, const PathPattern::Questioned& q, uint64_t limit) {
    // The zero-length match comes first: one row per node, from a default node pattern. The inner
    // pattern then adds its rows under what is left of the limit.
    BindingRows rows = scan_nodes(ctx, PathPattern::Node{}, limit);
    bool done = false;
    const uint64_t rest = remaining(limit, rows.size(), done);
    if (!done)
        rows_append(rows, eval_pattern(ctx, *q.pattern, rest));
    return rows;
}

BindingRows eval_named(EngineContext& ctx, const PathPattern::Named& n, uint64_t limit) {
    // Naming neither adds nor drops rows, so the limit can go straight to the child.
    BindingRows rows = eval_pattern(ctx, *n.pattern, limit);
    for (BindingRow& row : rows) {
        ElementBinding path = ElementBinding::Path{row.last_path()};
        row.env.bind_element(n.var, std::move(path));
    }
    return rows;
}

RepeatSearch search_of(const PathPrefix& prefix) {
    // A mode other than Walk wins over the search here; select_paths applies the search
    // afterwards. ALL and ANY under Walk give None, and the flag in Shortest tells groups (true)
    // from paths (false).
    if (prefix.mode != PathMode::Walk)
        return RepeatSearch{RepeatSearch::Restricted{prefix.mode}};
    if (const auto* p = std::get_if<SearchPrefix::ShortestPaths>(&prefix.search.v))
        return RepeatSearch{RepeatSearch::Shortest{false, p->count}};
    if (const auto* g = std::get_if<SearchPrefix::ShortestGroups>(&prefix.search.v))
        return RepeatSearch{RepeatSearch::Shortest{true, g->count}};
    return RepeatSearch{RepeatSearch::None{}};
}

// Sets the context's path search for one child evaluation and puts the previous one back,
// also when the evaluation throws.
class SearchScope {
  public:
    // Nested scopes restore in reverse order, so an inner prefix does not leak into the rest of an
    // outer one.
    SearchScope(EngineContext& ctx, RepeatSearch search)
        : ctx_(ctx), saved_(std::move(ctx.repeat_search)) {
        ctx_.repeat_search = std::move(search);
    }
    ~SearchScope() { ctx_.repeat_search = std::move(saved_); }
    SearchScope(const SearchScope&) = delete;
    SearchScope& operator=(const SearchScope&) = delete;

  private:
    EngineContext& ctx_;
    RepeatSearch saved_;
};

BindingRows eval_selected(EngineContext& ctx, const PathPattern::Selected& s, uint64_t limit) {
    // A fast-path result is returned as it is, so it must already obey both the prefix and the
    // limit.
    if (auto rows = shortest_fast_path(ctx, s, limit))
        return std::move(*rows);
    BindingRows rows;
    {
        SearchScope scope(ctx, search_of(s.prefix));
        // No limit here: the shortest path may be the child's last row.
        rows = eval_pattern(ctx, *s.pattern, 0);
    }
    rows = select_paths(std::move(rows), s.prefix);
    if (limit != 0 && rows.size() > limit)
        rows.resize(limit);
    return rows;
}

}  // namespace

BindingRows eval_pattern(EngineContext& ctx, const PathPattern& pattern, uint64_t limit) {
    if (const auto* node = pattern.get_if<PathPattern::Node>())
        return scan_nodes(ctx, *node, limit);
    if (pattern.is<PathPattern::EdgeRight>() || pattern.is<PathPattern::EdgeLeft>() ||
        pattern.is<PathPattern::EdgeUndirected>() || pattern.is<PathPattern::EdgeAnyDirection>())
        return scan_edges(ctx, pattern);
    if (pattern.is<PathPattern::Concat>())
        return eval_concat(ctx, pattern, limit);
    if (pattern.is<PathPattern::Union>())
        return eval_union(ctx, pattern, limit);
    if (const auto* f = pattern.get_if<PathPattern::Filter>()) {
        // The condition goes into the stream, so the limit counts matching rows and can end the
        // concatenation early.
        if (f->pattern->is<PathPattern::Concat>()) {
            BindingRows rows;
            stream_concat(ctx, *f->pattern, &f->condition, [&](const ChainRow& r) {
                rows.push_back(r.build());
                return limit == 0 || rows.size() < limit;
            });
            return rows;
        }
        // The child runs unlimited because its first rows may fail the condition.
        return filter_rows(ctx, eval_pattern(ctx, *f->pattern, 0), f->condition, limit);
    }
    if (const auto* r = pattern.get_if<PathPattern::Repeat>())
        return eval_repeat(ctx, *r, limit);
    if (const auto* q = pattern.get_if<PathPattern::Questioned>())
        return eval_questioned(ctx, *q, limit);
    if (pattern.is<PathPattern::Join>())
        return eval_join_ltj(ctx, pattern, limit);
    if (const auto* s = pattern.get_if<PathPattern::Selected>())
        return eval_selected(ctx, *s, limit);
    return eval_named(ctx, std::get<PathPattern::Named>(pattern.v), limit);
}

BindingRows filter_rows(EngineContext& ctx, BindingRows rows, const Expr& condition,
                        uint64_t limit) {
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (limit != 0 && kept >= limit)
            break;
        if (!eval_condition(ctx, rows[i].env, condition))
            continue;
        if (kept != i)
            rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
    return rows;
}

void for_each_pattern_row(EngineContext& ctx, const PathPattern& pattern, uint64_t limit,
                          const std::function<bool(BindingRow&&)>& visit) {
    // Only one outer filter is unwrapped; a filter over a filter takes the eval_pattern route
    // below.
    const PathPattern* chain = &pattern;
    const Expr* condition = nullptr;
    if (const auto* f = pattern.get_if<PathPattern::Filter>()) {
        chain = f->pattern.get();
        condition = &f->condition;
    }
    if (chain->is<PathPattern::Concat>()) {
        uint64_t seen = 0;
        // One row is rebuilt in place for every visit; a visitor that keeps it moves it away.
        BindingRow scratch;
        stream_concat(ctx, *chain, condition, [&](const ChainRow& r) {
            r.build_into(scratch);
            // With limit 2 the second visit makes `seen` 2 and stops the stream; a visitor's false
            // stops it without counting.
            return visit(std::move(scratch)) && (limit == 0 || ++seen < limit);
        });
        return;
    }
    // These rows all exist before the first visit, so a visitor that stops early saves only the
    // remaining visits.
    for (BindingRow& row : eval_pattern(ctx, pattern, limit))
        if (!visit(std::move(row)))
            return;
}

uint64_t count_pattern_rows(EngineContext& ctx, const PathPattern& pattern, uint64_t limit) {
    const PathPattern* chain = &pattern;
    const Expr* condition = nullptr;
    if (const auto* f = pattern.get_if<PathPattern::Filter>()) {
        chain = f->pattern.get();
        condition = &f->condition;
    }
    if (!chain->is<PathPattern::Concat>())
        return eval_pattern(ctx, pattern, limit).size();
    uint64_t count = 0;
    stream_concat(ctx, *chain, condition, [&](const ChainRow&) {
        ++count;
        return limit == 0 || count < limit;
    });
    return count;
}

bool contains_edge(const PathPattern& pattern) {
    std::vector<const PathPattern*> stack{&pattern};
    while (!stack.empty()) {
        const PathPattern* p = stack.back();
        stack.pop_back();
        if (p->is<PathPattern::EdgeRight>() || p->is<PathPattern::EdgeLeft>() ||
            p->is<PathPattern::EdgeUndirected>() || p->is<PathPattern::EdgeAnyDirection>())
            return true;
        for_each_subpattern(*p, [&](const PathPattern& child) { stack.push_back(&child); });
    }
    return false;
}

// The conditions of the skipped filters are not returned; a caller using the node alone must apply
// them itself.
const PathPattern::Node* as_node_pattern(const PathPattern& pattern) {
    const PathPattern* p = &pattern;
    while (const auto* f = p->get_if<PathPattern::Filter>())
        p = f->pattern.get();
    return p->get_if<PathPattern::Node>();
}

}  // namespace mirelo
