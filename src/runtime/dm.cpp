/*
 * Runs one data-modifying statement, an insert, set, remove or delete with an optional MATCH in
 * front. execute_dm elaborates a copy of the statement, opens a statement on the store and calls
 * run, which collects all matching envs before it changes anything and then applies the operation
 * to one env at a time through Executor. Counts are gathered per row and reach the totals when the
 * row succeeds. An error or internal fault during the run leads to undo_statement, so a failed
 * statement is rolled back as a whole. With a schema given, inserted and changed nodes and edges
 * are checked one by one.
 */
#include "runtime/dm.h"

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "elaborate/elaborate.h"
#include "optimizer/pushdown.h"
#include "optimizer/unroll_repeat.h"
#include "runtime/engine.h"
#include "runtime/eval.h"
#include "runtime/insert_rules.h"
#include "runtime/ltj/triple_index.h"
#include "store/conformance.h"
#include "store/lazy.h"
#include "syntax/subquery_ids.h"

namespace mirelo {

namespace {

using DmError = Err<std::string>;

// The statement as it runs: MATCH part elaborated, operation expressions elaborated (their
// subquery bodies), every subquery numbered for the memo tables.
DmStatement prepare(const DmStatement& parsed) {
    // Works on a clone, because elaboration moves clauses and expressions out and back in while
    // the caller's statement is const.
    DmStatement s = parsed.clone();
    if (!s.matches.empty()) {
        Query q;
        q.matches = std::move(s.matches);
        s.matches = elaborate_query(std::move(q)).matches;
    }
    auto elab = [](Expr& e) { e = elaborate_expr(std::move(e)); };
    std::visit(
        [&](auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, DmOp::Insert>) {
                // Only concatenations hold elements; other shapes are refused when they run.
                for (PathPattern& p : op.patterns) {
                    // An explicit stack walks nested concatenations without recursion, so a long
                    // pattern does not deepen the call stack.
                    std::vector<PathPattern*> todo{&p};
                    while (!todo.empty()) {
                        PathPattern* x = todo.back();
                        todo.pop_back();
                        if (Descriptor* d = x->descriptor())
                            for (ExprField& f : d->value_filters)
                                elab(f.second);
                        if (auto* c = x->get_if<PathPattern::Concat>()) {
                            todo.push_back(&*c->left);
                            todo.push_back(&*c->right);
                        }
                    }
                }
            } else if constexpr (std::is_same_v<T, DmOp::Delete>) {
                for (Expr& e : op.targets)
                    elab(e);
            } else if constexpr (std::is_same_v<T, DmOp::Set>) {
                for (SetItem& item : op.items) {
                    if (auto* p = std::get_if<SetItem::Property>(&item.v))
                        elab(p->value);
                    else if (auto* a = std::get_if<SetItem::AllProperties>(&item.v))
                        for (ExprField& f : a->props)
                            elab(f.second);
                }
            }
        },
        s.op.v);
    // Comes last, so that the numbers are given to the subqueries in the form in which they will
    // run.
    number_subqueries(s);
    return s;
}

// A label expression or a property specification: what a bound node pattern may not carry.
bool carries_type(const Descriptor& d) {
    static const DescriptorType kPlain{};
    return !d.dtype.label.is<LabelType::Star>() || !d.value_filters.empty() ||
           !(d.dtype.props == kPlain.props);
}

// One row's counters, added to the totals only when the row completes.
struct Row {
    DmCounts& totals;
    uint64_t nodes_inserted = 0, edges_inserted = 0, nodes_deleted = 0, edges_deleted = 0;
    uint64_t nodes_modified = 0, edges_modified = 0;
    // To be called once per row: it adds the row's counters without resetting them.
    void commit() {
        totals.nodes_inserted += nodes_inserted;
        totals.edges_inserted += edges_inserted;
        totals.nodes_deleted += nodes_deleted;
        totals.edges_deleted += edges_deleted;
        totals.nodes_modified += nodes_modified;
        totals.edges_modified += edges_modified;
    }
};

// Applies one operation to one env at a time. It borrows the store, the context and the schema,
// which must outlive it; a null schema turns the conformance checks off.
class Executor {
  public:
    Executor(LazyGraphStore& store, EngineContext& ctx, const Schema* schema)
        : store_(store), ctx_(ctx), schema_(schema) {}

    // Works through each pattern twice, first nodes and then edges, because an edge needs the ids
    // of both neighbours. New bindings go into w, so a later pattern can refer to a node made by
    // an earlier one.
    Status<std::string> insert(const DmOp::Insert& op, BindingEnv& w, Row& row) {
        for (const PathPattern& pattern : op.patterns) {
            MIRELO_TRY(std::vector<InsertElement> elements, check_insert_pattern(pattern));
            std::vector<NodeId> nodes;
            for (const InsertElement& el : elements) {
                if (el.is_edge)
                    continue;
                MIRELO_TRY(NodeId id, insert_node(el, w, row));
                nodes.push_back(id);
            }
            size_t node_at = 0;
            // For (a)-[e]->(b) the elements are a, e, b and nodes holds two ids; at e node_at is
            // 1, so the edge joins nodes[0] and nodes[1]. This indexing needs a list that starts
            // and ends with a node.
            for (size_t i = 0; i < elements.size(); ++i) {
                if (!elements[i].is_edge) {
                    ++node_at;
                    continue;
                }
                // An edge sits between the node before it and the one after it.
                MIRELO_TRY_STATUS(
                    insert_edge(elements[i], nodes[node_at - 1], nodes[node_at], w, row));
            }
        }
        return {};
    }

    // Items are applied in the order written, each one resolved, stored and checked before the
    // next. The env is const: the operation changes the store, not the bindings.
    Status<std::string> set(const DmOp::Set& op, const BindingEnv& env, Row& row) {
        for (const SetItem& item : op.items) {
            const std::string& var =
                std::visit([](const auto& x) -> const std::string& { return x.var; }, item.v);
            MIRELO_TRY(Target t, target("SET", env, var));
            std::visit(
                [&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, SetItem::Property>) {
                        // An expression that fails to evaluate stores Null and does not fail the
                        // statement.
                        EvalResult v = eval_expr(ctx_, env, x.value);
                        Value value = v.ok() ? std::move(v).value() : Value{};
                        if (t.edge)
                            store_.set_edge_property(t.id, x.prop, std::move(value));
                        else
                            store_.set_node_property(t.id, x.prop, std::move(value));
                    } else if constexpr (std::is_same_v<T, SetItem::AllProperties>) {
                        PropertyMap map = eval_insert_properties(x.props, ctx_, env);
                        if (t.edge)
                            store_.replace_edge_properties(t.id, std::move(map));
                        else
                            store_.replace_node_properties(t.id, std::move(map));
                    } else {
                        if (t.edge)
                            store_.add_edge_label(t.id, x.label);
                        else
                            store_.add_node_label(t.id, x.label);
                    }
                },
                item.v);
            // Runs after the write, so the schema check sees the new state. It runs per item, so
            // the state between two items of one SET has to conform as well.
            MIRELO_TRY_STATUS(changed(t, row));
        }
        return {};
    }

    Status<std::string> remove(const DmOp::Remove& op, const BindingEnv& env, Row& row) {
        for (const RemoveItem& item : op.items) {
            const std::string& var =
                std::visit([](const auto& x) -> const std::string& { return x.var; }, item.v);
            MIRELO_TRY(Target t, target("REMOVE", env, var));
            if (const auto* p = std::get_if<RemoveItem::Property>(&item.v)) {
                if (t.edge)
                    store_.remove_edge_property(t.id, p->prop);
                else
                    store_.remove_node_property(t.id, p->prop);
            } else {
                const auto& l = std::get<RemoveItem::Label>(item.v);
                if (t.edge)
                    store_.remove_edge_label(t.id, l.label);
                else
                    store_.remove_node_label(t.id, l.label);
            }
            // Taking away a property or label can break the schema too, so removal ends in the
            // same check as SET.
            MIRELO_TRY_STATUS(changed(t, row));
        }
        return {};
    }

    Status<std::string> remove_elements(const DmOp::Delete& op, const BindingEnv& env, Row& row) {
        for (const Expr& target : op.targets) {
            EvalResult r = eval_expr(ctx_, env, target);
            // A target that fails to evaluate or is Null is skipped without an error or a count.
            if (!r.ok() || r->is_null())
                continue;
            if (const auto* e = r->get_if<Value::Edge>()) {
                // Several rows may name one edge: it is deleted, and counted, once.
                if (store_.edge_exists(e->id)) {
                    store_.delete_edge(e->id);
                    ++row.edges_deleted;
                }
            } else if (const auto* n = r->get_if<Value::Node>()) {
                if (op.detach) {
                    detach_delete(n->id, row);
                    continue;
                }
                // Read before the deletion, because afterwards the node is gone either way. A node
                // that an earlier row already deleted is not counted again.
                const bool live = store_.node_exists(n->id);
                // A refusal carries the edges that still hang on the node. Returning the error
                // makes the whole statement fail, including rows already done.
                if (std::optional<NodeDeleteRefusal> refusal = store_.delete_node(n->id)) {
                    return DmError{fmt::format(
                        "DELETE (NODETACH) on node id {}: G1001 dependent object error — {} edges "
                        "still exist; use DETACH DELETE",
                        n->id, refusal->edges.size())};
                }
                if (live)
                    ++row.nodes_deleted;
            } else {
                return DmError{fmt::format(
                    "DELETE: target expression evaluated to {}, expected a node or edge reference",
                    r->debug_text())};
            }
        }
        return {};
    }

  private:
    // The edge flag chooses between the edge and the node calls of the store, and id is read
    // accordingly.
    struct Target {
        bool edge = false;
        uint32_t id = 0;
    };

    // Directed and undirected edges give the same kind of target. A variable bound to Null or to a
    // Group reaches the last error, as it names no single element.
    Result<Target, std::string> target(std::string_view verb, const BindingEnv& env,
                                       const std::string& var) {
        const ElementBinding* b = env.element(var);
        if (!b)
            return DmError{
                fmt::format("{}: variable {} is not bound — needs a preceding MATCH", verb, var)};
        if (const auto* n = b->get_if<ElementBinding::Node>())
            return Target{false, n->id};
        if (const auto* e = b->get_if<ElementBinding::Edge>())
            return Target{true, e->id};
        if (const auto* u = b->get_if<ElementBinding::UndirectedEdge>())
            return Target{true, u->id};
        return DmError{fmt::format("{}: variable {} is not a node or edge reference", verb, var)};
    }

    // Counts per item, not per element: two SET items on one node add 2 to nodes_modified. A count
    // made before a failed check is lost with the row, which is then not committed.
    Status<std::string> changed(const Target& t, Row& row) {
        if (t.edge) {
            ++row.edges_modified;
            if (schema_)
                if (auto m = check_inserted_edge(store_, t.id, *schema_))
                    return DmError{std::move(*m)};
        } else {
            ++row.nodes_modified;
            if (schema_)
                if (auto m = check_inserted_node(store_.node_labels(t.id),
                                                 store_.node_properties(t.id), *schema_))
                    return DmError{std::move(*m)};
        }
        return {};
    }

    Result<LabelType, std::string> labels_of(const InsertElement& el) {
        if (!el.desc)
            return LabelType{LabelType::Star{}};
        return check_insert_labels(el.desc->dtype.label);
    }

    PropertyMap props_of(const InsertElement& el, const BindingEnv& w) {
        if (!el.desc)
            return {};
        return eval_insert_properties(el.desc->value_filters, ctx_, w);
    }

    // A variable that is already bound reuses its node and inserts nothing: in INSERT
    // (a)-[:R]->(b), (a)-[:S]->(c) the second a is the node the first one made. Such a mention may
    // not add labels or properties.
    Result<NodeId, std::string> insert_node(const InsertElement& el, BindingEnv& w, Row& row) {
        if (el.desc && el.desc->var) {
            const std::string& var = *el.desc->var;
            const ElementBinding* b = w.element(var);
            if (b || w.value(var)) {
                if (carries_type(*el.desc))
                    return DmError{fmt::format(
                        "INSERT: variable {} is already bound; bound IEPs cannot carry labels or "
                        "property sets (§16.5 GR10 a.iii)",
                        var)};
                // b is null when the name is bound as a value, and that case ends in the error
                // below.
                if (const auto* n = b ? b->get_if<ElementBinding::Node>() : nullptr)
                    return n->id;
                return DmError{fmt::format("INSERT: variable {} is not a node reference", var)};
            }
        }
        MIRELO_TRY(LabelType labels, labels_of(el));
        PropertyMap props = props_of(el, w);
        // A node can be judged from its labels and properties alone, so the check comes before the
        // insert. It must also precede the moves, which give both away.
        if (schema_)
            if (auto m = check_inserted_node(labels, props, *schema_))
                return DmError{std::move(*m)};
        MIRELO_TRY(NodeId id, store_.insert_node(std::move(labels), std::move(props)));
        if (el.desc && el.desc->var)
            w.bind_element(*el.desc->var, ElementBinding::Node{id});
        ++row.nodes_inserted;
        return id;
    }

    Status<std::string> insert_edge(const InsertElement& el, NodeId before, NodeId after,
                                    BindingEnv& w, Row& row) {
        if (el.desc && el.desc->var && (w.element(*el.desc->var) || w.value(*el.desc->var)))
            return DmError{fmt::format(
                "INSERT: edge variable {} is already bound; insert edge patterns are always "
                "defining (§16.5 GR10 a.i)",
                *el.desc->var)};
        // An id taken from a binding does not prove that the node still exists, so both ends are
        // looked up before the edge is stored.
        for (NodeId end : {before, after})
            if (!store_.node_exists(end))
                return DmError{fmt::format(
                    "INSERT edge: endpoint node id {} is not in the current working graph (G1003)",
                    end)};
        MIRELO_TRY(LabelType labels, labels_of(el));
        PropertyMap props = props_of(el, w);
        const bool directed = el.direction != InsertDirection::Undirected;
        // For (a)<-[e]-(b), before is a and after is b, so Left makes b the source and a the
        // target. Any other direction keeps the written order.
        const NodeId source = el.direction == InsertDirection::Left ? after : before;
        const NodeId target = el.direction == InsertDirection::Left ? before : after;
        MIRELO_TRY(EdgeId id, store_.insert_edge(source, target, directed, std::move(labels),
                                                 std::move(props)));
        ++row.edges_inserted;
        // Unlike a node, the edge is checked once stored, as check_inserted_edge is given its id
        // and the store. A failure is taken back by the statement's undo.
        if (schema_)
            if (auto m = check_inserted_edge(store_, id, *schema_))
                return DmError{std::move(*m)};
        if (el.desc && el.desc->var) {
            if (directed)
                w.bind_element(*el.desc->var, ElementBinding::Edge{id});
            else
                w.bind_element(*el.desc->var, ElementBinding::UndirectedEdge{id});
        }
        return {};
    }

    // Each live incident edge counts once, whichever lists hold it (a directed self-loop is
    // both out and in, a stored undirected self-loop sits twice in its node's list); a node
    // deleted by an earlier row counts nothing.
    void detach_delete(NodeId id, Row& row) {
        if (!store_.node_exists(id))
            return;
        // Collected before the deletion, while the node's lists can still be read. With out edges
        // {1, 2} and in edges {1} the set holds 2 edges.
        boost::unordered_flat_set<EdgeId> edges;
        for (EdgeId e : store_.out_edges(id))
            edges.insert(e);
        for (EdgeId e : store_.in_edges(id))
            edges.insert(e);
        for (EdgeId e : store_.undirected_edges(id))
            edges.insert(e);
        store_.detach_delete_node(id);
        row.edges_deleted += edges.size();
        ++row.nodes_deleted;
    }

    LazyGraphStore& store_;
    EngineContext& ctx_;
    const Schema* schema_;
};

Result<DmCounts, std::string> run(LazyGraphStore& store, const DmStatement& s, const Schema* schema,
                                  EngineContext& ctx) {
    // All envs are collected before the first change, so the operation cannot add to or take from
    // the rows it is working through.
    std::vector<BindingEnv> envs;
    if (s.matches.empty()) {
        // Without a MATCH the operation runs once, on an empty env.
        envs.emplace_back();
    } else {
        Query q;
        q.matches = s.matches;
        BindingRows rows = ctx.run_pattern(optimize_dm_match(q));
        envs.reserve(rows.size());
        for (BindingRow& r : rows)
            envs.push_back(std::move(r.env));
    }
    DmCounts counts;
    Executor exec(store, ctx, schema);
    for (BindingEnv& env : envs) {
        Row row{counts};
        Status<std::string> done = std::visit(
            [&](const auto& op) -> Status<std::string> {
                using T = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<T, DmOp::Insert>)
                    return exec.insert(op, env, row);
                else if constexpr (std::is_same_v<T, DmOp::Set>)
                    return exec.set(op, env, row);
                else if constexpr (std::is_same_v<T, DmOp::Remove>)
                    return exec.remove(op, env, row);
                else
                    return exec.remove_elements(op, env, row);
            },
            s.op.v);
        // The first failing row ends the loop. What earlier rows changed is still in the store at
        // this point; execute_dm undoes it.
        if (!done)
            return Err{std::move(done).error()};
        row.commit();
        // Moved out after the operation, so the env also carries the variables that an insert
        // bound.
        counts.bindings.push_back(std::move(env));
    }
    return counts;
}

}  // namespace

void refresh_triple_index_cache(BorrowCell<std::shared_ptr<const TripleIndex>>& cell,
                                const LazyGraphStore& store, bool succeeded) {
    if (!succeeded) {
        *cell.borrow_mut() = nullptr;
        return;
    }
    // Copying the pointer ends the borrow with this statement, before the mutable borrow below,
    // and keeps the index alive while it is extended.
    std::shared_ptr<const TripleIndex> cached = *cell.borrow();
    if (!cached)
        return;
    // An empty result means the index could not be carried forward, and the cell is then cleared.
    std::optional<TripleIndex> extended = TripleIndex::apply_delta(*cached, store);
    *cell.borrow_mut() =
        extended ? std::make_shared<const TripleIndex>(std::move(*extended)) : nullptr;
}

PathPattern optimize_dm_match(const Query& query) {
    PathPattern joined = query.joined_pattern();
    // Patterns with an optional match or a selected part are returned as joined, without the two
    // rewrites below.
    if (query.has_optional_match() || query.contains_selected())
        return joined;
    return unroll_repeat(push_down_filters(std::move(joined)));
}

// A failing expression becomes Null, and of two entries with the same name the later wins: {x: 1,
// x: 2} stores 2.
PropertyMap eval_insert_properties(const std::vector<ExprField>& props, EngineContext& ctx,
                                   const BindingEnv& env) {
    PropertyMap out;
    for (const auto& [name, expr] : props) {
        EvalResult v = eval_expr(ctx, env, expr);
        out.insert_or_assign(name, v.ok() ? std::move(v).value() : Value{});
    }
    return out;
}

Result<DmCounts, std::string> execute_dm(LazyGraphStore& store, const DmStatement& statement,
                                         const Schema* schema,
                                         std::shared_ptr<const TripleIndex> triple_index) {
    const DmStatement prepared = prepare(statement);
    EngineContext ctx = triple_index
                            ? EngineContext::with_triple_index(store, std::move(triple_index))
                            : EngineContext(store);
    // An internal fault unwinding through the statement takes its changes back too.
    struct Scope {
        LazyGraphStore& store;
        bool open = true;
        ~Scope() {
            if (!open)
                return;
            // The destructor runs during unwinding, where an escaping exception would end the
            // program.
            try {
                store.undo_statement();
            } catch (const InternalFault&) {
                // Already unwinding from a fault: the first one is the one to report.
            }
        }
    } scope{store};
    // Called with the scope already in place, so a fault from here on is undone.
    store.begin_statement();
    Result<DmCounts, std::string> result = run(store, prepared, schema, ctx);
    // Cleared before the store is told the outcome, so the destructor cannot undo a statement that
    // has already been ended or undone.
    scope.open = false;
    if (result)
        store.end_statement();
    else
        store.undo_statement();
    return result;
}

}  // namespace mirelo
