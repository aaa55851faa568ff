// Developer dumps of syntax trees: form and field names as the tree declares them, payloads
// in their own debug forms. Only people read them; nothing parses or compares them.
#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text.h"
#include "syntax/query.h"

namespace mirelo {

namespace {

// append_debug_quoted writes onto the end of a buffer. This wrapper gives it a fresh one, so a
// quoted name can be passed straight as a format argument by the functions below.
std::string quoted(std::string_view s) {
    std::string out;
    append_debug_quoted(out, s);
    return out;
}

// A present string is wrapped in Some(...), so an alias whose own text is None still differs in
// the dump from a missing alias, which prints as the bare word None.
std::string opt_quoted(const std::optional<std::string>& s) {
    return s ? fmt::format("Some({})", quoted(*s)) : "None";
}

// Joins what f returns for each item, in vector order, between square brackets. The separator goes
// in front of each item but the first, so nothing has to be trimmed at the end: no items give [],
// one gives [a], two give [a, b]. The result of f must be something a std::string can append.
template <class T, class F>
std::string list(const std::vector<T>& items, F&& f) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += f(items[i]);
    }
    return out + "]";
}

// Prints the pairs in stored order, the name quoted and the expression through Expr::debug, so
// nested records unfold in place. Nothing is merged or sorted: a name that occurs twice is shown
// twice.
std::string expr_fields(const std::vector<ExprField>& fields) {
    return list(fields, [](const ExprField& f) {
        return fmt::format("({}, {})", quoted(f.first), f.second.debug());
    });
}

// An element without a descriptor prints None. One whose descriptor holds nothing still prints
// Some(Descriptor { ... }) with [] for its empty lists, so the two cases can be told apart in a
// dump.
std::string descriptor_debug(const std::optional<Descriptor>& d) {
    if (!d)
        return "None";
    // In a fmt string {{ and }} stand for single literal braces, and only the plain {} take
    // arguments, in order. The arguments must follow the order of the field names in the text:
    // swapping two strings would still compile and print each under the other's name.
    return fmt::format(
        "Some(Descriptor {{ var: {}, dtype: {}, value_filters: {}, value_preds: {} }})",
        opt_quoted(d->var), d->dtype.debug(), expr_fields(d->value_filters),
        list(d->value_preds, [](const ValuePred& p) {
            return fmt::format("({}, {}, {})", quoted(p.prop), binop_name(p.op),
                               p.value.debug_text());
        }));
}

// The search is rendered first and then set beside the mode, which gives text such as PathPrefix {
// mode: Trail, search: ShortestPaths { count: 2 } }.
std::string prefix_debug(const PathPrefix& p) {
    // std::visit needs the same return type from all handlers. The others return the std::string
    // of fmt::format, so the form without a count has to build a std::string too instead of
    // returning a bare literal.
    std::string search = std::visit(
        Overloaded{
            [](const SearchPrefix::All&) { return std::string("All"); },
            [](const SearchPrefix::Any& a) { return fmt::format("Any {{ count: {} }}", a.count); },
            [](const SearchPrefix::ShortestPaths& s) {
                return fmt::format("ShortestPaths {{ count: {} }}", s.count);
            },
            [](const SearchPrefix::ShortestGroups& s) {
                return fmt::format("ShortestGroups {{ count: {} }}", s.count);
            },
        },
        p.search.v);
    // Indexed by the numeric value of the mode, so the names must stand in the order of the
    // enumerators. A new mode needs its entry here as well, since the index is not checked.
    static constexpr std::string_view kModes[] = {"Walk", "Trail", "Simple", "Acyclic"};
    return fmt::format("PathPrefix {{ mode: {}, search: {} }}", kModes[static_cast<size_t>(p.mode)],
                       search);
}

// Absent items print None and a present but empty list prints Some([]), so a statement with no
// return clause is not confused with one that holds an empty list. The alias of an item is
// optional in its own right and prints None when it is not given.
std::string return_items_debug(const std::optional<std::vector<ReturnItem>>& items) {
    if (!items)
        return "None";
    return fmt::format("Some({})", list(*items, [](const ReturnItem& r) {
                           return fmt::format("ReturnItem {{ expr: {}, alias: {} }}",
                                              r.expr.debug(), opt_quoted(r.alias));
                       }));
}

// Shows which form the key has as well as its contents, so a key given as an expression and one
// that refers to a column stay distinct even where they would sort alike. The column forms print
// col as it is stored, with no lookup of a column name.
std::string sort_key_debug(const SortKey& k) {
    return std::visit(
        Overloaded{
            [](const SortKey::Expr& e) { return fmt::format("Expr({})", e.expr.debug()); },
            [](const SortKey::Column& c) { return fmt::format("Column {{ col: {} }}", c.col); },
            [](const SortKey::ColumnCast& c) {
                return fmt::format("ColumnCast {{ col: {}, ty: {} }}", c.col, c.ty.debug());
            },
            [](const SortKey::ColumnField& c) {
                // The path is printed as a list of separately quoted names. Joined with dots, a
                // name that itself contains a dot would look like two steps.
                return fmt::format("ColumnField {{ col: {}, path: {} }}", c.col,
                                   list(c.path, [](const std::string& s) { return quoted(s); }));
            },
        },
        k.v);
}

// is_optional() alone picks the word, and whatever is not optional prints as Simple. Two
// statements of which the second is optional give [Simple(...), Optional(...)], in the order of
// the vector.
std::string matches_debug(const std::vector<MatchStatement>& matches) {
    return list(matches, [](const MatchStatement& m) {
        return fmt::format("{}({})", m.is_optional() ? "Optional" : "Simple", m.pattern.debug());
    });
}

// Keeps zero apart from no value: 0 gives Some(0), an absent value gives None. For the limits
// printed through it, that is the difference between a limit of zero and no limit.
std::string opt_u32(const std::optional<uint32_t>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

// Each handler prints one node and calls debug() on its children, so the text nests as the tree
// does and needs no parentheses to show grouping. Negating a row count gives Unop { op: Neg,
// operand: Agg(CountStar) }. A form with no matching handler does not compile, so a new kind of
// expression has to be given one here.
std::string Expr::debug() const {
    return std::visit(
        Overloaded{
            [](const Const& x) { return fmt::format("Const({})", x.value.debug_text()); },
            [](const Var& x) { return fmt::format("Var({})", quoted(x.name)); },
            [](const AttrLookup& x) {
                return fmt::format("AttrLookup {{ var: {}, attr: {} }}", quoted(x.var),
                                   quoted(x.attr));
            },
            [](const FieldAccess& x) {
                return fmt::format("FieldAccess {{ base: {}, field: {} }}", x.base->debug(),
                                   quoted(x.field));
            },
            [](const Binop& x) {
                // The dump takes the operator's name from binop_name, whereas Expr::fmt writes the
                // symbol from binop_symbol. The left operand comes first, so a left-deep chain
                // shows its last operator outermost.
                return fmt::format("Binop {{ op: {}, left: {}, right: {} }}", binop_name(x.op),
                                   x.left->debug(), x.right->debug());
            },
            [](const Unop& x) {
                return fmt::format("Unop {{ op: {}, operand: {} }}", unary_op_name(x.op),
                                   x.operand->debug());
            },
            [](const IsNull& x) {
                return fmt::format("IsNull {{ operand: {}, negated: {} }}", x.operand->debug(),
                                   x.negated);
            },
            [](const Coalesce& x) {
                return fmt::format("Coalesce({})",
                                   list(x.args, [](const Expr& e) { return e.debug(); }));
            },
            [](const Call& x) {
                return fmt::format("Call {{ name: {}, args: {} }}", quoted(x.name),
                                   list(x.args, [](const Expr& e) { return e.debug(); }));
            },
            [](const Record& x) {
                return fmt::format("Record {{ fields: {} }}", expr_fields(x.fields));
            },
            [](const ValueSubquery& x) {
                // The whole body goes through Query::debug, so its returns, ordering and limit
                // appear too, while Expr::fmt writes just the match statements of a subquery. The
                // two forms of EXISTS below do the same.
                return fmt::format("ValueSubquery {{ body: {} }}", x.body->debug());
            },
            [](const Case& x) {
                // Branches keep their order, as condition and result pairs. else_expr is an
                // optional box: the star opens the optional and the arrow goes through the box, so
                // the presence test must come before both. A CASE without ELSE prints else_expr:
                // None.
                return fmt::format(
                    "Case {{ branches: {}, else_expr: {} }}",
                    list(x.branches,
                         [](const CaseBranch& b) {
                             return fmt::format("({}, {})", b.first.debug(), b.second.debug());
                         }),
                    x.else_expr ? fmt::format("Some({})", (*x.else_expr)->debug()) : "None");
            },
            [](const ListComprehension& x) {
                return fmt::format(
                    "ListComprehension {{ var: {}, source: {}, filter: {}, body: {} }}",
                    quoted(x.var), x.source->debug(),
                    x.filter ? fmt::format("Some({})", (*x.filter)->debug()) : "None",
                    x.body->debug());
            },
            [](const Type& x) { return fmt::format("Type({})", x.type.debug()); },
            [](const Exists& x) { return fmt::format("Exists {{ body: {} }}", x.body->debug()); },
            [](const NotExists& x) {
                return fmt::format("NotExists {{ body: {} }}", x.body->debug());
            },
            [](const Agg& x) {
                // Alternative 0 of the aggregate is CountStar, which has no operand to print. The
                // std::get below throws if the variant holds anything but GeneralSet, so a further
                // alternative would need its own test before it.
                if (x.aggregate.v.index() == 0)
                    return std::string("Agg(CountStar)");
                const auto& g = std::get<Aggregate::GeneralSet>(x.aggregate.v);
                // Indexed by the numeric value of the kind, so the order of the names must match
                // the enumerators and a new kind must be added here too.
                static constexpr std::string_view kKinds[] = {"Count", "Sum", "Avg",
                                                              "Min",   "Max", "CollectList"};
                return fmt::format("Agg(GeneralSet {{ kind: {}, quantifier: {}, expr: {} }})",
                                   kKinds[static_cast<size_t>(g.kind)],
                                   g.quantifier == SetQuantifier::All ? "All" : "Distinct",
                                   g.expr->debug());
            },
        },
        v);
}

// The same scheme as Expr::debug for path patterns: elements print their descriptor, combining
// forms recurse into their parts. A node with no descriptor joined to a right edge with none gives
// Concat(Node(None), EdgeRight(None)).
std::string PathPattern::debug() const {
    return std::visit(
        Overloaded{
            [](const Node& x) { return fmt::format("Node({})", descriptor_debug(x.desc)); },
            [](const EdgeRight& x) {
                return fmt::format("EdgeRight({})", descriptor_debug(x.desc));
            },
            [](const EdgeLeft& x) { return fmt::format("EdgeLeft({})", descriptor_debug(x.desc)); },
            [](const EdgeUndirected& x) {
                return fmt::format("EdgeUndirected({})", descriptor_debug(x.desc));
            },
            [](const EdgeAnyDirection& x) {
                return fmt::format("EdgeAnyDirection({})", descriptor_debug(x.desc));
            },
            [](const Concat& x) {
                return fmt::format("Concat({}, {})", x.left->debug(), x.right->debug());
            },
            [](const Union& x) {
                return fmt::format("Union({}, {})", x.left->debug(), x.right->debug());
            },
            [](const Filter& x) {
                // The condition is an expression, so the dump crosses here from PathPattern::debug
                // into Expr::debug. It can cross back through a subquery in the condition, whose
                // body holds match patterns of its own.
                return fmt::format("Filter({}, {})", x.pattern->debug(), x.condition.debug());
            },
            [](const Repeat& x) {
                // An absent ub prints None and an ub of 0 prints Some(0). With lb 1 and no ub the
                // tail reads lb: 1, ub: None.
                return fmt::format("Repeat {{ pattern: {}, lb: {}, ub: {} }}", x.pattern->debug(),
                                   x.lb, x.ub ? fmt::format("Some({})", *x.ub) : "None");
            },
            [](const Questioned& x) { return fmt::format("Questioned({})", x.pattern->debug()); },
            [](const Join& x) {
                return fmt::format("Join({}, {})", x.left->debug(), x.right->debug());
            },
            [](const Selected& x) {
                return fmt::format("Selected {{ prefix: {}, pattern: {} }}", prefix_debug(x.prefix),
                                   x.pattern->debug());
            },
            [](const Named& x) {
                return fmt::format("Named {{ var: {}, pattern: {} }}", quoted(x.var),
                                   x.pattern->debug());
            },
        },
        v);
}

// The optional clauses are turned into text first, each starting from or falling back to None, so
// the final format call has one ready string per clause. The fields appear whether they are set or
// not, which keeps dumps of different queries easy to compare by eye.
std::string Query::debug() const {
    std::string nearest_text = "None";
    if (nearest) {
        // The mode has two spellings here: anything other than Rows prints as DistinctVar, so a
        // third mode would need its own branch. The query vector is an expression and is dumped as
        // a tree, not evaluated.
        nearest_text = fmt::format(
            "Some(NearestClause {{ k: {}, mode: {}, var: {}, attr: {}, query: {}, dist_var: {} }})",
            nearest->k, nearest->mode == NearestMode::Rows ? "Rows" : "DistinctVar",
            quoted(nearest->var), quoted(nearest->attr), nearest->query.debug(),
            opt_quoted(nearest->dist_var));
    }
    std::string group_text =
        group_by ? fmt::format("Some({})", list(*group_by, [](const Expr& e) { return e.debug(); }))
                 : "None";
    std::string order_text = "None";
    if (order_by) {
        order_text =
            fmt::format("Some({})", list(*order_by, [](const SortSpec& s) {
                            // Three outcomes: no placement written gives None, and a written one
                            // gives Some(First) or Some(Last). The test for presence must come
                            // first, since the second condition dereferences the optional.
                            std::string nulls = !s.nulls                        ? "None"
                                                : *s.nulls == NullsOrder::First ? "Some(First)"
                                                                                : "Some(Last)";
                            return fmt::format("SortSpec {{ key: {}, dir: {}, nulls: {} }}",
                                               sort_key_debug(s.key),
                                               s.dir == SortDir::Asc ? "Asc" : "Desc", nulls);
                        }));
    }
    // distinct is a bool, which fmt prints as true or false. A limit of 10 ends the text with
    // limit: Some(10) }.
    return fmt::format(
        "Query {{ matches: {}, nearest: {}, group_by: {}, returns: {}, distinct: {}, order_by: {}, "
        "limit: {} }}",
        matches_debug(matches), nearest_text, group_text, return_items_debug(returns), distinct,
        order_text, opt_u32(limit));
}

// Prints the kind of statement around its contents. For a query the word occurs twice, as in
// Query(Query { matches: ... }): the outer one names the statement form and the inner one comes
// from Query::debug.
std::string Statement::debug() const {
    return std::visit(
        Overloaded{
            [](const Query& x) { return fmt::format("Query({})", x.query.debug()); },
            [](const Dm& x) {
                const DmStatement& d = x.statement;
                // The operation is a variant inside the statement, so it is rendered to a string
                // by a visit of its own before the surrounding text is put together. Its handlers
                // must all return std::string, as those of the outer visit do.
                std::string op = std::visit(
                    Overloaded{
                        [](const DmOp::Insert& i) {
                            return fmt::format(
                                "Insert({})",
                                list(i.patterns, [](const PathPattern& p) { return p.debug(); }));
                        },
                        [](const DmOp::Delete& del) {
                            // detach prints as true or false. The targets are full expressions,
                            // listed in the order in which the statement holds them.
                            return fmt::format(
                                "Delete {{ detach: {}, targets: {} }}", del.detach,
                                list(del.targets, [](const mirelo::Expr& e) { return e.debug(); }));
                        },
                        [](const DmOp::Set& s) {
                            return fmt::format(
                                "Set({})", list(s.items, [](const SetItem& item) {
                                    // Items are variants as well, so each list element needs a
                                    // further visit. A property assignment shows its value as a
                                    // tree, and AllProperties lists its pairs through expr_fields
                                    // in the same form as a record.
                                    return std::visit(
                                        Overloaded{
                                            [](const SetItem::Property& p) {
                                                return fmt::format(
                                                    "Property {{ var: {}, prop: {}, value: {} }}",
                                                    quoted(p.var), quoted(p.prop), p.value.debug());
                                            },
                                            [](const SetItem::AllProperties& p) {
                                                return fmt::format(
                                                    "AllProperties {{ var: {}, props: {} }}",
                                                    quoted(p.var), expr_fields(p.props));
                                            },
                                            [](const SetItem::Label& l) {
                                                return fmt::format("Label {{ var: {}, label: {} }}",
                                                                   quoted(l.var), quoted(l.label));
                                            },
                                        },
                                        item.v);
                                }));
                        },
                        [](const DmOp::Remove& r) {
                            return fmt::format(
                                "Remove({})", list(r.items, [](const RemoveItem& item) {
                                    // Same shape as the items of Set, but a removed property has
                                    // no value to show.
                                    return std::visit(
                                        Overloaded{
                                            [](const RemoveItem::Property& p) {
                                                return fmt::format(
                                                    "Property {{ var: {}, prop: {} }}",
                                                    quoted(p.var), quoted(p.prop));
                                            },
                                            [](const RemoveItem::Label& l) {
                                                return fmt::format("Label {{ var: {}, label: {} }}",
                                                                   quoted(l.var), quoted(l.label));
                                            },
                                        },
                                        item.v);
                                }));
                        },
                    },
                    d.op.v);
                // The matches print as [] when the statement has none, while returns and limit
                // print None when absent.
                return fmt::format(
                    "Dm(DmStatement {{ matches: {}, op: {}, returns: {}, limit: {} }})",
                    matches_debug(d.matches), op, return_items_debug(d.returns), opt_u32(d.limit));
            },
            [](const CreateGraphType& x) {
                // Elements are listed in order, each marked Node or Edge, with the rest of the
                // text supplied by the element type's own debug().
                return fmt::format("CreateGraphType {{ name: {}, elements: {} }}", quoted(x.name),
                                   list(x.elements, [](const GraphTypeElement& e) {
                                       return std::visit(
                                           Overloaded{
                                               [](const GraphTypeElement::Node& n) {
                                                   return fmt::format("Node({})", n.type.debug());
                                               },
                                               [](const GraphTypeElement::Edge& n) {
                                                   return fmt::format("Edge({})", n.type.debug());
                                               },
                                           },
                                           e.v);
                                   }));
            },
            [](const UseGraphType& x) {
                return fmt::format("UseGraphType {{ name: {}, is_default: {} }}", quoted(x.name),
                                   x.is_default);
            },
            [](const DropGraphType& x) {
                return fmt::format("DropGraphType {{ name: {} }}", quoted(x.name));
            },
            [](const ShowGraphTypes&) { return std::string("ShowGraphTypes"); },
            [](const ShowGraphType& x) {
                return fmt::format("ShowGraphType {{ name: {} }}", quoted(x.name));
            },
            [](const ShowCurrentGraphType&) { return std::string("ShowCurrentGraphType"); },
            [](const ValidateGraphType& x) {
                return fmt::format("ValidateGraphType {{ name: {} }}", quoted(x.name));
            },
            [](const CreateIndex& x) {
                // The index name is optional and prints None when the statement gives none; label
                // and property are always printed. DropIndex below prints its name without Some,
                // as it is not optional there.
                return fmt::format("CreateIndex {{ name: {}, label: {}, prop: {}, kind: {} }}",
                                   opt_quoted(x.name), quoted(x.label), quoted(x.prop),
                                   index_kind_name(x.kind));
            },
            [](const DropIndex& x) {
                return fmt::format("DropIndex {{ name: {} }}", quoted(x.name));
            },
            [](const ShowIndexes&) { return std::string("ShowIndexes"); },
        },
        v);
}

}  // namespace mirelo
