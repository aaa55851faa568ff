/*
 * Answers a subquery for one outer row by first classifying how its body depends on that row, then
 * picking the cheapest run that fits. The evaluators share two memo tables in the context, filled
 * under the subquery's id: an entry holds either the outcome of one full run, which settles any
 * key, or answers gathered key by key from pinned joins. A table is consulted before a body runs
 * and written after it, with no borrow held in between, because evaluating the body may reach the
 * same tables. Bodies that read an enclosing frame or comprehension variable bypass the tables.
 */
#include "runtime/subquery.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/env.h"
#include "runtime/engine.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/match.h"
#include "runtime/order.h"
#include "runtime/project.h"

namespace mirelo {

namespace {

// Decides how far an answer reaches: the whole statement, the current row alone, or the rows that
// agree on the shared variables.
enum class Correlation : uint8_t { Uncorrelated, PinFrame, Keyed };

struct Shape {
    Correlation kind = Correlation::Uncorrelated;
    std::vector<std::string> shared;  // sorted
    std::vector<std::string> pins;    // sorted
    // The body reads a name the row does not bind but an enclosing subquery frame or a
    // comprehension variable does: its answers change with them, so none is kept.
    bool memoisable = true;
};

// The names the body reads without declaring them.
NameSet undeclared_reads(const Query& body) {
    // Names are gathered from all clauses first and the declared ones removed at the end, because
    // a filter may read a variable that another match statement declares.
    NameSet free;
    for (const MatchStatement& m : body.matches)
        filter_free_vars(m.pattern, free);
    if (body.returns)
        for (const ReturnItem& i : *body.returns)
            i.expr.collect_free_vars(free);
    if (body.group_by)
        for (const Expr& e : *body.group_by)
            e.collect_free_vars(free);
    if (body.order_by)
        for (const SortSpec& s : *body.order_by)
            if (const auto* e = std::get_if<SortKey::Expr>(&s.key.v))
                e->expr.collect_free_vars(free);
    const NameSet own = subquery_own_vars(body);
    std::erase_if(free, [&](const std::string& v) { return own.contains(v); });
    return free;
}

// Tells whether a name that the row leaves unbound still gets a meaning from the surroundings.
// Such a name can change value between two evaluations of the same subquery id, which is what
// makes a stored answer unusable.
bool bound_by_context(const EngineContext& ctx, const std::string& name) {
    {
        auto locals = ctx.locals.borrow();
        for (const LocalBinding& l : *locals)
            if (l.first == name)
                return true;
    }
    auto scopes = ctx.scopes.borrow();
    for (const BindingEnv& frame : *scopes)
        if (frame.element(name) || frame.value(name))
            return true;
    return false;
}

Shape correlation_of(const EngineContext& ctx, const Query& body, const BindingEnv& row) {
    const NameSet outer = row.bound_names();
    Shape s;
    // The set is walked in order, so `shared` comes out sorted and key_of lists the bindings of
    // the outer row and of the body rows in the same positions. Without that, equal bindings would
    // not compare equal as keys.
    for (const std::string& v : subquery_own_vars(body))
        if (outer.contains(v))
            s.shared.push_back(v);
    s.pins = subquery_pin_vars(body, outer);
    // A name bound neither by the row nor by the context does not block the memo: it is equally
    // unbound at each evaluation. For a body reading x, a comprehension variable x clears the
    // flag, while an x unknown everywhere leaves it set.
    for (const std::string& v : undeclared_reads(body))
        if (!outer.contains(v) && bound_by_context(ctx, v))
            s.memoisable = false;
    if (!s.shared.empty())
        s.kind = Correlation::Keyed;
    else if (!s.pins.empty())
        s.kind = Correlation::PinFrame;
    return s;
}

// The row's element bindings of the shared variables; none when one is bound only as a value.
std::optional<BindingKey> key_of(const BindingEnv& row, const std::vector<std::string>& shared) {
    BindingKey key;
    key.reserve(shared.size());
    for (const std::string& v : shared) {
        // One missing element voids the whole key; a shorter key would shift the later positions.
        const ElementBinding* b = row.element(v);
        if (!b)
            return std::nullopt;
        key.push_back(*b);
    }
    return key;
}

// The body's rows with the pin variables the row binds as elements readable as an outer scope.
BindingRows run_in_frame(EngineContext& ctx, const BindingEnv& row, const Query& body,
                         const std::vector<std::string>& pins, uint64_t limit) {
    BindingEnv frame;
    for (const std::string& v : pins)
        if (const ElementBinding* b = row.element(v))
            frame.bind_element(v, *b);
    // The frame goes on the stack before the guard exists, so the guard's pop matches exactly this
    // push.
    ctx.scopes.borrow_mut()->push_back(std::move(frame));
    // Pops the frame when the function is left, by return or by exception, and after the returned
    // rows have been computed. A frame left behind would be visible to later subqueries.
    struct Pop {
        EngineContext& ctx;
        ~Pop() { ctx.scopes.borrow_mut()->pop_back(); }
    } pop{ctx};
    return run_match_clauses(ctx, body, limit);
}

// Whether a pinned join run may answer the key: every shared variable a node in the row, and a
// body the join can take whole.
bool pin_shape_allowed(const Query& body, const BindingEnv& row,
                       const std::vector<std::string>& shared) {
    if (body.has_optional_match() || body.contains_selected())
        return false;
    // With no shared variables the loop passes trivially, so an uncorrelated VALUE body can still
    // take the join, with an empty pin list.
    for (const std::string& v : shared) {
        const ElementBinding* b = row.element(v);
        if (!b || !b->get_if<ElementBinding::Node>())
            return false;
    }
    return !body.joined_pattern().contains_undirected();
}

// The body's joined pattern with the shared variables pinned to the row's nodes, through the
// leapfrog join; none when the join declines, and the full run answers.
// requires: pin_shape_allowed(body, row, shared)
std::optional<BindingRows> pinned_rows(EngineContext& ctx, const Query& body, const BindingEnv& row,
                                       const std::vector<std::string>& shared) {
    std::vector<LtjOuterPin> pins;
    pins.reserve(shared.size());
    // Both pointers are dereferenced unchecked: the precondition guarantees an element binding
    // that is a node for each shared variable.
    for (const std::string& v : shared)
        pins.push_back({v, row.element(v)->get_if<ElementBinding::Node>()->id});
    return run_pattern_ltj(ctx, body.joined_pattern(), pins, 0);
}

// An aggregate in RETURN counts as grouping even without GROUP BY, since it has to see the rows
// together rather than one at a time.
bool groups(const Query& body) {
    if (body.group_by)
        return true;
    return body.returns && std::any_of(body.returns->begin(), body.returns->end(),
                                       [](const ReturnItem& i) { return i.contains_aggregate(); });
}

// Returns whether the entry settles the key, with the result in `answer`. A KeySet settles any
// key, because absence from a full run means false; PerKey settles just the keys it has recorded.
// For key c, a KeySet {a, b} gives answer false and returns true, while a PerKey holding a alone
// returns false and leaves the caller to compute c.
bool key_in(const ExistsMemoEntry& entry, const BindingKey& key, std::optional<bool>& answer) {
    if (const auto* ks = std::get_if<ExistsMemoEntry::KeySet>(&entry.v)) {
        answer = ks->keys.contains(key);
        return true;
    }
    if (const auto* pk = std::get_if<ExistsMemoEntry::PerKey>(&entry.v)) {
        auto it = pk->answers.find(key);
        if (it != pk->answers.end()) {
            answer = it->second;
            return true;
        }
    }
    return false;
}

// Tries the memo, then a join pinned to this key, then one full run whose key set answers later
// rows too. A join that declines falls through to the full run, which replaces any per-key entry.
bool exists_keyed(EngineContext& ctx, const BindingEnv& row, const Query& body, uint32_t id,
                  const Shape& s, const BindingKey& key) {
    bool has_per_key = false;
    if (s.memoisable) {
        auto memo = ctx.exists_memo.borrow();
        auto it = memo->find(id);
        if (it != memo->end()) {
            std::optional<bool> answer;
            if (key_in(it->second, key, answer))
                return *answer;
            has_per_key = std::holds_alternative<ExistsMemoEntry::PerKey>(it->second.v);
        }
    }
    if (s.memoisable && !env_flag("MIRELO_DISABLE_EXISTS_PIN") &&
        pin_shape_allowed(body, row, s.shared)) {
        if (std::optional<BindingRows> rows = pinned_rows(ctx, body, row, s.shared)) {
            const bool exists = !rows->empty();
            auto memo = ctx.exists_memo.borrow_mut();
            // Looked up again because the earlier borrow ended before the join ran, and the table
            // may have changed since. An entry of another kind is replaced by an empty PerKey
            // before the answer goes in.
            auto it = memo->find(id);
            if (!has_per_key || it == memo->end() ||
                !std::holds_alternative<ExistsMemoEntry::PerKey>(it->second.v))
                it = memo->insert_or_assign(id, ExistsMemoEntry{ExistsMemoEntry::PerKey{}}).first;
            std::get<ExistsMemoEntry::PerKey>(it->second.v).answers.insert_or_assign(key, exists);
            return exists;
        }
    }
    // The run is not cut short at the first row: the set must hold the keys of all body rows, or a
    // later row would read a false absence from it.
    BindingRows rows = run_match_clauses(ctx, body, 0);
    ExistsMemoEntry::KeySet set;
    for (const BindingRow& r : rows)
        if (std::optional<BindingKey> k = key_of(r.env, s.shared))
            set.keys.insert(std::move(*k));
    // Read before the set is moved into the memo below.
    const bool exists = set.keys.contains(key);
    if (s.memoisable)
        ctx.exists_memo.borrow_mut()->insert_or_assign(id, ExistsMemoEntry{std::move(set)});
    return exists;
}

// Each sort key as a column: an item it equals, or a hidden item appended for it.
std::vector<SortSpec> column_specs(const std::vector<SortSpec>& specs,
                                   std::vector<ReturnItem>& items) {
    // Matching is confined to the items present at the start, so appended sort columns are not
    // searched. With 2 items and keys [item 1, x, y], the specs become columns 1, 2 and 3, and x
    // and y are appended as hidden items.
    const size_t visible = items.size();
    std::vector<SortSpec> out = specs;
    for (SortSpec& s : out) {
        const auto* e = std::get_if<SortKey::Expr>(&s.key.v);
        if (!e)
            continue;
        // The iterators are taken afresh for each key, since the push_back below may reallocate
        // `items`. No match yields the index `visible`.
        auto same =
            std::find_if(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(visible),
                         [&](const ReturnItem& i) { return i.expr == e->expr; });
        uint64_t col = static_cast<uint64_t>(same - items.begin());
        if (col == visible) {
            col = items.size();
            items.push_back(ReturnItem{e->expr, std::nullopt});
        }
        s.key.v = SortKey::Column{col};
    }
    return out;
}

// Takes the rows by value so that the value can be moved out. Sort columns are appended behind the
// visible items, so they do not displace column 0.
Value first_value(OutputRows rows) {
    if (rows.empty() || rows.front().empty())
        return Value{};
    return std::move(rows.front().front());
}

}  // namespace

NameSet subquery_own_vars(const Query& body) {
    NameSet out;
    for (const MatchStatement& m : body.matches)
        out.merge(m.pattern.element_variables());
    return out;
}

std::vector<std::string> subquery_pin_vars(const Query& body, const NameSet& outer_names) {
    std::vector<std::string> out;
    for (const std::string& v : undeclared_reads(body))
        if (outer_names.contains(v))
            out.push_back(v);
    return out;  // a std::set walks in byte order
}

Value project_subquery_return(EngineContext& ctx, const Query& body, const BindingRows& rows) {
    if (!body.returns)
        return Value{};
    // Copied because column_specs may append hidden sort items, and the body is reused for other
    // rows.
    std::vector<ReturnItem> items = *body.returns;
    std::vector<SortSpec> specs;
    if (body.order_by)
        specs = column_specs(*body.order_by, items);
    // Hidden sort items must be in the list before projection, as sorting works on the projected
    // columns and no longer sees the bindings.
    OutputRows out = groups(body) ? project_grouped(ctx, items, body.group_by, rows)
                                  : project_rows(ctx, items, rows, false);
    // One row is enough from the sort, because the result is the first value alone.
    if (body.order_by)
        out = sort_projected_rows(std::move(out), specs, 1);
    return first_value(std::move(out));
}

Value eval_exists(EngineContext& ctx, const BindingEnv& row, const Query& body, uint32_t id,
                  bool negated) {
    const Shape s = correlation_of(ctx, body, row);
    bool exists = false;
    if (s.kind == Correlation::Uncorrelated) {
        std::optional<bool> known;
        if (s.memoisable) {
            auto memo = ctx.exists_memo.borrow();
            auto it = memo->find(id);
            if (it != memo->end())
                if (const auto* a = std::get_if<ExistsMemoEntry::Answer>(&it->second.v))
                    known = a->exists;
        }
        if (known) {
            exists = *known;
        } else {
            // A limit of 1 suffices, as a single row settles existence.
            exists = !run_match_clauses(ctx, body, 1).empty();
            if (s.memoisable)
                ctx.exists_memo.borrow_mut()->insert_or_assign(
                    id, ExistsMemoEntry{ExistsMemoEntry::Answer{exists}});
        }
    } else if (s.kind == Correlation::PinFrame) {
        exists = !run_in_frame(ctx, row, body, s.pins, 1).empty();
    } else {
        std::optional<BindingKey> key = key_of(row, s.shared);
        // Without an element for a shared variable nothing can match, so exists is false and the
        // XOR reduces to `negated`: EXISTS gives false, NOT EXISTS gives true.
        if (!key)
            return Value{Value::Bool{negated}};
        exists = exists_keyed(ctx, row, body, id, s, *key);
    }
    return Value{Value::Bool{exists != negated}};
}

Value eval_value_subquery(EngineContext& ctx, const BindingEnv& row, const Query& body,
                          uint32_t id) {
    const Shape s = correlation_of(ctx, body, row);
    if (s.kind == Correlation::PinFrame)
        return project_subquery_return(ctx, body, run_in_frame(ctx, row, body, s.pins, 0));
    // An uncorrelated body comes here too: its key is empty, so all body rows fall into one group
    // and later rows find the answer under that same empty key.
    std::optional<BindingKey> key = key_of(row, s.shared);
    if (!key)
        return Value{};
    bool has_per_key = false;
    if (s.memoisable) {
        auto memo = ctx.value_memo.borrow();
        auto it = memo->find(id);
        if (it != memo->end()) {
            auto found = it->second.by_key.find(*key);
            if (found != it->second.by_key.end())
                return found->second;
            // An entry from a full run knows all keys that have body rows, so a missing key means
            // there are none and the default applies. A per-key entry lacks that knowledge, and
            // the key must be computed.
            if (!it->second.per_key)
                return it->second.default_value;
            has_per_key = true;
        }
    }
    // Pinned runs push no scope frame, so a body with pins is excluded, and this branch projects
    // row by row, so a grouping body is excluded as well.
    const bool may_pin = s.memoisable && !env_flag("MIRELO_DISABLE_VALUE_SUBQUERY_PIN") &&
                         s.pins.empty() && !groups(body) && pin_shape_allowed(body, row, s.shared);
    if (may_pin) {
        if (std::optional<BindingRows> rows = pinned_rows(ctx, body, row, s.shared)) {
            std::vector<ReturnItem> items = *body.returns;
            std::vector<SortSpec> specs;
            if (body.order_by)
                specs = column_specs(*body.order_by, items);
            OutputRows out = project_rows(ctx, items, *rows, false);
            if (body.order_by)
                out = sort_projected_rows(std::move(out), specs, 1);
            Value v = first_value(std::move(out));
            auto memo = ctx.value_memo.borrow_mut();
            auto it = memo->find(id);
            // The entry is fetched anew after the join. Its `per_key` flag keeps the Null default
            // from being taken as the answer for keys not yet computed.
            if (!has_per_key || it == memo->end() || !it->second.per_key)
                it = memo->insert_or_assign(id, ValueMemoEntry{Value{}, {}, true}).first;
            it->second.by_key.insert_or_assign(std::move(*key), v);
            return v;
        }
    }
    BindingRows rows = run_match_clauses(ctx, body, 0);
    // Rows grouped by key in order of first appearance, so each key's rows keep body order.
    BindingKeyMap<size_t> slot;
    std::vector<BindingRows> grouped;
    std::vector<BindingKey> keys;
    for (BindingRow& r : rows) {
        std::optional<BindingKey> k = key_of(r.env, s.shared);
        if (!k)
            continue;
        // The size is read before the new group is added, so it is the index that group will get.
        // Rows with keys a, b, a take slots 0, 1, 0, giving groups of two rows and one row.
        auto [it, fresh] = slot.try_emplace(*k, grouped.size());
        if (fresh) {
            grouped.emplace_back();
            keys.push_back(std::move(*k));
        }
        grouped[it->second].push_back(std::move(r));
    }
    ValueMemoEntry entry;
    // Projected over no rows instead of being set to Null, so a key without body rows receives
    // whatever the body's aggregates yield on empty input.
    entry.default_value = project_subquery_return(ctx, body, {});
    for (size_t i = 0; i < grouped.size(); ++i)
        entry.by_key.insert_or_assign(keys[i], project_subquery_return(ctx, body, grouped[i]));
    auto found = entry.by_key.find(*key);
    // Copied out before the entry is moved into the memo.
    Value result = found != entry.by_key.end() ? found->second : entry.default_value;
    if (s.memoisable)
        ctx.value_memo.borrow_mut()->insert_or_assign(id, std::move(entry));
    return result;
}

}  // namespace mirelo
