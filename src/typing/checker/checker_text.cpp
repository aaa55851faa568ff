/*
 * Turns variable types into message text and into the simple types that expressions work with,
 * types literals, and answers questions about union members. The conversions share one scheme: a
 * leaf function handles a single non-union type, and fold_union joins the leaf results along the
 * union tree. Group text goes back through the whole scheme for its inner type. The predicates use
 * any_member instead, which stops at the first match. No state is kept between calls.
 */
#include "typing/checker/checker_text.h"

#include <vector>

namespace mirelo {

namespace {

// Evaluates a binary tree of unions the way f(Union(a, b)) = combine(f(a), f(b)) does, walking
// the left spine in a loop: unions built by folding are left-nested and can be very long.
template <class R, class T, class UnionT, class Leaf, class Combine>
R fold_union(const T& t, Leaf leaf, Combine combine) {
    // For ((a or b) or c) the spine holds the outer union, then the inner one, and cur ends at a.
    // Going backwards then adds b and c in reading order. A right member is folded by recursion,
    // so only nesting on the right costs call depth.
    std::vector<const UnionT*> spine;
    const T* cur = &t;
    while (const auto* u = cur->template get_if<UnionT>()) {
        spine.push_back(u);
        cur = u->first.get();
    }
    R acc = leaf(*cur);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        acc = combine(std::move(acc), fold_union<R, T, UnionT>(*(*it)->second, leaf, combine));
    }
    return acc;
}

// Whether some union member satisfies pred; list and group insides are not members.
template <class Pred>
bool any_member(const SimpleType& t, Pred pred) {
    std::vector<const SimpleType*> stack{&t};
    while (!stack.empty()) {
        const SimpleType* cur = stack.back();
        stack.pop_back();
        if (const auto* u = cur->get_if<SimpleType::Union>()) {
            // The second member is pushed first so that the first is tested first, which keeps the
            // order of the union.
            stack.push_back(u->second.get());
            stack.push_back(u->first.get());
        } else if (pred(*cur)) {
            return true;
        }
    }
    return false;
}

std::string describe_leaf(const VariableType& t) {
    if (const auto* n = t.get_if<VariableType::Node>())
        return "(:" + n->desc.label.fmt() + ")";
    if (const auto* e = t.get_if<VariableType::EdgeDirectional>()) {
        return "-[:" + e->desc.label.fmt() + "]->";
    }
    if (const auto* e = t.get_if<VariableType::EdgeNonDirectional>()) {
        return "~[:" + e->desc.label.fmt() + "]~";
    }
    if (const auto* g = t.get_if<VariableType::Group>()) {
        // The inner type may itself be a union, so it takes the full route: a group over two
        // labels reads group<(:A) or (:B)>.
        return "group<" + describe_variable_type(*g->inner) + ">";
    }
    if (t.is<VariableType::Null>())
        return "Null";
    if (t.is<VariableType::Path>())
        return "path";
    if (const auto* s = t.get_if<VariableType::Scalar>())
        return s->type.fmt();
    return "⊥";
}

SimpleType simple_leaf(const VariableType& t) {
    if (t.is<VariableType::Node>())
        return SimpleType::Node{};
    if (t.is<VariableType::EdgeDirectional>() || t.is<VariableType::EdgeNonDirectional>()) {
        return SimpleType::Edge{};
    }
    // A group loses its element type here and a null its nullness. Callers that must recognise a
    // group have to look at the variable type before converting, as sort_key_type does.
    if (t.is<VariableType::Group>() || t.is<VariableType::Null>())
        return SimpleType::Star{};
    if (t.is<VariableType::Path>())
        return SimpleType::Path{};
    if (const auto* s = t.get_if<VariableType::Scalar>())
        return s->type;
    return SimpleType::Zero{};
}

}  // namespace

std::string describe_variable_type(const VariableType& t) {
    return fold_union<std::string, VariableType, VariableType::Union>(
        t, describe_leaf, [](std::string a, std::string b) {
            a += " or ";
            a += b;
            return a;
        });
}

SimpleType variable_to_simple_type(const VariableType& t) {
    return fold_union<SimpleType, VariableType, VariableType::Union>(
        t, simple_leaf,
        [](SimpleType a, SimpleType b) { return SimpleType::union_(std::move(a), std::move(b)); });
}

SimpleType simple_type_of_literal(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null:
            return SimpleType::Null{};
        case ValueKind::Int:
            return SimpleType::Z{};
        case ValueKind::Float:
            return SimpleType::F{};
        case ValueKind::Str:
            return SimpleType::S{};
        case ValueKind::Bool:
            return SimpleType::B{};
        case ValueKind::List:
            // Elements are not inspected, so an empty list and a list of mixed values get the same
            // type.
            return SimpleType::list(SimpleType::Star{});
        case ValueKind::Record: {
            TypeMap fields;
            for (const auto& [name, field] : v.get<Value::Record>().fields) {
                // Nested records are typed by recursion. If a name occurred twice, the later field
                // would win.
                fields.insert_or_assign(name, simple_type_of_literal(field));
            }
            return SimpleType::record(std::move(fields));
        }
        case ValueKind::Node:
            return SimpleType::Node{};
        case ValueKind::Edge:
            return SimpleType::Edge{};
        case ValueKind::Path:
            return SimpleType::Path{};
        case ValueKind::Date:
            return SimpleType::Date{};
        case ValueKind::LocalDatetime:
            return SimpleType::LocalDatetime{};
    }
    // Reached only for a kind outside the cases above, which is then typed as unknown.
    return SimpleType::Star{};
}

bool includes_any_or_null(const SimpleType& t) {
    return any_member(t, [](const SimpleType& m) {
        return m.is<SimpleType::Star>() || m.is<SimpleType::Null>();
    });
}

bool may_be_numeric(const SimpleType& t) {
    return any_member(t, [](const SimpleType& m) {
        // Zero is accepted along with *, so an expression whose type is already ⊥ is not turned
        // away as non-numeric. One suitable member is enough: int or string passes.
        return m.is<SimpleType::Z>() || m.is<SimpleType::F>() || m.is<SimpleType::Star>() ||
               m.is<SimpleType::Zero>();
    });
}

}  // namespace mirelo
