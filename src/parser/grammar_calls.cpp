// Built-in calls and special forms: the function-name tables with their canonical names and
// argument counts, MOD, FLOOR, CAST, COALESCE, DURATION, searched CASE, aggregates, and the
// EXISTS and VALUE subquery bodies with the shapes the parser enforces.
#include <array>

#include <fmt/format.h>

#include "parser/parser.h"

namespace mirelo {

namespace {

// Changes just the bytes a to z, by arithmetic and not by locale: 'p' (112) becomes 112 - 97 + 65
// = 80, 'P'. Digits, '_' and the bytes of non-ASCII UTF-8 characters pass through unchanged, so
// the length stays the same.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The reverse mapping, for tables and words that are kept in lower case here, such as the duration
// units and "when".
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One accepted spelling of a numeric function. `written` is compared with the upper-cased name, so
// a new row must be in upper case; `canonical` is the name that goes into the tree and into the
// argument-count error.
struct NumericBuiltin {
    std::string_view written;
    std::string_view canonical;
    size_t args;
};

// The array size must match the number of rows. A size that is too large would leave spare rows
// with an empty name, which an empty input would match. Aliases are rows of their own: CEILING
// maps to CEIL and POWER to POW. FLOOR and MOD are absent because parse_floor and parse_mod_call
// build them.
constexpr std::array<NumericBuiltin, 16> kNumericBuiltins = {{
    {"LN", "LN", 1},
    {"ABS", "ABS", 1},
    {"SIN", "SIN", 1},
    {"COS", "COS", 1},
    {"TAN", "TAN", 1},
    {"EXP", "EXP", 1},
    {"SQRT", "SQRT", 1},
    {"CEIL", "CEIL", 1},
    {"SIGN", "SIGN", 1},
    {"ROUND", "ROUND", 1},
    {"RADIANS", "RADIANS", 1},
    {"DEGREES", "DEGREES", 1},
    {"CEILING", "CEIL", 1},
    {"POW", "POW", 2},
    {"LOG", "LOG", 2},
    {"POWER", "POW", 2},
}};

constexpr std::array<std::string_view, 5> kPathBuiltins = {"NODES", "EDGES", "PATH_LENGTH",
                                                           "CARDINALITY", "ELEMENTS"};

// `millis` is the length of one unit, the factor that parse_duration multiplies the written amount
// by.
struct DurationUnit {
    std::string_view name;
    int64_t millis;
};

// Names are in lower case because the lookup lowers the written unit first. Singular and plural
// are separate rows, since the match is on the whole word.
constexpr std::array<DurationUnit, 13> kDurationUnits = {{
    {"week", 604800000},
    {"weeks", 604800000},
    {"day", 86400000},
    {"days", 86400000},
    {"hour", 3600000},
    {"hours", 3600000},
    {"minute", 60000},
    {"minutes", 60000},
    {"second", 1000},
    {"seconds", 1000},
    {"millis", 1},
    {"millisecond", 1},
    {"milliseconds", 1},
}};

// Answers nullopt for a token that starts no aggregate, which parse_aggregate treats as an
// internal fault and not as a syntax error.
std::optional<AggregateKind> aggregate_kind_of(TokenKind k) {
    switch (k) {
        case TokenKind::Count:
            return AggregateKind::Count;
        case TokenKind::Sum:
            return AggregateKind::Sum;
        case TokenKind::Avg:
            return AggregateKind::Avg;
        case TokenKind::Min:
            return AggregateKind::Min;
        case TokenKind::Max:
            return AggregateKind::Max;
        case TokenKind::CollectList:
            return AggregateKind::CollectList;
        default:
            return std::nullopt;
    }
}

}  // namespace

// Answers the table's own view and not one into `upper`, which is destroyed on return. The view
// points at a string literal, so it stays valid for the whole run and does not depend on `name`
// either.
std::optional<std::string_view> builtin_path_name(std::string_view name) {
    std::string upper = ascii_upper(name);
    for (std::string_view n : kPathBuiltins)
        if (n == upper)
            return n;
    return std::nullopt;
}

std::optional<std::string_view> builtin_temporal_name(std::string_view name) {
    std::string upper = ascii_upper(name);
    if (upper == "DATE")
        return std::string_view("DATE");
    if (upper == "LOCAL_DATETIME")
        return std::string_view("LOCAL_DATETIME");
    return std::nullopt;
}

// Gives the canonical name with its argument count: "power" is raised to "POWER", matches the last
// row and yields {"POW", 2}. The count is not checked here; parse_builtin_call compares it once
// the arguments are parsed.
std::optional<std::pair<std::string_view, size_t>> builtin_numeric_name(std::string_view name) {
    std::string upper = ascii_upper(name);
    for (const NumericBuiltin& b : kNumericBuiltins)
        if (b.written == upper)
            return std::make_pair(b.canonical, b.args);
    return std::nullopt;
}

// Looks ahead without consuming anything. WHEN arrives as an ordinary Name token, so it has to be
// recognised by its text, in any letter case.
bool Parser::next_is_when() const {
    const Token& next = peek(1);
    return next.kind == TokenKind::Name && ascii_lower(next.text) == "when";
}

// An empty optional means that `name` is no built-in; no token has been consumed then, so the
// caller can still read the call another way. Otherwise the parser must stand on the "(", because
// each branch steps over that token without checking it. The four groups of names do not overlap,
// so the order of the tests does not affect the result.
ParseResult<std::optional<Expr>> Parser::parse_builtin_call(std::string_view name) {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    // A path function takes exactly one argument: after the first expression a comma fails the
    // check for ")".
    if (auto path_name = builtin_path_name(name)) {
        advance();  // (
        MIRELO_TRY(Expr arg, parse_expr());
        MIRELO_TRY_STATUS(expect(TokenKind::RParen));
        std::vector<Expr> args;
        args.push_back(std::move(arg));
        return std::optional<Expr>(Expr::Call{std::string(*path_name), std::move(args)});
    }
    if (auto temporal_name = builtin_temporal_name(name)) {
        advance();  // (
        std::vector<Expr> args;
        // The argument of a temporal function is optional, so DATE() gives a call with an empty
        // argument list, and a second argument fails at the ")".
        if (!at(TokenKind::RParen)) {
            MIRELO_TRY(Expr arg, parse_expr());
            args.push_back(std::move(arg));
        }
        MIRELO_TRY_STATUS(expect(TokenKind::RParen));
        return std::optional<Expr>(Expr::Call{std::string(*temporal_name), std::move(args)});
    }
    if (auto numeric = builtin_numeric_name(name)) {
        advance();  // (
        std::vector<Expr> args;
        // Takes as many arguments as are written, whatever the table says, so that a wrong number
        // is reported as a count and not as an unexpected comma or parenthesis.
        do {
            MIRELO_TRY(Expr arg, parse_expr());
            args.push_back(std::move(arg));
        } while (eat(TokenKind::Comma));
        MIRELO_TRY_STATUS(expect(TokenKind::RParen));
        // The message uses the canonical name: POWER(2) is reported as "POW takes 2 arguments, got
        // 1".
        auto [canonical, count] = *numeric;
        if (args.size() != count) {
            return Err{fmt::format("{} takes {} argument{}, got {}", canonical, count,
                                   count == 1 ? "" : "s", args.size())};
        }
        return std::optional<Expr>(Expr::Call{std::string(canonical), std::move(args)});
    }
    // VECTOR is tested apart from the numeric table because a missing second argument has a
    // message of its own, which shows the expected form.
    if (ascii_lower(name) == "vector") {
        advance();  // (
        MIRELO_TRY(Expr node, parse_expr());
        if (!eat(TokenKind::Comma)) {
            return Err{
                std::string("VECTOR expects two arguments: VECTOR(<node id>, '<attribute>')")};
        }
        MIRELO_TRY(Expr attr, parse_expr());
        MIRELO_TRY_STATUS(expect(TokenKind::RParen));
        std::vector<Expr> args;
        args.push_back(std::move(node));
        args.push_back(std::move(attr));
        return std::optional<Expr>(Expr::Call{"VECTOR", std::move(args)});
    }
    return std::optional<Expr>();
}

// MOD(a, b) becomes a binary operator node and not a Call, with the dividend on the left, so later
// stages see a BinOp::Mod and no function name.
ParseResult<Expr> Parser::parse_mod_call() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    advance();  // mod
    MIRELO_TRY_STATUS(expect(TokenKind::LParen));
    MIRELO_TRY(Expr dividend, parse_expr());
    MIRELO_TRY_STATUS(expect(TokenKind::Comma));
    MIRELO_TRY(Expr divisor, parse_expr());
    MIRELO_TRY_STATUS(expect(TokenKind::RParen));
    return Expr::binop(BinOp::Mod, std::move(dividend), std::move(divisor));
}

// Steps over the FLOOR token unchecked, so the caller must have recognised it. The result is a
// Call of the same shape as the one-argument numeric built-ins.
ParseResult<Expr> Parser::parse_floor() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    advance();  // FLOOR
    MIRELO_TRY_STATUS(expect(TokenKind::LParen));
    MIRELO_TRY(Expr arg, parse_expr());
    MIRELO_TRY_STATUS(expect(TokenKind::RParen));
    std::vector<Expr> args;
    args.push_back(std::move(arg));
    return Expr::Call{"FLOOR", std::move(args)};
}

// The target type travels as the second argument of the call, wrapped by Expr::type, so CAST needs
// no node kind of its own. Code that walks the arguments must expect a type there and not a value.
ParseResult<Expr> Parser::parse_cast() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    advance();  // CAST
    MIRELO_TRY_STATUS(expect(TokenKind::LParen));
    MIRELO_TRY(Expr operand, parse_restricted_comparison());
    MIRELO_TRY_STATUS(expect(TokenKind::As));
    MIRELO_TRY(SimpleType target, parse_value_type());
    // The type is tested before the ")" is required, so an unsupported target is reported first
    // even if the parenthesis is missing too. `target` is moved into the tree only after this
    // test, since the message still formats it.
    if (!target.is<SimpleType::Z>() && !target.is<SimpleType::F>()) {
        return Err{fmt::format("CAST target must be INTEGER or FLOAT, got {}", target.fmt())};
    }
    MIRELO_TRY_STATUS(expect(TokenKind::RParen));
    std::vector<Expr> args;
    args.push_back(std::move(operand));
    args.push_back(Expr::type(std::move(target)));
    return Expr::Call{"CAST", std::move(args)};
}

ParseResult<Expr> Parser::parse_coalesce() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    advance();  // COALESCE
    MIRELO_TRY_STATUS(expect(TokenKind::LParen));
    std::vector<Expr> args;
    do {
        MIRELO_TRY(Expr arg, parse_expr());
        args.push_back(std::move(arg));
    } while (eat(TokenKind::Comma));
    MIRELO_TRY_STATUS(expect(TokenKind::RParen));
    // The count is tested once the whole list has been read: COALESCE(a) parses up to its ")" and
    // is then refused. The arguments stay in written order.
    if (args.size() < 2)
        return Err{std::string("COALESCE requires at least two arguments per ISO \u00a720.7")};
    return Expr::Coalesce{std::move(args)};
}

// Rewrites the literal as plain arithmetic in milliseconds, so no duration node reaches the tree.
// DURATION({hours: 1, minutes: 30}) becomes 1 * 3600000 + 30 * 60000, which comes to 5400000. The
// sum is built and not computed here, because an amount may be any expression.
ParseResult<Expr> Parser::parse_duration() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    advance();  // DURATION
    MIRELO_TRY_STATUS(expect(TokenKind::LParen));
    MIRELO_TRY_STATUS(expect(TokenKind::LBrace));
    std::optional<Expr> total;
    for (;;) {
        // A unit is required on each pass, so an empty {} and a comma just before the "}" both end
        // in this error.
        Token unit = advance();
        if (unit.kind != TokenKind::Name) {
            return Err{fmt::format("expected duration unit name, got {}", unit.debug())};
        }
        std::string lower = ascii_lower(unit.text);
        std::optional<int64_t> millis;
        for (const DurationUnit& u : kDurationUnits)
            if (u.name == lower)
                millis = u.millis;
        if (!millis) {
            return Err{
                fmt::format("unsupported DURATION unit '{}' (use "
                            "weeks/days/hours/minutes/seconds/milliseconds)",
                            lower)};
        }
        MIRELO_TRY_STATUS(expect(TokenKind::Colon));
        MIRELO_TRY(Expr amount, parse_expr());
        Expr term = Expr::binop(BinOp::Mul, std::move(amount), Expr::constant(Value::Int{*millis}));
        // Each further term puts the sum so far one level lower on the left, so the tree grows
        // with the list although the parser does not recurse. depth.link() accounts for that
        // growth; without it a long list would escape the depth check.
        if (total) {
            MIRELO_TRY_STATUS(depth.link());
            total = Expr::binop(BinOp::Add, std::move(*total), std::move(term));
        } else {
            total = std::move(term);
        }
        if (!eat(TokenKind::Comma))
            break;
    }
    MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    MIRELO_TRY_STATUS(expect(TokenKind::RParen));
    // The loop cannot be left normally before one term is stored, so `total` holds a value here.
    return std::move(*total);
}

// After CASE the parser looks straight for WHEN, ELSE or END, so an operand written there fails
// with "expected END". Branches keep their written order, and without an ELSE `else_expr` is left
// unset.
ParseResult<Expr> Parser::parse_case() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    advance();  // CASE
    Expr::Case out;
    while (eat_word("when")) {
        MIRELO_TRY(Expr condition, parse_expr());
        if (!eat_word("then"))
            return Err{fmt::format("expected THEN, got {}", current().debug())};
        MIRELO_TRY(Expr result, parse_expr());
        out.branches.emplace_back(std::move(condition), std::move(result));
    }
    if (eat_word("else")) {
        MIRELO_TRY(Expr otherwise, parse_expr());
        out.else_expr = Box<Expr>(std::move(otherwise));
    }
    if (!eat_word("end"))
        return Err{fmt::format("expected END, got {}", current().debug())};
    return Expr(std::move(out));
}

// The caller must already have seen an aggregate keyword; anything else throws InternalFault, as
// it would be an error in the parser and not in the query.
ParseResult<Aggregate> Parser::parse_aggregate() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    Token keyword = advance();
    std::optional<AggregateKind> kind = aggregate_kind_of(keyword.kind);
    if (!kind)
        throw InternalFault("parse_aggregate entered without an aggregate keyword");
    MIRELO_TRY_STATUS(expect(TokenKind::LParen));
    // The star is accepted for COUNT alone and only directly after the "(". With another
    // aggregate, or after DISTINCT, it is left for parse_expr to judge.
    if (*kind == AggregateKind::Count && eat(TokenKind::Star)) {
        MIRELO_TRY_STATUS(expect(TokenKind::RParen));
        return Aggregate{Aggregate::CountStar{}};
    }
    SetQuantifier quantifier = SetQuantifier::All;
    if (eat(TokenKind::Distinct)) {
        quantifier = SetQuantifier::Distinct;
    } else {
        // ALL is consumed and changes nothing, because it is the default already set: SUM(ALL x)
        // and SUM(x) give the same tree.
        eat(TokenKind::All);
    }
    MIRELO_TRY(Expr arg, parse_expr());
    MIRELO_TRY_STATUS(expect(TokenKind::RParen));
    return Aggregate{Aggregate::GeneralSet{*kind, quantifier, Box<Expr>(std::move(arg))}};
}

// The first clause of a subquery body, whose MATCH keyword may be left out.
ParseResult<MatchStatement> Parser::parse_first_subquery_clause() {
    // OPTIONAL must be followed by MATCH; without OPTIONAL the keyword is eaten if it is there and
    // its absence is no error.
    bool optional = false;
    if (eat(TokenKind::Optional)) {
        MIRELO_TRY_STATUS(expect(TokenKind::Match));
        optional = true;
    } else {
        eat(TokenKind::Match);
    }
    return parse_match_clause(optional);
}

ParseResult<Query> Parser::parse_exists_body() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    MIRELO_TRY_STATUS(expect(TokenKind::LBrace));
    MIRELO_TRY(MatchStatement first, parse_first_subquery_clause());
    Query body;
    body.matches.push_back(std::move(first));
    MIRELO_TRY_STATUS(parse_more_matches(body.matches));
    // These cases exist for their messages. Any other token that is not "}" is refused just below
    // by the general check.
    switch (current().kind) {
        case TokenKind::Return:
            return Err{std::string("EXISTS body cannot contain RETURN")};
        case TokenKind::GroupBy:
            return Err{std::string("EXISTS body cannot contain GROUP BY")};
        case TokenKind::OrderBy:
            return Err{std::string("EXISTS body cannot contain ORDER BY")};
        case TokenKind::Limit:
            return Err{std::string("EXISTS body cannot contain LIMIT")};
        default:
            break;
    }
    MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    return body;
}

ParseResult<Expr> Parser::parse_value_subquery() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    advance();  // VALUE
    MIRELO_TRY_STATUS(expect(TokenKind::LBrace));
    MIRELO_TRY(MatchStatement first, parse_first_subquery_clause());
    Query body;
    body.matches.push_back(std::move(first));
    MIRELO_TRY_STATUS(parse_more_matches(body.matches));
    const std::string group_by_message = "VALUE subquery body cannot contain GROUP BY";
    // GROUP BY is tested here, in place of RETURN, and again after the items, so both positions
    // give the same message.
    if (at(TokenKind::GroupBy))
        return Err{group_by_message};
    if (!eat(TokenKind::Return))
        return Err{std::string("VALUE subquery body requires a RETURN clause")};
    if (at(TokenKind::Distinct))
        return Err{std::string("VALUE subquery body cannot use DISTINCT")};
    MIRELO_TRY(std::vector<ReturnItem> items, parse_return_items());
    if (items.size() != 1) {
        return Err{
            fmt::format("VALUE subquery must project exactly one item, got {}", items.size())};
    }
    if (at(TokenKind::GroupBy))
        return Err{group_by_message};
    // parse_order_by is handed the items by address, so they must stay in `items` until it
    // returns; moving them into `body.returns` earlier would leave it an emptied list.
    MIRELO_TRY(body.order_by, parse_order_by(&items));
    MIRELO_TRY(body.limit, parse_limit());
    MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    body.returns = std::move(items);
    return Expr::ValueSubquery{Box<Query>(std::move(body))};
}

}  // namespace mirelo
