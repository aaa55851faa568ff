// The data-manipulation executor: an optional MATCH part, then one INSERT, SET, REMOVE or
// DELETE applied once per matched row through the store's mutation operations, with the
// active graph type's conformance checks when a schema is given. A statement is all or
// nothing: on the first failure it takes back its own changes (the store's statement undo)
// and returns the message; the unsaved changes of earlier statements stay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/borrow_cell.h"
#include "base/result.h"
#include "model/value.h"
#include "runtime/binding.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;
class LazyGraphStore;
class TripleIndex;
struct Schema;

struct DmCounts {
    std::vector<BindingEnv> bindings;  // one per processed row, after the operation
    uint64_t nodes_inserted = 0;
    uint64_t edges_inserted = 0;
    uint64_t nodes_deleted = 0;  // live nodes deleted, each once
    uint64_t edges_deleted = 0;  // live edges deleted, each once (DETACH's incident edges too)
    uint64_t nodes_modified = 0;
    uint64_t edges_modified = 0;
};

// `schema` null: no conformance check (no active type, or DEFAULT).
Result<DmCounts, std::string> execute_dm(LazyGraphStore& store, const DmStatement& statement,
                                         const Schema* schema,
                                         std::shared_ptr<const TripleIndex> triple_index);

// The connection's cached triple index after a data-manipulation statement: after a success
// an index is replaced by one extended with the statement's edge changes, or dropped when no
// delta can be formed; after a failure the cell is emptied; an empty cell stays empty.
void refresh_triple_index_cache(BorrowCell<std::shared_ptr<const TripleIndex>>& cell,
                                const LazyGraphStore& store, bool succeeded);

// The match statements folded into one pattern; without OPTIONAL clauses and path prefixes
// it is also pushed down and unrolled like a query's.
PathPattern optimize_dm_match(const Query& query);

// A new map of the evaluated entries; a failing expression gives Null, a repeated name the
// last value.
PropertyMap eval_insert_properties(const std::vector<ExprField>& props, EngineContext& ctx,
                                   const BindingEnv& env);

}  // namespace mirelo
