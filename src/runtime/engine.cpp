#include "runtime/engine.h"

#include "runtime/ltj/triple_index.h"
#include "runtime/pattern.h"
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
    budget.start(timeout);
    value_memo.borrow_mut()->clear();
}

void EngineContext::reset_for_query(const Query& query) {
    reset_statement_caches();
    NameSet vars;
    for (const MatchStatement& m : query.matches)
        vars.merge(m.pattern.group_variables());
    *group_vars.borrow_mut() = std::move(vars);
}

void EngineContext::reset_for_pattern_run() {
    reset_statement_caches();
    repeat_search = RepeatSearch{};
}

std::shared_ptr<const TripleIndex> EngineContext::triple_index() {
    auto cell = triple_index_cell.borrow_mut();
    if (!*cell) {
        auto built = std::make_shared<TripleIndex>(TripleIndex::build(store, false));
        built->record_coverage(store);
        *cell = std::move(built);
    }
    return *cell;
}

std::shared_ptr<const TripleIndex> EngineContext::anydir_index() {
    auto cell = anydir_index_cell.borrow_mut();
    if (!*cell)
        *cell = std::make_shared<const TripleIndex>(TripleIndex::build(store, true));
    return *cell;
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
    NameSet free;
    general->expr->collect_free_vars(free);
    for (const std::string& name : free) {
        if (vars->contains(name))
            return true;
    }
    return false;
}

}  // namespace mirelo
