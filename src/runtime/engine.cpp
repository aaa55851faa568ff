/*
 * Keeps one statement's caches: it clears the memo tables, restarts the budget and fills the two
 * triple-index cells on demand. Both index accessors return the cell's pointer if it is set, and
 * otherwise make the index and store it before returning. The resets leave the index cells alone,
 * so an index outlives them. A pattern run goes through its reset before evaluation starts.
 */
#include "runtime/engine.h"

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "base/env.h"
#include "runtime/ltj/persist.h"
#include "runtime/ltj/triple_index.h"
#include "runtime/pattern.h"
#include "store/lazy.h"
#include "syntax/expr.h"
#include "syntax/query.h"

namespace mirelo {

size_t SubqueryIdHash::operator()(SubqueryId id) const {
    SipHasher13 h(key);
    h.write_u64(id);
    return static_cast<size_t>(h.finish());
}

EngineContext::EngineContext(const LazyGraphStore& store_ref)
    : store(store_ref), vsearch_config(VsearchConfig::from_env()) {}

EngineContext::EngineContext(const LazyGraphStore& store_ref,
                             std::shared_ptr<const TripleIndex> index)
    : store(store_ref),
      triple_index_cell(std::move(index)),
      vsearch_config(VsearchConfig::from_env()) {}

void EngineContext::reset_statement_caches() {
    exists_memo.borrow_mut()->clear();
    // The budget takes the timeout as it stands here, so the timeout has to be set before the
    // reset.
    budget.start(timeout);
    value_memo.borrow_mut()->clear();
}

void EngineContext::reset_for_query(const Query& query) {
    reset_statement_caches();
    // Collected in a fresh set and then swapped in whole: a query without group variables leaves
    // the set empty rather than keeping the previous names.
    NameSet vars;
    for (const MatchStatement& m : query.matches)
        vars.merge(m.pattern.group_variables());
    *group_vars.borrow_mut() = std::move(vars);
}

void EngineContext::reset_for_pattern_run() {
    reset_statement_caches();
    // A search left set by an earlier pattern would otherwise govern this run's quantified
    // patterns too.
    repeat_search = RepeatSearch{};
}

namespace {

void trace_open(const std::string& line) {
    if (env_flag("MIRELO_TRACE_OPEN"))
        write_stderr(line);
}

}  // namespace

std::shared_ptr<const TripleIndex> EngineContext::triple_index() {
    // The pointer is copied and the borrow ends with this initialiser, so the exclusive borrow
    // further down doesn't collide with it.
    if (auto cached = *triple_index_cell.borrow())
        return cached;
    const uint64_t succ0_before = succ0_build_nanos.load(std::memory_order_relaxed);
    const bool skip_sidecar = env_equals("MIRELO_LTJ_SOURCE", "build");
    // Absent while the overlay holds changes the index would see: the sidecar describes the
    // stored graph only.
    const std::optional<GraphCounters> counters = store.persisted_graph_counters();
    const IndexRepr wanted = ltj_repr_from_env();
    std::shared_ptr<TripleIndex> index;
    // Without counters the sidecar is neither read here nor written below.
    if (counters && !skip_sidecar) {
        auto loaded = load_ltj_sidecar(*counters, wanted);
        if (loaded) {
            index = std::make_shared<TripleIndex>(std::move(loaded).value());
            // A missing sidecar falls through to the build silently; other load errors are traced
            // first.
            index->record_coverage(store);
        } else if (!loaded.error().is<LtjSidecarError::NoSidecar>()) {
            trace_open(fmt::format("  LTJ sidecar not used: {}\n", loaded.error().to_string()));
        }
    }
    if (!index) {
        index = std::make_shared<TripleIndex>(TripleIndex::build(store, false));
        // A failed write is only traced, and the index just built is still used.
        if (counters && !env_equals("MIRELO_LTJ_PERSIST", "0")) {
            if (auto written = write_ltj_sidecar(*index, *counters); !written)
                trace_open(fmt::format("  LTJ sidecar not written: {}\n", written.error().message));
            else
                trace_open(
                    fmt::format("  LTJ sidecar written: {}\n", ltj_sidecar_path(counters->path)));
        }
    }
    const uint64_t spent = succ0_build_nanos.load(std::memory_order_relaxed) - succ0_before;
    trace_open(fmt::format("  LTJ succ0 tables: {:.0f} ms\n", static_cast<double>(spent) / 1e6));
    std::shared_ptr<const TripleIndex> shared = std::move(index);
    *triple_index_cell.borrow_mut() = shared;
    return shared;
}

std::shared_ptr<const TripleIndex> EngineContext::anydir_index() {
    if (auto cached = *anydir_index_cell.borrow())
        return cached;
    auto built = std::make_shared<const TripleIndex>(TripleIndex::build(store, true));
    *anydir_index_cell.borrow_mut() = built;
    return built;
}

BindingRows EngineContext::run_pattern(const PathPattern& pattern) {
    reset_for_pattern_run();
    return eval_pattern(*this, pattern, 0);
}

bool EngineContext::aggregates_group_var(const Aggregate& aggregate) const {
    const auto* general = std::get_if<Aggregate::GeneralSet>(&aggregate.v);
    if (!general)
        return false;
    auto vars = group_vars.borrow();
    if (vars->empty())
        return false;
    // One group variable among the free names is enough; other aggregate kinds and an empty set
    // have already answered false.
    NameSet free;
    general->expr->collect_free_vars(free);
    for (const std::string& name : free) {
        if (vars->contains(name))
            return true;
    }
    return false;
}

}  // namespace mirelo
