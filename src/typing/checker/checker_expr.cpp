// Expression typing and operator signatures.
#include <algorithm>

#include <fmt/format.h>

#include "base/result.h"
#include "typing/checker/checker.h"
#include "typing/checker/checker_text.h"

namespace mirelo {

namespace {

// Works out the type of an expression by recursing over its tree, with variable types taken from a
// TypeEnvironment. infer_expr picks the rule for each expression kind and hands operators to
// infer_binop and function calls to infer_call. Operators are judged by overlap: binop_signature
// or unop_signature gives the expected operand types, and an operand fails when its meet with them
// is Zero. Problems are appended to the shared errors and warnings lists and typing carries on,
// often with Zero as the result. comprehension_vars is a stack that must be pushed and popped
// around a comprehension's filter and body. Subqueries go back to pattern typing through
// check_exists_body.
SimpleType num() { return SimpleType::make_union(SimpleType::Z{}, SimpleType::F{}); }
SimpleType or_null(SimpleType t) { return SimpleType::make_union(std::move(t), SimpleType::Null{}); }
SimpleType bool_t() { return SimpleType::B{}; }
SimpleType star() { return SimpleType::Star{}; }
bool is_zero(const SimpleType& t) { return t.is<SimpleType::Zero>(); }
bool is_exactly_null(const SimpleType& t) { return t.is<SimpleType::Null>(); }

// Null is added only when an operand may itself be null, so Z + Z gives Z | F, while Z + (Z |
// Null) gives Z | F | Null.
SimpleType with_null(SimpleType result, const SimpleType& l, const SimpleType& r) {
    if (l.contains_null() || r.contains_null()) {
        return SimpleType::union_(std::move(result), SimpleType::Null{});
    }
    return result;
}

// int and float union members both become int | float: the engine compares numbers
// numerically, so a comparison of an int with a float is well typed.
SimpleType widen_numbers(const SimpleType& t) {
    // Recursion reaches each member of a nested union: Z | S becomes (Z | F) | S. Only union
    // members are widened, so a list of Z comes back unchanged.
    if (const auto* u = t.get_if<SimpleType::Union>()) {
        return SimpleType::make_union(widen_numbers(*u->first), widen_numbers(*u->second));
    }
    if (t.is<SimpleType::Z>() || t.is<SimpleType::F>()) return num();
    return t;
}

// The exact meet is preferred and widening is the fallback. Z against F only overlaps once both
// sides have become Z | F; Z against S stays empty even then, which is how binop_signature
// recognises an undefined comparison.
SimpleType comparison_meet(const SimpleType& l, const SimpleType& r) {
    SimpleType m = SimpleType::meet(l, r);
    if (!m.is_empty()) return m;
    return SimpleType::meet(widen_numbers(l), widen_numbers(r));
}

constexpr std::string_view kMathBuiltins[] = {"LN",   "ABS",  "SIN",   "COS",   "TAN",
                                              "EXP",  "POW",  "LOG",   "SQRT",  "CEIL",
                                              "SIGN", "FLOOR", "ROUND", "RADIANS", "DEGREES"};
constexpr std::string_view kPathBuiltins[] = {"ELEMENTS", "NODES", "EDGES", "PATH_LENGTH",
                                              "CARDINALITY"};

template <class R>
bool contains_name(const R& names, std::string_view name) {
    // The match is exact and case-sensitive, so a function name has to arrive in the upper-case
    // spelling of the tables.
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

// Returns the expected left type, the expected right type and the result type. A Zero result marks
// the operator as undefined for this pair of operands, and infer_binop rejects it even when both
// operands fit the expected types.
BinopSignature binop_signature(BinOp op, const SimpleType& l, const SimpleType& r) {
    switch (op) {
        case BinOp::Add:
        case BinOp::Sub:
        case BinOp::Mul:
        // The result is not narrowed to the operands: two Z operands still give Z | F.
        case BinOp::Div: return {or_null(num()), or_null(num()), with_null(num(), l, r)};
        case BinOp::Mod:
            return {or_null(SimpleType::Z{}), or_null(SimpleType::Z{}),
                    with_null(SimpleType::Z{}, l, r)};
        case BinOp::Lt:
        case BinOp::Gt:
        case BinOp::Le:
        case BinOp::Ge:
        case BinOp::Eq:
        case BinOp::Ne: {
            // Equality needs only overlapping types, whereas an ordering also needs an overlap
            // made of comparable scalars. Two node types can therefore be tested with Eq but not
            // with Lt.
            bool ordering = op != BinOp::Eq && op != BinOp::Ne;
            // A bare null operand is let through before the meet is taken. Against Z the meet
            // would be empty and the comparison would count as undefined, although its type is
            // simply B | Null.
            if (is_exactly_null(l) || is_exactly_null(r)) return {star(), star(), with_null(bool_t(), l, r)};
            SimpleType m = comparison_meet(l, r);
            if (m.is_empty() || (ordering && !is_comparable(m))) {
                return {star(), star(), SimpleType::Zero{}};
            }
            return {star(), star(), with_null(bool_t(), l, r)};
        }
        case BinOp::And:
        case BinOp::Or: return {or_null(bool_t()), or_null(bool_t()), with_null(bool_t(), l, r)};
        case BinOp::Is:
        // infer_binop settles both operators itself when the right side is a type expression, so
        // this row serves only the other forms.
        case BinOp::As: return {star(), star(), bool_t()};
        case BinOp::In: return {star(), SimpleType::list(star()), with_null(bool_t(), l, r)};
    }
    // Reached only by an operator value outside the cases above; the Zero result makes infer_binop
    // report it as undefined.
    return {star(), star(), SimpleType::Zero{}};
}

// The pair holds the expected operand type first and the result type second. Whatever is not Not
// is treated as numeric, so a new logical operator would need its own line here.
std::pair<SimpleType, SimpleType> unop_signature(UnaryOp op) {
    if (op == UnaryOp::Not) return {bool_t(), bool_t()};
    return {num(), num()};
}

// One member that is not a scalar spoils the whole union: Z | Null is comparable, Z | List is not.
// Unions are unfolded on an explicit stack, so deep nesting costs no recursion. The order of the
// two pushes affects only which member is looked at first, not the answer.
bool is_comparable(const SimpleType& t) {
    std::vector<const SimpleType*> stack{&t};
    while (!stack.empty()) {
        const SimpleType* cur = stack.back();
        stack.pop_back();
        if (const auto* u = cur->get_if<SimpleType::Union>()) {
            stack.push_back(u->second.get());
            stack.push_back(u->first.get());
            continue;
        }
        bool scalar = cur->is<SimpleType::Z>() || cur->is<SimpleType::F>() ||
                      cur->is<SimpleType::B>() || cur->is<SimpleType::S>() ||
                      cur->is<SimpleType::Star>() || cur->is<SimpleType::Null>() ||
                      cur->is<SimpleType::Date>() || cur->is<SimpleType::LocalDatetime>();
        if (!scalar) return false;
    }
    return true;
}

bool value_conforms_to(const Value& value, const SimpleType& type) {
    if (const auto* u = type.get_if<SimpleType::Union>()) {
        // One member of the union has to accept the whole value. The list [1, 'a'] conforms to a
        // list of Z | S, but not to the union of a list of Z and a list of S.
        return value_conforms_to(value, *u->first) || value_conforms_to(value, *u->second);
    }
    bool any = type.is<SimpleType::Star>();
    switch (value.kind()) {
        case ValueKind::Null: return any || type.is<SimpleType::Null>();
        case ValueKind::Int: return any || type.is<SimpleType::Z>();
        case ValueKind::Float: return any || type.is<SimpleType::F>();
        case ValueKind::Str: return any || type.is<SimpleType::S>();
        case ValueKind::Bool: return any || type.is<SimpleType::B>();
        case ValueKind::List: {
            if (any) return true;
            const auto* l = type.get_if<SimpleType::List>();
            if (!l) return false;
            // An empty list never enters this loop and so conforms to a list of whatever element
            // type.
            for (const Value& item : value.get<Value::List>().items) {
                if (!value_conforms_to(item, *l->element)) return false;
            }
            return true;
        }
        case ValueKind::Record: {
            if (any) return true;
            const auto* r = type.get_if<SimpleType::Record>();
            const auto& fields = value.get<Value::Record>().fields;
            // Field sets must agree exactly. The loop below only looks up the value's fields in
            // the type, so without the size test {a: 1} would pass for a type that also demands b.
            if (!r || r->fields.size() != fields.size()) return false;
            for (const auto& [name, field] : fields) {
                auto it = r->fields.find(name);
                if (it == r->fields.end() || !value_conforms_to(field, it->second)) return false;
            }
            return true;
        }
        case ValueKind::Node: return any || type.is<SimpleType::Node>();
        case ValueKind::Edge: return any || type.is<SimpleType::Edge>();
        case ValueKind::Path: return any || type.is<SimpleType::Path>();
        case ValueKind::Date:
        case ValueKind::LocalDatetime: return any;
    }
    return false;
}

SimpleType Checker::infer_binop(const TypeEnvironment& env, const Expr::Binop& top) {
    // One operator, given its left operand's type.
    auto step = [&](const Expr::Binop& b, SimpleType l) -> SimpleType {
        // A type on the right is not an operand, so no signature is consulted and the answer is B
        // whatever the left type is.
        if (b.op == BinOp::Is && b.right->is<Expr::Type>()) return bool_t();
        if (b.op == BinOp::As) {
            // The result is what the named type and the operand's type have in common: an operand
            // of type Z | S narrowed to Z comes out as Z. Disjoint types give an empty result with
            // no warning from this step.
            if (const auto* t = b.right->get_if<Expr::Type>()) return SimpleType::meet(t->type, l);
        }
        SimpleType r = infer_expr(env, *b.right);
        BinopSignature sig = binop_signature(b.op, l, r);
        // Overlap is enough; the operand need not fit entirely. Z | S is accepted by Add because
        // its Z part meets the expected numbers.
        bool left_bad = is_zero(SimpleType::meet(l, sig.left));
        bool right_bad = is_zero(SimpleType::meet(r, sig.right));
        // And and Or are rejected only when both operands miss B | Null, the other operators as
        // soon as one operand misses its expected type.
        bool operands_bad = (b.op == BinOp::And || b.op == BinOp::Or) ? (left_bad && right_bad)
                                                                       : (left_bad || right_bad);
        // The second test catches comparisons, whose expected operand types are Star and which
        // signal a mismatch through the Zero result alone.
        if (operands_bad || sig.result.is_empty()) {
            warnings.push_back(fmt::format("Binop {} between types {} and {} is not defined",
                                           binop_name(b.op), l.fmt(), r.fmt()));
            return SimpleType::Zero{};
        }
        return sig.result;
    };
    // Operator chains are left-deep: walk the left spine without recursing, innermost first,
    // so the messages come in the order a recursive walk would give them.
    std::vector<const Expr::Binop*> spine{&top};
    const Expr* leftmost = top.left.get();
    while (const auto* b = leftmost->get_if<Expr::Binop>()) {
        spine.push_back(b);
        leftmost = b->left.get();
    }
    SimpleType l = infer_expr(env, *leftmost);
    // Runs from the last spine entry, the innermost operator, out to top. For a + b + c the spine
    // is [outer, inner] and leftmost is a: index 1 types a + b, then index 0 combines that with c.
    // The decrement sits in the condition because the index is unsigned.
    for (size_t i = spine.size(); i-- > 0;) l = step(*spine[i], std::move(l));
    return l;
}

SimpleType Checker::infer_call(const TypeEnvironment& env, const Expr::Call& call) {
    std::vector<SimpleType> types;
    types.reserve(call.args.size());
    // Arguments are typed before the name is looked at, so their own problems are recorded ahead
    // of those of the call, and even for an unknown function.
    for (const Expr& a : call.args) types.push_back(infer_expr(env, a));
    const std::string& name = call.name;
    if (contains_name(kMathBuiltins, name)) {
        bool nullable = false;
        for (const SimpleType& t : types) {
            // A bare null is let past the numeric test; it makes the result nullable instead of
            // raising an error.
            if (!is_exactly_null(t) && !may_be_numeric(t)) {
                errors.push_back(fmt::format("{} expects a numeric argument, got {}", name, t.fmt()));
            }
            nullable = nullable || includes_any_or_null(t);
        }
        // With an argument of exactly Z these two keep the integer type: ABS of Z is Z, while SQRT
        // of Z is F.
        if ((name == "ABS" || name == "SIGN") && !types.empty() && types[0].is<SimpleType::Z>()) {
            return SimpleType::Z{};
        }
        return nullable ? or_null(SimpleType::F{}) : SimpleType(SimpleType::F{});
    }
    if (name == "DATE" || name == "LOCAL_DATETIME") {
        if (!types.empty()) {
            const SimpleType& t = types[0];
            // Star and Record are accepted outright, and other types need some overlap with S. S |
            // Null therefore passes and Z is an error. The call keeps its date type after the
            // error, so the surrounding expression can still be checked.
            if (!t.is<SimpleType::Star>() && !t.is<SimpleType::Record>() &&
                SimpleType::meet(t, SimpleType::S{}).is_empty()) {
                errors.push_back(
                    fmt::format("{} expects a string or a field record, got {}", name, t.fmt()));
            }
        }
        if (name == "DATE") return SimpleType::Date{};
        return SimpleType::LocalDatetime{};
    }
    if (name == "CAST") {
        if (call.args.size() >= 2) {
            // The target must be written as a type expression in second place. The type of the
            // first argument is not compared with it.
            if (const auto* t = call.args[1].get_if<Expr::Type>()) return t->type;
        }
        errors.push_back("CAST is missing its target type");
        return SimpleType::Zero{};
    }
    if (name == "VECTOR") {
        if (call.args.size() != 2) {
            errors.push_back(fmt::format(
                "VECTOR expects two arguments (node id, attribute name), got {}", call.args.size()));
        }
        // A wrong argument count has been recorded but does not stop the check, so the size test
        // is what keeps types[1] in range.
        if (types.size() >= 2 && SimpleType::meet(types[1], SimpleType::S{}).is_empty()) {
            errors.push_back(
                fmt::format("VECTOR expects a string attribute name, got {}", types[1].fmt()));
        }
        return SimpleType::list(SimpleType::F{});
    }
    if (contains_name(kPathBuiltins, name)) {
        // The empty case has to come first because the next branch reads types[0]. After an error
        // the function's normal result type is still returned.
        if (types.empty()) {
            errors.push_back(fmt::format("{} expects one PATH argument, got none", name));
        } else if (SimpleType::meet(types[0], SimpleType::Path{}).is_empty()) {
            errors.push_back(fmt::format("{} expects a PATH argument, got {}", name, types[0].fmt()));
        }
        if (name == "PATH_LENGTH" || name == "CARDINALITY") return SimpleType::Z{};
        return SimpleType::list(star());
    }
    errors.push_back(fmt::format("unknown built-in function `{}`", name));
    return SimpleType::Zero{};
}

SimpleType Checker::infer_expr(const TypeEnvironment& env, const Expr& expr) {
    auto comprehension_var = [&](const std::string& name) {
        return std::find(comprehension_vars.begin(), comprehension_vars.end(), name) !=
               comprehension_vars.end();
    };
    if (const auto* c = expr.get_if<Expr::Const>()) {
        switch (c->value.kind()) {
            // Literal lists are not inspected element by element; their items count as Star. A
            // literal record becomes Star as a whole, so a later field access on it yields Star
            // and no missing-field warning.
            case ValueKind::List: return SimpleType::list(star());
            case ValueKind::Record: return star();
            default: return simple_type_of_literal(c->value);
        }
    }
    if (const auto* v = expr.get_if<Expr::Var>()) {
        // Asked before the environment, so a comprehension variable hides an outer variable of the
        // same name. Its type is Star whatever the source list holds.
        if (comprehension_var(v->name)) return star();
        if (const VariableType* t = env.get(v->name)) return variable_to_simple_type(*t);
        errors.push_back(fmt::format("Variable {} not found in context", v->name));
        return SimpleType::Zero{};
    }
    if (const auto* a = expr.get_if<Expr::AttrLookup>()) {
        if (comprehension_var(a->var)) return star();
        const VariableType* t = env.get(a->var);
        if (!t) {
            errors.push_back(fmt::format("Variable {} not found in context", a->var));
            return SimpleType::Zero{};
        }
        // A variable of type Zero is known but can match nothing. It gets its own warning here, so
        // that the attribute is not blamed for it.
        if (t->is<VariableType::Zero>()) {
            warnings.push_back(fmt::format("Variable {} is bound to empty type", a->var));
            return SimpleType::Zero{};
        }
        SimpleType p = t->attribute_type(a->attr);
        // Both an empty type and a bare Null count as a missing attribute. The type is returned as
        // it is, so a Null result goes on as Null and not as Zero.
        if (p.is_empty() || is_exactly_null(p)) {
            warnings.push_back(fmt::format("Attribute {} not found in {}", a->attr, t->fmt()));
        }
        return p;
    }
    if (const auto* f = expr.get_if<Expr::FieldAccess>()) {
        SimpleType base = infer_expr(env, *f->base);
        if (base.is<SimpleType::Star>()) return star();
        // A Zero base is handed on silently, which keeps one problem from raising a further
        // warning at each field access above it.
        if (is_zero(base)) return base;
        if (const auto* r = base.get_if<SimpleType::Record>()) {
            if (auto it = r->fields.find(f->field); it != r->fields.end()) return it->second;
            warnings.push_back(fmt::format("Field {} not found in record {}", f->field, base.fmt()));
            return SimpleType::Zero{};
        }
        warnings.push_back(
            fmt::format("Field access <expr>.{} on non-record type {}", f->field, base.fmt()));
        return SimpleType::Zero{};
    }
    if (const auto* b = expr.get_if<Expr::Binop>()) return infer_binop(env, *b);
    if (const auto* u = expr.get_if<Expr::Unop>()) {
        SimpleType t = infer_expr(env, *u->operand);
        auto [expected, result] = unop_signature(u->op);
        if (is_zero(SimpleType::meet(t, expected))) {
            warnings.push_back(
                fmt::format("Unop {} on type {} is not defined", unary_op_name(u->op), t.fmt()));
            return SimpleType::Zero{};
        }
        return result;
    }
    if (const auto* n = expr.get_if<Expr::IsNull>()) {
        // The operand is typed only for the messages it may add; the test answers B, without Null,
        // for whatever type it has.
        infer_expr(env, *n->operand);
        return bool_t();
    }
    if (const auto* c = expr.get_if<Expr::Coalesce>()) {
        // The fold starts from args[0], so an empty argument list cannot be typed at all and is
        // raised as an internal fault, not as a message to the user.
        if (c->args.empty()) throw InternalFault("COALESCE without arguments");
        SimpleType acc = infer_expr(env, c->args[0]);
        for (size_t i = 1; i < c->args.size(); ++i) {
            acc = SimpleType::union_(std::move(acc), infer_expr(env, c->args[i]));
        }
        return acc;
    }
    if (const auto* call = expr.get_if<Expr::Call>()) return infer_call(env, *call);
    if (const auto* r = expr.get_if<Expr::Record>()) {
        TypeMap fields;
        // If a field name occurs twice the later type replaces the earlier one, but both values
        // are still typed and can add messages.
        for (const auto& [name, value] : r->fields) fields.insert_or_assign(name, infer_expr(env, value));
        return SimpleType::record(std::move(fields));
    }
    if (const auto* s = expr.get_if<Expr::ValueSubquery>()) {
        CheckResult body = check_exists_body(*s->body, env);
        if (s->body->returns && !s->body->returns->empty()) {
            // The first RETURN item alone decides the type. It is typed in the body's environment,
            // which holds the outer variables together with those bound inside the subquery.
            return infer_expr(body.env, s->body->returns->front().expr);
        }
        errors.push_back("VALUE subquery has no RETURN item");
        return SimpleType::Zero{};
    }
    if (const auto* c = expr.get_if<Expr::Case>()) {
        SimpleType acc = SimpleType::Zero{};
        for (const auto& [cond, result] : c->branches) {
            SimpleType ct = infer_expr(env, cond);
            // A condition that cannot be boolean only earns a warning; the branch's result type
            // still joins the union below.
            if (is_zero(SimpleType::meet(ct, bool_t()))) {
                warnings.push_back(fmt::format("CASE WHEN condition has non-bool type {}", ct.fmt()));
            }
            acc = SimpleType::union_(std::move(acc), infer_expr(env, result));
        }
        if (c->else_expr) acc = SimpleType::union_(std::move(acc), infer_expr(env, **c->else_expr));
        return acc;
    }
    if (const auto* lc = expr.get_if<Expr::ListComprehension>()) {
        SimpleType source = infer_expr(env, *lc->source);
        if (!source.is<SimpleType::Star>() && !source.is<SimpleType::List>()) {
            warnings.push_back(
                fmt::format("list comprehension source has non-list type {}", source.fmt()));
        }
        // Pushed after the source has been typed, so a source that uses the same name still means
        // the outer variable. Nested comprehensions push on top and remove their own entry before
        // returning, which is why pop_back takes off exactly this one.
        comprehension_vars.push_back(lc->var);
        if (lc->filter) {
            SimpleType ft = infer_expr(env, **lc->filter);
            if (is_zero(SimpleType::meet(ft, bool_t()))) {
                warnings.push_back(
                    fmt::format("list comprehension WHERE has non-bool type {}", ft.fmt()));
            }
        }
        SimpleType body = infer_expr(env, *lc->body);
        comprehension_vars.pop_back();
        return SimpleType::list(std::move(body));
    }
    if (const auto* t = expr.get_if<Expr::Type>()) return t->type;
    if (const auto* e = expr.get_if<Expr::Exists>()) {
        // The body is checked for the messages it adds, and its result is dropped.
        check_exists_body(*e->body, env);
        return bool_t();
    }
    if (const auto* e = expr.get_if<Expr::NotExists>()) {
        check_exists_body(*e->body, env);
        return bool_t();
    }
    // The kinds above have returned by now, so the expression must be an aggregate. A new
    // expression kind needs its branch before this line, because get_if gives null for another
    // kind.
    const auto& agg = expr.get_if<Expr::Agg>()->aggregate;
    const auto* general = std::get_if<Aggregate::GeneralSet>(&agg.v);
    if (!general) return SimpleType::Z{};
    SimpleType arg = infer_expr(env, *general->expr);
    if (auto* g = arg.get_if<SimpleType::Group>()) {
        // The inner type is copied out first because g points into arg; assigning from it directly
        // would overwrite arg while reading a part of it.
        SimpleType inner = *g->inner;
        arg = std::move(inner);
    }
    // Inside a repetition a variable is a Group, and the aggregate works on its members: with a
    // Group of Z, Max gives Z and CollectList gives a list of Z. Sum stays Z | F even for
    // integers.
    switch (general->kind) {
        case AggregateKind::Count: return SimpleType::Z{};
        case AggregateKind::Sum: return num();
        case AggregateKind::Avg: return SimpleType::F{};
        case AggregateKind::Min:
        case AggregateKind::Max: return arg;
        case AggregateKind::CollectList: return SimpleType::list(std::move(arg));
    }
    return arg;
}

}  // namespace mirelo
