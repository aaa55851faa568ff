/*
 * Orders query rows for ORDER BY, both before projection (binding rows) and after it (output
 * rows). Each sort evaluates its keys once per row into one flat table, asks sorted_row_order for
 * a list of row positions, and lets take_in_order build the result from that list. For binding
 * rows, order_bindings first looks for an ordered index on a lone attribute key. When it finds
 * one, order_bindings_by_index replaces key evaluation with a walk over the index's node ids. A
 * missing or failed key becomes Null in the table, so each row keeps the same number of slots.
 */
#include "runtime/order.h"

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/result.h"
#include "runtime/engine.h"
#include "runtime/eval.h"
#include "runtime/ops.h"
#include "runtime/order_keys.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

// Walks the pattern tree recursively and appends to out, so one vector gathers the labels of both
// branches and of nested patterns. Repeats are kept here; candidate_labels removes them. A pattern
// kind outside the three groups tested below adds nothing.
void collect_labels(const PathPattern& p, const std::string& var, std::vector<std::string>& out) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PathPattern::Node> ||
                          std::is_same_v<T, PathPattern::EdgeRight> ||
                          std::is_same_v<T, PathPattern::EdgeLeft> ||
                          std::is_same_v<T, PathPattern::EdgeUndirected> ||
                          std::is_same_v<T, PathPattern::EdgeAnyDirection>) {
                // The descriptor can be null, so it is tested before its variable is read.
                if (x.desc && x.desc->var == var)
                    for (std::string_view l : x.desc->dtype.label.conjunct_label_refs())
                        out.emplace_back(l);
            } else if constexpr (std::is_same_v<T, PathPattern::Concat> ||
                                 std::is_same_v<T, PathPattern::Union> ||
                                 std::is_same_v<T, PathPattern::Join>) {
                collect_labels(*x.left, var, out);
                collect_labels(*x.right, var, out);
            } else if constexpr (std::is_same_v<T, PathPattern::Filter> ||
                                 std::is_same_v<T, PathPattern::Repeat> ||
                                 std::is_same_v<T, PathPattern::Questioned>) {
                collect_labels(*x.pattern, var, out);
            }
        },
        p.v);
}

// Emits the rows of each id of the order once, in order, until `cap` rows are out; whether the
// capacity was reached.
bool take_rows_for_ids(const std::vector<NodeId>& order, size_t cap,
                       boost::unordered_flat_map<NodeId, std::vector<uint32_t>>& rows_of,
                       std::vector<uint32_t>& out) {
    for (NodeId id : order) {
        // An index may list nodes that no row binds; those ids are passed over.
        auto it = rows_of.find(id);
        if (it == rows_of.end())
            continue;
        for (uint32_t r : it->second) {
            if (out.size() >= cap)
                return true;
            out.push_back(r);
        }
        // Erasing the entry makes a repeated id harmless and leaves in rows_of just the ids the
        // order has not reached. order_bindings_by_index relies on that remainder to find the rows
        // the index lacks.
        rows_of.erase(it);
        if (out.size() >= cap)
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> candidate_labels(std::span<const MatchStatement> matches,
                                          const std::string& var) {
    std::vector<std::string> out;
    for (const MatchStatement& m : matches)
        collect_labels(m.pattern, var, out);
    // std::unique drops only neighbouring repeats, so the sort must come first. It also makes the
    // label that order_bindings tries first independent of how the patterns are arranged.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<Value> binding_sort_keys(EngineContext& ctx, const BindingRow& row,
                                     std::span<const SortSpec> specs) {
    std::vector<Value> keys;
    keys.reserve(specs.size());
    append_binding_keys(ctx, row, specs, keys);
    return keys;
}

std::vector<Value> projected_sort_key(const OutputRow& row, std::span<const SortSpec> specs) {
    std::vector<Value> keys;
    keys.reserve(specs.size());
    append_projected_keys(row, specs, keys);
    return keys;
}

// Appends exactly one value per spec, so after i rows the next row's keys begin at slot i *
// specs.size(). Skipping a key instead of pushing Null would shift the keys of the rows that
// follow.
void append_binding_keys(EngineContext& ctx, const BindingRow& row, std::span<const SortSpec> specs,
                         std::vector<Value>& keys) {
    for (const SortSpec& s : specs) {
        const auto* e = std::get_if<SortKey::Expr>(&s.key.v);
        if (!e)
            throw InternalFault(
                "internal error: entered unreachable code: Column sort key reached pre-projection "
                "path — caller must route to sort_projected_rows");
        auto v = eval_expr(ctx, row.env, e->expr);
        // An evaluation error is not passed on: the key becomes Null and the row is placed as one
        // with an absent key.
        keys.push_back(v ? std::move(v).value() : Value{});
    }
}

void append_projected_keys(const OutputRow& row, std::span<const SortSpec> specs,
                           std::vector<Value>& keys) {
    for (const SortSpec& s : specs) {
        Value key = std::visit(
            [&](const auto& k) -> Value {
                using T = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<T, SortKey::Expr>) {
                    throw InternalFault(
                        "internal error: entered unreachable code: Expr sort key reached "
                        "post-projection path — typechecker should have rejected mixed "
                        "Expr/Column");
                } else {
                    // A column number past the end of the row counts as an absent key, not as an
                    // error.
                    if (k.col >= row.size())
                        return Value{};
                    const Value& v = row[k.col];
                    if constexpr (std::is_same_v<T, SortKey::Column>) {
                        return v;
                    } else if constexpr (std::is_same_v<T, SortKey::ColumnCast>) {
                        // Null is returned before the cast, so cast_value is called only on
                        // present values. A cast that fails also ends as Null.
                        if (v.is_null())
                            return Value{};
                        auto c = cast_value(v, k.ty);
                        return c ? std::move(c).value() : Value{};
                    } else {
                        // Follows the path by pointer into the row and copies only the value it
                        // ends on. With the path a, b, the column {a: {b: 5}} gives 5, while {a:
                        // 7} gives Null because 7 is not a record when b is looked up. An empty
                        // path gives the column itself.
                        const Value* cur = &v;
                        for (const std::string& name : k.path) {
                            const auto* rec = cur->get_if<Value::Record>();
                            if (!rec)
                                return Value{};
                            auto it = rec->fields.find(name);
                            if (it == rec->fields.end())
                                return Value{};
                            cur = &it->second;
                        }
                        return *cur;
                    }
                }
            },
            s.key.v);
        keys.push_back(std::move(key));
    }
}

// The keys are appended in row order, so the positions returned by sorted_row_order refer directly
// to rows. The table must be complete before sorting, because the order is worked out from the
// keys alone and the rows are picked afterwards.
BindingRows sort_bindings(EngineContext& ctx, BindingRows rows, std::span<const SortSpec> specs,
                          uint64_t limit) {
    SortKeyTable table;
    table.width = specs.size();
    table.keys.reserve(rows.size() * specs.size());
    for (const BindingRow& r : rows)
        append_binding_keys(ctx, r, specs, table.keys);
    return take_in_order(rows, sorted_row_order(table, specs, limit));
}

OutputRows sort_projected_rows(OutputRows rows, std::span<const SortSpec> specs, uint64_t limit) {
    SortKeyTable table;
    table.width = specs.size();
    table.keys.reserve(rows.size() * specs.size());
    for (const OutputRow& r : rows)
        append_projected_keys(r, specs, table.keys);
    return take_in_order(rows, sorted_row_order(table, specs, limit));
}

// Groups row positions by bound node, then emits the groups in index order. Take five rows bound
// to nodes 8, 3, none, 8, 9 and the index order 3, 8: ordered becomes 1, 0, 3 and absent becomes
// 2, 4. With nulls last and a limit of 4 the result is rows 1, 0, 3, 2.
BindingRows order_bindings_by_index(BindingRows rows, const std::string& var,
                                    const std::vector<NodeId>& index_order, uint64_t limit,
                                    bool nulls_first) {
    const size_t n = rows.size();
    boost::unordered_flat_map<NodeId, std::vector<uint32_t>> rows_of;
    std::vector<uint32_t> absent;
    for (uint32_t i = 0; i < n; ++i) {
        const ElementBinding* b = rows[i].env.element(var);
        const auto* node = b ? b->get_if<ElementBinding::Node>() : nullptr;
        // Several rows can bind the same node; pushing positions in ascending order keeps those
        // ties in input order. A variable that is unbound or bound to something other than a node
        // counts as absent.
        if (node)
            rows_of[node->id].push_back(i);
        else
            absent.push_back(i);
    }
    // A limit of 0 means no limit, and one above the row count is brought down to n.
    const size_t cap = limit != 0 && limit <= n ? static_cast<size_t>(limit) : n;
    std::vector<uint32_t> ordered;
    // The cap passed is n, not the limit. Stopping at the limit would leave indexed nodes in
    // rows_of, and the next step would take their rows for absent ones.
    take_rows_for_ids(index_order, n, rows_of, ordered);
    // Rows whose node the index lacks (no such property, or a value it does not take): absent.
    if (!rows_of.empty()) {
        std::vector<uint32_t> missing;
        for (auto& [id, rs] : rows_of)
            missing.insert(missing.end(), rs.begin(), rs.end());
        absent.insert(absent.end(), missing.begin(), missing.end());
        // The hash map yields its groups in no fixed order, so sorting the positions puts the
        // absent rows, from both sources, back in input order.
        std::sort(absent.begin(), absent.end());
    }
    std::vector<uint32_t> order;
    order.reserve(cap);
    const auto& first = nulls_first ? absent : ordered;
    const auto& second = nulls_first ? ordered : absent;
    for (uint32_t i : first) {
        if (order.size() >= cap)
            break;
        order.push_back(i);
    }
    for (uint32_t i : second) {
        if (order.size() >= cap)
            break;
        order.push_back(i);
    }
    return take_in_order(rows, order);
}

BindingRows order_bindings(EngineContext& ctx, BindingRows rows, std::span<const SortSpec> specs,
                           std::span<const MatchStatement> matches, uint64_t limit) {
    // An index walk yields an order for one key only, so several keys go to the general sort. A
    // forced strategy does too, since the index path would bypass the sort it names.
    if (!orderby_strategy_forced() && specs.size() == 1) {
        const auto* e = std::get_if<SortKey::Expr>(&specs[0].key.v);
        const auto* attr = e ? e->expr.get_if<Expr::AttrLookup>() : nullptr;
        if (attr) {
            const bool ascending = specs[0].dir != SortDir::Desc;
            for (const std::string& label : candidate_labels(matches, attr->var)) {
                // No result for this label means the next one is tried. The first label that has
                // an ordered index decides the path.
                auto ids = ctx.store.index_ordered_node_ids(label, attr->attr, ascending);
                if (!ids)
                    continue;
                // Returns at once after moving rows away, so neither the loop nor the general sort
                // below can touch the moved-from rows.
                return order_bindings_by_index(std::move(rows), attr->var, *ids, limit,
                                               specs[0].nulls == NullsOrder::First);
            }
        }
    }
    return sort_bindings(ctx, std::move(rows), specs, limit);
}

}  // namespace mirelo
