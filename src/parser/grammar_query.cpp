// Query clauses: MATCH and OPTIONAL MATCH, then the tail in its fixed order: NEAREST, GROUP BY
// (before RETURN or after its items), RETURN [DISTINCT], ORDER BY with the rules that turn sort
// keys into RETURN column references, and LIMIT.
#include "parser/parser.h"

namespace mirelo {

namespace {

// Largest count that NEAREST and LIMIT accept, since both are stored as uint32_t. It is an int64_t
// so that it compares with the result of parse_number without a conversion: 4294967295 passes and
// 4294967296 is refused.
constexpr int64_t kMaxU32 = 4294967295;

// Kinds that parse_sort_spec treats as a direct aggregate when "(" follows. Other function
// keywords, such as Coalesce or Floor, are not listed and go through parse_expr instead.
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

// The first RETURN item whose alias is `name`.
std::optional<uint64_t> alias_column(const std::vector<ReturnItem>& items, std::string_view name) {
    for (size_t i = 0; i < items.size(); ++i) {
        // An item without an alias is skipped. The comparison is exact, so letter case counts, and
        // with duplicate aliases the lowest index wins.
        if (items[i].alias && *items[i].alias == name)
            return i;
    }
    return std::nullopt;
}

// Index of the first RETURN item whose whole expression equals the given one under Expr's own ==.
// The alias plays no part here; alias_column handles that.
std::optional<uint64_t> equal_column(const std::vector<ReturnItem>& items, const Expr& e) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].expr == e)
            return i;
    }
    return std::nullopt;
}

}  // namespace

// Reads a complete query. A leading MATCH may be left out, so the text can start directly with a
// pattern; this is why parse_statement_body sends unknown first tokens here. Once OPTIONAL is
// taken, MATCH must follow.
ParseResult<Query> Parser::parse_query_body() {
    bool optional = false;
    if (eat(TokenKind::Optional)) {
        MIRELO_TRY_STATUS(expect(TokenKind::Match));
        optional = true;
    } else {
        // The result is ignored on purpose: with or without the word, a pattern comes next.
        eat(TokenKind::Match);
    }
    MIRELO_TRY(MatchStatement first, parse_match_clause(optional));
    std::vector<MatchStatement> matches;
    matches.push_back(std::move(first));
    MIRELO_TRY_STATUS(parse_more_matches(matches));
    return parse_query_tail(std::move(matches));
}

// Folds comma-separated patterns to the left, so a, b, c becomes join(join(a, b), c). The caller
// has already consumed MATCH and says through the flag whether OPTIONAL stood before it.
ParseResult<MatchStatement> Parser::parse_match_clause(bool optional) {
    DepthGuard depth(*this);
    MIRELO_TRY(PathPattern pattern, parse_path_pattern());
    while (eat(TokenKind::Comma)) {
        // Each comma deepens the join tree without any recursion, so it is counted as a link; a
        // very long list fails here instead of building an unbounded tree.
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(PathPattern next, parse_path_pattern());
        pattern = PathPattern::join(std::move(pattern), std::move(next));
    }
    // WHERE is read after the last comma, so its condition filters the joined result and can refer
    // to variables from each of the patterns.
    if (eat(TokenKind::Where)) {
        MIRELO_TRY(Expr condition, parse_expr());
        pattern = PathPattern::filter(std::move(pattern), std::move(condition));
    }
    return optional ? MatchStatement::optional(std::move(pattern))
                    : MatchStatement::simple(std::move(pattern));
}

// Appends further clauses to the list the caller started. Finding none is a success and leaves the
// list as it was.
ParseStatus Parser::parse_more_matches(std::vector<MatchStatement>& matches) {
    // Later stages fold all clauses into one left-deep Join, so each clause counts as a level.
    DepthGuard depth(*this);
    for (;;) {
        bool optional = false;
        if (eat(TokenKind::Optional)) {
            MIRELO_TRY_STATUS(expect(TokenKind::Match));
            optional = true;
        } else if (!eat(TokenKind::Match)) {
            // The token that ended the loop is not consumed; the caller uses it to choose what
            // follows.
            return {};
        }
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(MatchStatement clause, parse_match_clause(optional));
        matches.push_back(std::move(clause));
    }
}

// Each clause is tried once, in order, and may be absent. A clause written out of order is not
// consumed here, so parse_statement_end reports it as an unexpected token.
ParseResult<Query> Parser::parse_query_tail(std::vector<MatchStatement> matches) {
    Query query;
    query.matches = std::move(matches);

    // NEAREST, ROWS and TO are not lexer keywords. They arrive as Name tokens and are matched in
    // any letter case, which keeps them usable as ordinary names elsewhere.
    if (eat_word("NEAREST")) {
        auto k = parse_number();
        if (!k.ok())
            return Err{fmt::format("NEAREST requires a non-negative integer count: {}", k.error())};
        // Only the upper bound needs a test: the lexer makes a minus sign its own token, so a
        // number is never negative.
        if (*k > kMaxU32)
            return Err{fmt::format("NEAREST {} exceeds the supported u32 range", *k)};
        const NearestMode mode = eat_word("ROWS") ? NearestMode::Rows : NearestMode::DistinctVar;
        Token var = advance();
        if (var.kind != TokenKind::Name)
            return Err{fmt::format("NEAREST expects a pattern variable after the count, got {}",
                                   var.debug())};
        if (!eat(TokenKind::Dot))
            return Err{fmt::format("NEAREST expects `{}.<vector attribute>`", var.text)};
        Token attr = advance();
        if (attr.kind != TokenKind::Name) {
            return Err{fmt::format("NEAREST expects a vector attribute name after `{}.`, got {}",
                                   var.text, attr.debug())};
        }
        if (!eat_word("TO"))
            return Err{fmt::format("NEAREST {}.{} must be followed by TO <query vector>", var.text,
                                   attr.text)};
        MIRELO_TRY(Expr vector, parse_restricted_comparison());
        std::optional<std::string> dist_var;
        if (eat(TokenKind::As)) {
            Token dist = advance();
            if (dist.kind != TokenKind::Name) {
                return Err{
                    fmt::format("NEAREST ... AS expects a variable name for the distance, got {}",
                                dist.debug())};
            }
            dist_var = std::move(dist.text);
        }
        // The cast loses nothing after the range check above. The strings are moved only at this
        // point because the error messages above still read them.
        query.nearest = NearestClause{static_cast<uint32_t>(*k), mode,
                                      std::move(var.text),       std::move(attr.text),
                                      std::move(vector),         std::move(dist_var)};
    }

    // An empty optional means that no GROUP BY stood here. The result is kept aside until the
    // position after the RETURN items has been tried too.
    MIRELO_TRY(auto group_before, parse_group_by());
    std::optional<std::vector<Expr>> group_after;
    if (eat(TokenKind::Return)) {
        query.distinct = eat(TokenKind::Distinct);
        MIRELO_TRY(auto items, parse_return_items());
        query.returns = std::move(items);
        MIRELO_TRY(auto after, parse_group_by());
        group_after = std::move(after);
        if (group_before && group_after) {
            return Err{ParseError(
                "GROUP BY appears both before RETURN and inside the RETURN body \u2014 specify it "
                "only once "
                "(the canonical position is after the return items per ISO \u00a714.11)")};
        }
    }
    // Without RETURN, group_after is still empty, so the result is the early clause or nothing.
    query.group_by = group_before ? std::move(group_before) : std::move(group_after);

    // Sort keys are resolved against the RETURN items, so query.returns must be filled first. A
    // null pointer tells parse_order_by that there was no RETURN.
    MIRELO_TRY(auto order_by, parse_order_by(query.returns ? &*query.returns : nullptr));
    query.order_by = std::move(order_by);
    MIRELO_TRY(auto limit, parse_limit());
    query.limit = limit;
    return query;
}

// Returns an empty optional when the clause is absent. When present, the list holds at least one
// key, because the loop body runs before the first comma test.
ParseResult<std::optional<std::vector<Expr>>> Parser::parse_group_by() {
    if (!eat(TokenKind::GroupBy))
        return std::optional<std::vector<Expr>>{};
    std::vector<Expr> keys;
    do {
        MIRELO_TRY(Expr key, parse_expr());
        keys.push_back(std::move(key));
    } while (eat(TokenKind::Comma));
    return std::optional<std::vector<Expr>>{std::move(keys)};
}

// Follows the same pattern as parse_group_by: absent gives an empty optional, present gives one or
// more specs. The items pointer may be null and is only passed on.
ParseResult<std::optional<std::vector<SortSpec>>> Parser::parse_order_by(
    const std::vector<ReturnItem>* items) {
    if (!eat(TokenKind::OrderBy))
        return std::optional<std::vector<SortSpec>>{};
    std::vector<SortSpec> specs;
    do {
        MIRELO_TRY(SortSpec spec, parse_sort_spec(items));
        specs.push_back(std::move(spec));
    } while (eat(TokenKind::Comma));
    return std::optional<std::vector<SortSpec>>{std::move(specs)};
}

// Tries the forms of a key in turn: a RETURN alias, a direct aggregate, then a general expression.
// The key stays empty until one form claims it, and each later step runs only while it is empty.
// Direction and null order are read last, whichever form was used.
ParseResult<SortSpec> Parser::parse_sort_spec(const std::vector<ReturnItem>* items) {
    std::optional<SortKey> key;
    // With no RETURN, or an empty item list, there are no columns to refer to, and the key stays a
    // plain expression.
    const bool with_items = items != nullptr && !items->empty();
    if (with_items && at(TokenKind::Name)) {
        // The name is looked up before it is consumed. If it is no alias, the cursor has not moved
        // and parse_expr reads the name from the start.
        if (auto col = alias_column(*items, current().text)) {
            advance();
            if (at(TokenKind::Dot)) {
                std::vector<std::string> path;
                // With alias p on column 0, p.address.city becomes ColumnField 0 with the path
                // address, city. The path is never empty, since a dot was seen before the loop.
                while (eat(TokenKind::Dot)) {
                    Token field = advance();
                    if (field.kind != TokenKind::Name)
                        return Err{
                            fmt::format("expected field name after '.', got {}", field.debug())};
                    path.push_back(std::move(field.text));
                }
                key = SortKey{SortKey::ColumnField{*col, std::move(path)}};
            } else {
                key = SortKey{SortKey::Column{*col}};
            }
        }
    }
    if (!key && with_items && is_aggregate_keyword(current().kind) &&
        peek().kind == TokenKind::LParen) {
        MIRELO_TRY(Aggregate aggregate, parse_aggregate());
        Expr agg = Expr::Agg{std::move(aggregate)};
        // For RETURN a.city, SUM(a.pop) ORDER BY SUM(a.pop), the key equals the second item and
        // becomes Column 1. Without an equal item this is an error, with no fallback to a plain
        // expression.
        auto col = equal_column(*items, agg);
        if (!col) {
            return Err{
                fmt::format("ORDER BY {} is not in the RETURN list \u2014 direct aggregates in "
                            "sort keys must also appear as "
                            "a RETURN item (alias optional).",
                            agg.fmt())};
        }
        key = SortKey{SortKey::Column{*col}};
    }
    if (!key) {
        MIRELO_TRY(Expr e, parse_expr());
        if (with_items) {
            const auto* call = e.get_if<Expr::Call>();
            std::optional<uint64_t> cast_col;
            // Recognizes a CAST whose first argument is a bare variable and whose second is a
            // type. If the variable is a RETURN alias, the key becomes that column plus the target
            // type.
            if (call && call->name == "CAST" && call->args.size() == 2 &&
                call->args[1].is<Expr::Type>()) {
                if (const auto* v = call->args[0].get_if<Expr::Var>())
                    cast_col = alias_column(*items, v->name);
            }
            if (cast_col) {
                // call points into e, so e must still be intact here. It is moved only below, when
                // no column form was found.
                key = SortKey{
                    SortKey::ColumnCast{*cast_col, call->args[1].get_if<Expr::Type>()->type}};
            } else {
                bool any_aggregate = false;
                for (const auto& item : *items)
                    any_aggregate = any_aggregate || item.contains_aggregate();
                // An expression equal to a RETURN item becomes a column only if some item
                // aggregates. RETURN n.city, COUNT(n) ORDER BY n.city gives Column 0, while RETURN
                // n.city ORDER BY n.city keeps the expression.
                if (any_aggregate) {
                    if (auto col = equal_column(*items, e))
                        key = SortKey{SortKey::Column{*col}};
                }
            }
        }
        if (!key)
            key = SortKey{SortKey::Expr{std::move(e)}};
    }

    // Ascending is the default, so writing ASC changes nothing. The null order stays unset unless
    // it is written, which lets later code tell the two cases apart.
    SortSpec spec{std::move(*key), SortDir::Asc, std::nullopt};
    if (eat(TokenKind::Asc) || eat(TokenKind::Ascending)) {
        spec.dir = SortDir::Asc;
    } else if (eat(TokenKind::Desc) || eat(TokenKind::Descending)) {
        spec.dir = SortDir::Desc;
    }
    if (eat(TokenKind::NullsFirst)) {
        spec.nulls = NullsOrder::First;
    } else if (eat(TokenKind::NullsLast)) {
        spec.nulls = NullsOrder::Last;
    }
    return spec;
}

// LIMIT 0 is valid and returns 0, which differs from the empty optional returned when there is no
// LIMIT.
ParseResult<std::optional<uint32_t>> Parser::parse_limit() {
    if (!eat(TokenKind::Limit))
        return std::optional<uint32_t>{};
    auto n = parse_number();
    if (!n.ok())
        return Err{fmt::format("LIMIT requires a non-negative integer: {}", n.error())};
    if (*n > kMaxU32)
        return Err{fmt::format("LIMIT {} exceeds the supported u32 range", *n)};
    return std::optional<uint32_t>{static_cast<uint32_t>(*n)};
}

}  // namespace mirelo
