// Data-manipulation operations: INSERT, SET, REMOVE and [DETACH | NODETACH] DELETE with the
// RETURN and LIMIT that may follow, and the restrictions the language puts on INSERT patterns.
#include "parser/parser.h"

namespace mirelo {

// Answers the first construct that an INSERT may not contain, or success. Pattern kinds not named
// below leave `message` null and are accepted. A refused kind is reported by its outermost node,
// without looking inside it.
ParseStatus check_insert_syntax(const PathPattern& pattern) {
    // Concatenations are walked iteratively along their right spine, so the leftmost
    // violation is reported first.
    const PathPattern* p = &pattern;
    // For A(BC), the first pass checks A by recursion and steps to BC, the second checks B and
    // steps to C; the loop then ends and C is tested below. Only left sides recurse, so a long
    // right-leaning chain does not deepen the call stack.
    while (const auto* concat = p->get_if<PathPattern::Concat>()) {
        MIRELO_TRY_STATUS(check_insert_syntax(*concat->left));
        p = concat->right.get();
    }
    const char* message = nullptr;
    std::visit(
        [&message](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            if constexpr (std::is_same_v<A, PathPattern::EdgeAnyDirection>) {
                message =
                    "INSERT patterns cannot use any-direction edges (-[]-); pick a direction "
                    "(\u00a716.5)";
            } else if constexpr (std::is_same_v<A, PathPattern::Union>) {
                message = "INSERT patterns cannot use | union (\u00a716.5)";
            } else if constexpr (std::is_same_v<A, PathPattern::Filter>) {
                message = "INSERT patterns cannot have WHERE filters (\u00a716.5)";
            } else if constexpr (std::is_same_v<A, PathPattern::Repeat>) {
                message = "INSERT patterns cannot use {n,m} repetition (\u00a716.5)";
            } else if constexpr (std::is_same_v<A, PathPattern::Questioned>) {
                message = "INSERT patterns cannot use ? optional (\u00a716.5)";
            } else if constexpr (std::is_same_v<A, PathPattern::Join>) {
                message =
                    "INSERT path patterns inside one statement use comma at the top level only "
                    "(\u00a713.2)";
            } else if constexpr (std::is_same_v<A, PathPattern::Selected>) {
                message =
                    "INSERT patterns cannot carry a path pattern prefix "
                    "(WALK/TRAIL/SIMPLE/ACYCLIC/ALL/ANY/SHORTEST) (\u00a716.5)";
            } else if constexpr (std::is_same_v<A, PathPattern::Named>) {
                message = "INSERT patterns cannot bind a path variable (`p = ...`) (\u00a716.5)";
            }
        },
        p->v);
    if (message)
        return Err{ParseError(message)};
    return {};
}

// Parses one operation, then an optional RETURN, then an optional LIMIT, in that order. `matches`
// holds the clauses parsed before it and is moved into the statement unchanged.
ParseResult<DmStatement> Parser::parse_data_statement(std::vector<MatchStatement> matches) {
    std::optional<DmOp> op;
    switch (current().kind) {
        case TokenKind::Insert: {
            advance();
            DmOp::Insert insert;
            do {
                MIRELO_TRY(PathPattern pattern, parse_path_expr());
                // Each pattern is checked as soon as it is parsed, so a forbidden construct in the
                // first is reported before any syntax error in the second. The commas of this loop
                // separate patterns; a comma that ended up inside a pattern as a Join is refused
                // by the check.
                MIRELO_TRY_STATUS(check_insert_syntax(pattern));
                insert.patterns.push_back(std::move(pattern));
            } while (eat(TokenKind::Comma));
            op = DmOp{std::move(insert)};
            break;
        }
        case TokenKind::Set: {
            advance();
            DmOp::Set set;
            do {
                MIRELO_TRY(SetItem item, parse_set_item());
                set.items.push_back(std::move(item));
            } while (eat(TokenKind::Comma));
            op = DmOp{std::move(set)};
            break;
        }
        case TokenKind::Remove: {
            advance();
            DmOp::Remove remove;
            do {
                MIRELO_TRY(RemoveItem item, parse_remove_item());
                remove.items.push_back(std::move(item));
            } while (eat(TokenKind::Comma));
            op = DmOp{std::move(remove)};
            break;
        }
        case TokenKind::Delete:
        case TokenKind::Detach:
        case TokenKind::NoDetach: {
            // Unlike the other cases, this one does not advance first: the current token may be
            // DETACH, NODETACH or DELETE itself, and the expect below consumes DELETE for all
            // three. NODETACH leaves `del.detach` at its default, as a bare DELETE does.
            DmOp::Delete del;
            if (eat(TokenKind::Detach)) {
                del.detach = true;
            } else {
                eat(TokenKind::NoDetach);
            }
            MIRELO_TRY_STATUS(expect(TokenKind::Delete));
            do {
                MIRELO_TRY(Expr target, parse_expr());
                del.targets.push_back(std::move(target));
            } while (eat(TokenKind::Comma));
            op = DmOp{std::move(del)};
            break;
        }
        default:
            return Err{
                fmt::format("expected INSERT, SET, REMOVE or DELETE, got {}", current().debug())};
    }

    // `op` holds a value here, because each case that reaches this line has set it and the default
    // case has returned.
    DmStatement statement{std::move(matches), std::move(*op), std::nullopt, std::nullopt};
    if (eat(TokenKind::Return)) {
        // DISTINCT is accepted here but has nothing to act on: the statement keeps no flag.
        eat(TokenKind::Distinct);
        MIRELO_TRY(auto items, parse_return_items());
        statement.returns = std::move(items);
    }
    // This stands outside the RETURN block, so a LIMIT is also looked for when the statement has
    // no RETURN.
    MIRELO_TRY(auto limit, parse_limit());
    statement.limit = limit;
    return statement;
}

// Shared by SET and REMOVE; `clause` serves only to start the error message. The text is moved
// explicitly because a member of a local is not moved on return by itself.
ParseResult<std::string> Parser::parse_target_variable(std::string_view clause) {
    Token t = advance();
    if (t.kind != TokenKind::Name) {
        return Err{
            fmt::format("{}: expected variable name, got {} (Feature GD04 'simple expression "
                        "support' is not enabled in this MVP)",
                        clause, t.debug())};
    }
    return std::move(t.text);
}

// The token after the variable picks the form: "=" replaces by a property map, "." sets one
// property, and ":" or IS adds a label. For example, `n.age = 3` gives Property{n, age, 3} and
// `n:Person` gives Label{n, Person}.
ParseResult<SetItem> Parser::parse_set_item() {
    MIRELO_TRY(std::string var, parse_target_variable("SET"));
    if (eat(TokenKind::Eq)) {
        MIRELO_TRY_STATUS(expect(TokenKind::LBrace));
        SetItem::AllProperties all{std::move(var), {}};
        // An empty map is accepted and gives an item with no properties. Once an entry has been
        // read, a comma must be followed by another name, so `{a: 1,}` is refused. Entries are
        // kept in written order, and a repeated name is not merged.
        if (!eat(TokenKind::RBrace)) {
            do {
                Token name = advance();
                if (name.kind != TokenKind::Name)
                    return Err{fmt::format("expected property name, got {}", name.debug())};
                MIRELO_TRY_STATUS(expect(TokenKind::Colon));
                MIRELO_TRY(Expr value, parse_expr());
                all.props.emplace_back(std::move(name.text), std::move(value));
            } while (eat(TokenKind::Comma));
            MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
        }
        return SetItem{std::move(all)};
    }
    if (eat(TokenKind::Dot)) {
        Token prop = advance();
        if (prop.kind != TokenKind::Name)
            return Err{fmt::format("SET: expected property name after '.', got {}", prop.debug())};
        MIRELO_TRY_STATUS(expect(TokenKind::Eq));
        MIRELO_TRY(Expr value, parse_expr());
        return SetItem{SetItem::Property{std::move(var), std::move(prop.text), std::move(value)}};
    }
    // The colon and the Typed token lead to the same Label item, so the tree does not record which
    // spelling was used. One label is read per item; another needs its own item after a comma.
    if (eat(TokenKind::Colon) || eat(TokenKind::Typed)) {
        Token label = advance();
        if (label.kind != TokenKind::Name)
            return Err{fmt::format("SET: expected label name, got {}", label.debug())};
        return SetItem{SetItem::Label{std::move(var), std::move(label.text)}};
    }
    // `var` can still be printed here, because it is moved from only inside branches that return.
    return Err{fmt::format(
        "SET: expected '=', '.<prop> = value', ':Label', or 'IS Label' after '{}'", var)};
}

// Follows parse_set_item but takes no value, and has no form for a whole property map: "=" after
// the variable falls through to the last error.
ParseResult<RemoveItem> Parser::parse_remove_item() {
    MIRELO_TRY(std::string var, parse_target_variable("REMOVE"));
    if (eat(TokenKind::Dot)) {
        Token prop = advance();
        if (prop.kind != TokenKind::Name)
            return Err{
                fmt::format("REMOVE: expected property name after '.', got {}", prop.debug())};
        return RemoveItem{RemoveItem::Property{std::move(var), std::move(prop.text)}};
    }
    if (eat(TokenKind::Colon) || eat(TokenKind::Typed)) {
        Token label = advance();
        if (label.kind != TokenKind::Name)
            return Err{fmt::format("REMOVE: expected label name, got {}", label.debug())};
        return RemoveItem{RemoveItem::Label{std::move(var), std::move(label.text)}};
    }
    return Err{fmt::format("REMOVE: expected '.<prop>', ':Label', or 'IS Label' after '{}'", var)};
}

}  // namespace mirelo
