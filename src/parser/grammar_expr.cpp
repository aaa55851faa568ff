// The expression grammar: operator levels with their precedence, primaries without a keyword
// of their own (literals, names and dot chains, lists, records, comprehensions, written
// types), value types and RETURN items. Keyword forms are in grammar_calls.cpp.
#include <fmt/format.h>

#include "parser/parser.h"

namespace mirelo {

namespace {

bool is_aggregate_keyword(TokenKind k) {
    switch (k) {
        case TokenKind::Count:
        case TokenKind::Sum:
        case TokenKind::Avg:
        case TokenKind::Min:
        case TokenKind::Max:
        case TokenKind::CollectList:
            return true;
        default:
            return false;
    }
}

// Tokens that begin a value type written right after an operand («x INT» is x IS INT).
bool starts_value_type(TokenKind k) {
    // Each kind here must also be able to open a primary, because parse_comparison_level leaves
    // the token unread and hands it to parse_additive.
    switch (k) {
        case TokenKind::Int:
        case TokenKind::Float:
        case TokenKind::Bool:
        case TokenKind::Str:
        case TokenKind::Any:
        case TokenKind::LBracket:
        case TokenKind::LBrace:
        case TokenKind::Star:
            return true;
        default:
            return false;
    }
}

// IN and AS are operators only in the unrestricted form, so for a RETURN item the AS of an alias
// stays unread.
std::optional<BinOp> comparison_op(TokenKind k, bool restricted) {
    switch (k) {
        case TokenKind::Eq:
            return BinOp::Eq;
        case TokenKind::Ne:
            return BinOp::Ne;
        case TokenKind::Lt:
            return BinOp::Lt;
        case TokenKind::Gt:
            return BinOp::Gt;
        case TokenKind::Le:
            return BinOp::Le;
        case TokenKind::Ge:
            return BinOp::Ge;
        case TokenKind::Typed:
            return BinOp::Is;
        case TokenKind::In:
            return restricted ? std::nullopt : std::optional(BinOp::In);
        case TokenKind::As:
            return restricted ? std::nullopt : std::optional(BinOp::As);
        default:
            return std::nullopt;
    }
}

}  // namespace

// Reduces a constant, or minus signs stacked on a numeric constant, to one value, and gives
// nothing for other expressions. It recurses to the innermost operand and negates on the way out:
// for - -3 the steps are 3, -3, 3. parse_list_primary needs this because parse_unary makes -2 a
// Neg node and not a constant.
std::optional<Value> fold_negative_literal(const Expr& e) {
    if (const auto* c = e.get_if<Expr::Const>())
        return c->value;
    const auto* u = e.get_if<Expr::Unop>();
    if (!u || u->op != UnaryOp::Neg)
        return std::nullopt;
    std::optional<Value> inner = fold_negative_literal(*u->operand);
    if (!inner)
        return std::nullopt;
    // Signed negation of the lowest int64_t overflows, which is undefined in C++, so the
    // subtraction runs on uint64_t, where it wraps: 5 becomes 2^64 - 5, which casts back to -5.
    if (const auto* i = inner->get_if<Value::Int>()) {
        // Two's-complement negation: the most negative integer negates to itself.
        return Value(Value::Int{static_cast<int64_t>(0ULL - static_cast<uint64_t>(i->value))});
    }
    if (const auto* f = inner->get_if<Value::Float>())
        return Value(Value::Float{-f->value});
    return std::nullopt;
}

// AND and OR share this lowest level and group to the left, so a OR b AND c is read as (a OR b)
// AND c. Parentheses, list elements and record values come back in through here, so deeper() is
// checked before any token is read.
ParseResult<Expr> Parser::parse_expr() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    MIRELO_TRY(Expr left, parse_comparison());
    while (at(TokenKind::And) || at(TokenKind::Or)) {
        BinOp op = advance().kind == TokenKind::And ? BinOp::And : BinOp::Or;
        // Each further operand pushes the tree built so far one level down, as the left child of
        // the new node, so a long flat chain is also a deep tree. The loops of the other levels
        // check link() in the same way.
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(Expr right, parse_comparison());
        left = Expr::binop(op, std::move(left), std::move(right));
    }
    return left;
}

ParseResult<Expr> Parser::parse_comparison() {
    return parse_comparison_level(false);
}

// The restriction covers only this level of a RETURN item. Inside parentheses parse_expr runs the
// full comparison again, so (x IN xs) is still accepted there.
ParseResult<Expr> Parser::parse_restricted_comparison() {
    return parse_comparison_level(true);
}

// Wraps operand in an IsNull node when IS NULL or IS NOT NULL follows. It peeks before it
// consumes, so on false both operand and the token position are unchanged and the caller can read
// the Typed token as a plain IS.
bool Parser::parse_is_null(Expr& operand) {
    if (!at(TokenKind::Typed))
        return false;
    bool negated;
    if (peek(1).kind == TokenKind::Null) {
        negated = false;
        advance();
        advance();
    } else if (peek(1).kind == TokenKind::Not && peek(2).kind == TokenKind::Null) {
        negated = true;
        advance();
        advance();
        advance();
    } else {
        return false;
    }
    operand = Expr::IsNull{Box<Expr>(std::move(operand)), negated};
    return true;
}

ParseResult<Expr> Parser::parse_comparison_level(bool restricted) {
    DepthGuard depth(*this);
    MIRELO_TRY(Expr left, parse_additive());
    for (;;) {
        // Has to come before comparison_op, which would take the Typed token as BinOp::Is and
        // leave NULL to be read as an ordinary right operand.
        if (parse_is_null(left)) {
            MIRELO_TRY_STATUS(depth.link());
            continue;
        }
        BinOp op;
        if (auto written = comparison_op(current().kind, restricted)) {
            op = *written;
            advance();
        } else if (starts_value_type(current().kind)) {
            // No advance here: the first token of the type is also the first token of the right
            // operand. For «x INT» parse_additive reaches parse_primary, which returns the type,
            // and the result is Is(x, INT).
            op = BinOp::Is;
        } else {
            return left;
        }
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(Expr right, parse_additive());
        left = Expr::binop(op, std::move(left), std::move(right));
    }
}

// Grouping to the left matters for subtraction: 10 - 4 - 3 becomes (10 - 4) - 3, which is 3, and
// not 10 - (4 - 3), which is 9.
ParseResult<Expr> Parser::parse_additive() {
    DepthGuard depth(*this);
    MIRELO_TRY(Expr left, parse_multiplicative());
    while (at(TokenKind::Plus) || at(TokenKind::Minus)) {
        BinOp op = advance().kind == TokenKind::Plus ? BinOp::Add : BinOp::Sub;
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(Expr right, parse_multiplicative());
        left = Expr::binop(op, std::move(left), std::move(right));
    }
    return left;
}

// A star means multiplication only here, after a complete operand. Where an operand is expected,
// parse_primary reads the same token as the type SimpleType::Star.
ParseResult<Expr> Parser::parse_multiplicative() {
    DepthGuard depth(*this);
    MIRELO_TRY(Expr left, parse_unary());
    while (at(TokenKind::Star) || at(TokenKind::Slash)) {
        BinOp op = advance().kind == TokenKind::Star ? BinOp::Mul : BinOp::Div;
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(Expr right, parse_unary());
        left = Expr::binop(op, std::move(left), std::move(right));
    }
    return left;
}

// Prefix operators bind tighter than all binary ones: -a * b is (-a) * b, and NOT a = b is (NOT a)
// = b.
ParseResult<Expr> Parser::parse_unary() {
    DepthGuard depth(*this);
    if (eat(TokenKind::Minus)) {
        MIRELO_TRY_STATUS(depth.deeper());
        MIRELO_TRY(Expr operand, parse_unary());
        return Expr::unop(UnaryOp::Neg, std::move(operand));
    }
    if (eat(TokenKind::Not)) {
        MIRELO_TRY_STATUS(depth.deeper());
        // NOT directly before EXISTS gives a single NotExists node. With a parenthesis between
        // them the result is a Not around an Exists.
        if (eat(TokenKind::Exists)) {
            MIRELO_TRY(Query body, parse_exists_body());
            return Expr::NotExists{Box<Query>(std::move(body))};
        }
        MIRELO_TRY(Expr operand, parse_unary());
        return Expr::unop(UnaryOp::Not, std::move(operand));
    }
    if (eat(TokenKind::Exists)) {
        MIRELO_TRY_STATUS(depth.deeper());
        MIRELO_TRY(Query body, parse_exists_body());
        return Expr::Exists{Box<Query>(std::move(body))};
    }
    return parse_primary();
}

ParseResult<Expr> Parser::parse_primary() {
    // Without the parenthesis these keywords have no case below and end in the error of the
    // default branch.
    if (is_aggregate_keyword(current().kind) && peek(1).kind == TokenKind::LParen) {
        MIRELO_TRY(Aggregate agg, parse_aggregate());
        return Expr::Agg{std::move(agg)};
    }
    switch (current().kind) {
        case TokenKind::Name:
            return parse_name_primary();
        case TokenKind::Number:
            return Expr::constant(Value::Int{advance().number});
        case TokenKind::FloatLit:
            return Expr::constant(Value::Float{advance().float_value});
        case TokenKind::StringLit:
            return Expr::constant(Value::Str{advance().text});
        case TokenKind::True:
            advance();
            return Expr::constant(Value::Bool{true});
        case TokenKind::False:
            advance();
            return Expr::constant(Value::Bool{false});
        case TokenKind::Null:
            advance();
            return Expr::constant(Value::Null{});
        // Type names are operands in their own right, which is how the right side of IS gets its
        // type.
        case TokenKind::Int:
            advance();
            return Expr::type(SimpleType::Z{});
        case TokenKind::Float:
            advance();
            return Expr::type(SimpleType::F{});
        case TokenKind::Bool:
            advance();
            return Expr::type(SimpleType::B{});
        case TokenKind::Str:
            advance();
            return Expr::type(SimpleType::S{});
        case TokenKind::Any:
        case TokenKind::Star:
            advance();
            return Expr::type(SimpleType::Star{});
        case TokenKind::Coalesce:
            return parse_coalesce();
        case TokenKind::Duration:
            return parse_duration();
        case TokenKind::Floor:
            return parse_floor();
        case TokenKind::Cast:
            return parse_cast();
        case TokenKind::Record:
            advance();
            return parse_record();
        case TokenKind::LBrace:
            return parse_record();
        case TokenKind::Value:
            return parse_value_subquery();
        case TokenKind::LParen: {
            advance();
            MIRELO_TRY(Expr inner, parse_expr());
            MIRELO_TRY_STATUS(expect(TokenKind::RParen));
            return inner;
        }
        case TokenKind::LBracket:
            return parse_list_primary();
        default:
            return Err{fmt::format("expected expression, got {}", current().debug())};
    }
}

ParseResult<Expr> Parser::parse_name_primary() {
    // These two words arrive as ordinary names and start a special form only when the next token
    // fits, so a variable called mod is still read as a variable.
    if (check_word("mod") && peek(1).kind == TokenKind::LParen)
        return parse_mod_call();
    if (check_word("case") && next_is_when())
        return parse_case();
    std::string name = advance().text;
    // When no call comes back and there is no error, the name is read on below as a variable or
    // the head of a dot chain. A call is returned at once, so a dot after it is left to the
    // caller.
    if (at(TokenKind::LParen)) {
        MIRELO_TRY(std::optional<Expr> call, parse_builtin_call(name));
        if (call)
            return std::move(*call);
    }
    if (!eat(TokenKind::Dot))
        return Expr::var(std::move(name));
    Token attr = advance();
    if (attr.kind != TokenKind::Name) {
        return Err{fmt::format("expected attribute name after '.', got {}", attr.debug())};
    }
    DepthGuard depth(*this);
    // The first dot makes an attribute of the variable, later ones wrap what was read: a.b.c
    // becomes FieldAccess(attr(a, b), c).
    Expr e = Expr::attr(std::move(name), std::move(attr.text));
    while (eat(TokenKind::Dot)) {
        Token field = advance();
        if (field.kind != TokenKind::Name) {
            return Err{fmt::format("expected field name after '.', got {}", field.debug())};
        }
        MIRELO_TRY_STATUS(depth.link());
        e = Expr::FieldAccess{Box<Expr>(std::move(e)), std::move(field.text)};
    }
    return e;
}

// Tries three readings in order: comprehension, list type, list constant. Each new try starts
// again from the token after the bracket. An empty result from the comprehension leads on to the
// next reading, but an error inside it is returned at once. A failed type is dropped without a
// message, so a faulty list is reported by the constant reading.
ParseResult<Expr> Parser::parse_list_primary() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    advance();  // [
    if (eat(TokenKind::RBracket))
        return Expr::constant(Value::List{});
    size_t start = pos_;
    if (at(TokenKind::Name) && peek(1).kind == TokenKind::In) {
        MIRELO_TRY(std::optional<Expr> comprehension, parse_list_comprehension());
        if (comprehension)
            return std::move(*comprehension);
        pos_ = start;
    }
    {
        // A list type such as «[int]»; anything else is read again as a list constant.
        auto type = parse_value_type();
        // The bracket test is needed as well as ok(): in [int, 5] the type is read without error,
        // but the comma shows that this is no list type.
        if (type.ok() && at(TokenKind::RBracket)) {
            advance();
            return Expr::type(SimpleType::list(std::move(type).value()));
        }
        pos_ = start;
    }
    std::vector<Expr> elements;
    for (;;) {
        MIRELO_TRY(Expr element, parse_expr());
        elements.push_back(std::move(element));
        if (!eat(TokenKind::Comma))
            break;
    }
    MIRELO_TRY_STATUS(expect(TokenKind::RBracket));
    std::vector<Value> values;
    values.reserve(elements.size());
    for (const Expr& element : elements) {
        // Elements are parsed as full expressions and checked only now, so [1, -2] passes and [x]
        // is refused.
        std::optional<Value> v = fold_negative_literal(element);
        if (!v)
            return Err{std::string("non-constant list literal elements are not supported yet")};
        values.push_back(std::move(*v));
    }
    return Expr::constant(Value::List{std::move(values)});
}

// Reads the part after the bracket, as in [x IN xs WHERE x > 1 | x * 2], up to and including the
// closing bracket. An empty result means that this is no comprehension; tokens may have been
// consumed by then, so the caller has to restore the position.
ParseResult<std::optional<Expr>> Parser::parse_list_comprehension() {
    if (!at(TokenKind::Name))
        return std::optional<Expr>();
    std::string var = advance().text;
    if (!eat(TokenKind::In))
        return std::optional<Expr>();
    MIRELO_TRY(Expr source, parse_expr());
    std::optional<Box<Expr>> filter;
    if (eat(TokenKind::Where)) {
        MIRELO_TRY(Expr f, parse_expr());
        filter = Box<Expr>(std::move(f));
        // Once WHERE has been read there is no other reading left, so a missing pipe is an error
        // here and not an empty result.
        MIRELO_TRY_STATUS(expect(TokenKind::Pipe));
    } else if (!eat(TokenKind::Pipe)) {
        return std::optional<Expr>();
    }
    MIRELO_TRY(Expr body, parse_expr());
    MIRELO_TRY_STATUS(expect(TokenKind::RBracket));
    return std::optional<Expr>(Expr::ListComprehension{std::move(var), Box<Expr>(std::move(source)),
                                                       std::move(filter),
                                                       Box<Expr>(std::move(body))});
}

// The token after the first name decides: a colon means values, as in {a: 1}, anything else means
// a record type, as in {a int}. Empty braces are the empty record constant and not a type.
ParseResult<Expr> Parser::parse_record() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    MIRELO_TRY_STATUS(expect(TokenKind::LBrace));
    if (eat(TokenKind::RBrace))
        return Expr::constant(Value::Record{});
    if (!(at(TokenKind::Name) && peek(1).kind == TokenKind::Colon)) {
        MIRELO_TRY(TypeMap fields, parse_record_type_fields());
        return Expr::type(SimpleType::record(std::move(fields)));
    }
    std::vector<ExprField> fields;
    for (;;) {
        Token name = advance();
        if (name.kind != TokenKind::Name)
            return Err{fmt::format("expected field name, got {}", name.debug())};
        MIRELO_TRY_STATUS(expect(TokenKind::Colon));
        MIRELO_TRY(Expr value, parse_expr());
        fields.emplace_back(std::move(name.text), std::move(value));
        if (!eat(TokenKind::Comma))
            break;
    }
    MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    bool all_constant = true;
    for (const auto& field : fields)
        all_constant = all_constant && field.second.is<Expr::Const>();
    if (!all_constant)
        return Expr::Record{std::move(fields)};
    Value::Record record;
    // A repeated name keeps its last value, so {a: 1, a: 2} gives a = 2. A record with a
    // non-constant value was returned above with its whole field list.
    for (auto& [name, value] : fields) {
        record.fields.insert_or_assign(std::move(name),
                                       std::move(value.get_if<Expr::Const>()->value));
    }
    return Expr::constant(std::move(record));
}

// The fields of a record type after its opening brace: name, optional :: or TYPED, type.
ParseResult<TypeMap> Parser::parse_record_type_fields() {
    // Consumes the closing brace too. At least one field is required, so callers deal with empty
    // braces first. For a repeated name the last type stays.
    TypeMap fields;
    for (;;) {
        Token name = advance();
        if (name.kind != TokenKind::Name)
            return Err{fmt::format("expected field name, got {}", name.debug())};
        if (!eat(TokenKind::DoubleColon))
            eat(TokenKind::Typed);
        MIRELO_TRY(SimpleType type, parse_value_type());
        fields.insert_or_assign(std::move(name.text), std::move(type));
        if (!eat(TokenKind::Comma))
            break;
    }
    MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    return fields;
}

ParseResult<SimpleType> Parser::parse_value_type() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    Token t = advance();
    switch (t.kind) {
        case TokenKind::Int:
            return SimpleType(SimpleType::Z{});
        case TokenKind::Float:
            return SimpleType(SimpleType::F{});
        case TokenKind::Bool:
            return SimpleType(SimpleType::B{});
        case TokenKind::Str:
            return SimpleType(SimpleType::S{});
        case TokenKind::Any:
        case TokenKind::Star:
            return SimpleType(SimpleType::Star{});
        case TokenKind::LBracket: {
            MIRELO_TRY(SimpleType element, parse_value_type());
            MIRELO_TRY_STATUS(expect(TokenKind::RBracket));
            return SimpleType::list(std::move(element));
        }
        case TokenKind::LBrace: {
            if (eat(TokenKind::RBrace))
                return SimpleType::record({});
            MIRELO_TRY(TypeMap fields, parse_record_type_fields());
            return SimpleType::record(std::move(fields));
        }
        default:
            return Err{
                fmt::format("expected type (int/float/bool/str/*/[T]/{{k T}}), got {}", t.debug())};
    }
}

// Same loop as parse_expr, but over restricted comparisons. In x AS y the expression stops after
// x, because AS is no operator at that level, and y becomes the alias.
ParseResult<ReturnItem> Parser::parse_return_item() {
    DepthGuard depth(*this);
    MIRELO_TRY(Expr e, parse_restricted_comparison());
    while (at(TokenKind::And) || at(TokenKind::Or)) {
        BinOp op = advance().kind == TokenKind::And ? BinOp::And : BinOp::Or;
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(Expr right, parse_restricted_comparison());
        e = Expr::binop(op, std::move(e), std::move(right));
    }
    std::optional<std::string> alias;
    // An AS without a name after it is left unread for the caller.
    if (at(TokenKind::As) && peek(1).kind == TokenKind::Name) {
        advance();
        alias = advance().text;
    }
    return ReturnItem{std::move(e), std::move(alias)};
}

ParseResult<std::vector<ReturnItem>> Parser::parse_return_items() {
    std::vector<ReturnItem> items;
    for (;;) {
        MIRELO_TRY(ReturnItem item, parse_return_item());
        items.push_back(std::move(item));
        if (!eat(TokenKind::Comma))
            return items;
    }
}

}  // namespace mirelo
