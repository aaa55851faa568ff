// The state of one statement's execution. Every engine operation receives the context: the
// store it reads, the caches it may fill (triple indexes, subquery memo tables) and the stacks
// that expression evaluation searches. Built fresh for each statement and dropped at its end;
// used by one thread. Mutable parts sit in borrow cells: a conflicting borrow is an internal
// fault, and the engine never nests an exclusive borrow inside another borrow of one cell.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/borrow_cell.h"
#include "model/value.h"
#include "runtime/binding.h"
#include "runtime/budget.h"
#include "runtime/vsearch/settings.h"
#include "syntax/pattern.h"

namespace mirelo {

class LazyGraphStore;
class TripleIndex;
struct Aggregate;
struct Query;

// The path search in force for quantified patterns; set by a selected pattern for its child.
struct RepeatSearch {
    struct None {};
    struct Shortest {
        bool groups = false;  // SHORTEST k GROUPS rather than k PATHS
        uint64_t count = 0;
    };
    struct Restricted {
        PathMode mode = PathMode::Trail;  // Trail, Simple or Acyclic
    };
    using Variant = std::variant<None, Shortest, Restricted>;
    Variant v;
};

// The identity of a subquery body within the statement, given when the query is compiled.
using SubqueryId = uint64_t;

using BindingKeySet = boost::unordered_flat_set<BindingKey, BindingKeyHash, BindingKeyEqual>;
template <class T>
using BindingKeyMap = boost::unordered_flat_map<BindingKey, T, BindingKeyHash, BindingKeyEqual>;

// What an EXISTS body answered; NOT EXISTS negates after the lookup.
struct ExistsMemoEntry {
    struct Answer {  // an uncorrelated body
        bool exists = false;
    };
    struct KeySet {  // the key tuples with a match, from one unpinned run
        BindingKeySet keys;
    };
    struct PerKey {  // answers filled one key at a time by pinned runs
        BindingKeyMap<bool> answers;
    };
    using Variant = std::variant<Answer, KeySet, PerKey>;
    Variant v;
};

struct ValueMemoEntry {
    Value default_value;  // the value for a key with no rows
    BindingKeyMap<Value> by_key;
    bool per_key = false;  // by_key filled by pinned runs, possibly incomplete
};

struct SubqueryIdHash {
    using is_avalanching = void;
    SipKey key = fresh_sip_key();
    size_t operator()(SubqueryId id) const;
};
using ExistsMemo = boost::unordered_flat_map<SubqueryId, ExistsMemoEntry, SubqueryIdHash>;
using ValueMemo = boost::unordered_flat_map<SubqueryId, ValueMemoEntry, SubqueryIdHash>;

// A list-comprehension variable in scope.
using LocalBinding = std::pair<std::string, Value>;

class EngineContext {
  public:
    // Every cell empty: no triple index yet, empty memo tables and stacks, no path search,
    // vector-search settings read from the environment now, an unarmed budget, no timeout.
    explicit EngineContext(const LazyGraphStore& store);
    // The same with the connection's cached triple index already in its cell.
    EngineContext(const LazyGraphStore& store, std::shared_ptr<const TripleIndex> triple_index);
    static EngineContext with_triple_index(const LazyGraphStore& store,
                                           std::shared_ptr<const TripleIndex> triple_index) {
        return EngineContext(store, std::move(triple_index));
    }
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    // The per-statement reset a query begins with: memo tables emptied, budget armed, and the
    // group variables replaced by those of the query's match patterns.
    void reset_for_query(const Query& query);
    // The reset a data-manipulation pattern run begins with: memo tables emptied, budget armed,
    // no path search; the group variables are not touched.
    void reset_for_pattern_run();

    // The plain triple index, filled on first use: read from the LTJ sidecar when the stored
    // graph is untouched and the sidecar is current (MIRELO_LTJ_SOURCE "build" skips it), else
    // built and, for an untouched graph, written to the sidecar unless MIRELO_LTJ_PERSIST is
    // "0". Traced under MIRELO_TRACE_OPEN. Never fails.
    std::shared_ptr<const TripleIndex> triple_index();
    // The any-direction index (directed edges also reversed), built on first use and kept for
    // this statement only.
    std::shared_ptr<const TripleIndex> anydir_index();
    // triple_index(), for `open` and the first query of a connection, which keep the result.
    std::shared_ptr<const TripleIndex> warm_triple_index() { return triple_index(); }

    // The rows of a data-manipulation statement's MATCH part: the pattern-run reset, then the
    // pattern evaluated without a row limit.
    BindingRows run_pattern(const PathPattern& pattern);

    // Whether an aggregate reaching expression evaluation folds over a group variable's list:
    // a general set function whose argument reads a variable of `group_vars`.
    bool aggregates_group_var(const Aggregate& aggregate) const;

    // Fields in the order of the context's description. The two triple-index cells are named
    // `_cell` so the accessors that load or build them can carry the plain names.
    const LazyGraphStore& store;
    BorrowCell<std::shared_ptr<const TripleIndex>> triple_index_cell;
    BorrowCell<std::shared_ptr<const TripleIndex>> anydir_index_cell;
    BorrowCell<ExistsMemo> exists_memo;
    BorrowCell<ValueMemo> value_memo;
    RepeatSearch repeat_search;
    BorrowCell<NameSet> group_vars;
    BorrowCell<std::vector<LocalBinding>> locals;  // innermost last
    BorrowCell<std::vector<BindingEnv>> scopes;    // innermost last
    BorrowCell<VsearchConfig> vsearch_config;
    BorrowCell<VsearchStats> vsearch_stats;
    Budget budget;
    std::optional<Duration> timeout;

  private:
    void reset_statement_caches();
};

}  // namespace mirelo
