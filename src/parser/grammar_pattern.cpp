// Path patterns and label expressions: prefixes, alternation, concatenation, node and edge
// patterns with their fillers, parenthesised sub-patterns, quantifiers, property specifications.
#include "parser/parser.h"

namespace mirelo {

namespace {

// The tokens that let parse_path_concat go on with another element. They have to match the cases
// of parse_path_primary: a kind missing here would end the path early, and one without a case
// there would turn the end of a path into an error.
bool starts_primary(TokenKind k) {
    switch (k) {
        case TokenKind::LParen:
        case TokenKind::Minus:
        case TokenKind::Tilde:
        case TokenKind::RightArrow:
        case TokenKind::LeftArrow:
        case TokenKind::DashLB:
        case TokenKind::LtDashLB:
        case TokenKind::TildeLB:
            return true;
        default:
            return false;
    }
}

// A value type may follow a property name directly, without "::" or TYPED.
bool starts_value_type(TokenKind k) {
    // The same kinds that parse_value_type accepts as a first token; parse_property_entry passes
    // the token on to it unread.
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

}  // namespace

ParseResult<PathPattern> Parser::parse_path_pattern() {
    std::optional<std::string> path_var;
    // Both tokens are checked before either is consumed, so a pattern without «p =» in front loses
    // nothing.
    if (at(TokenKind::Name) && peek().kind == TokenKind::Eq) {
        path_var = advance().text;
        advance();
    }

    // The prefix parts come in a fixed order: count, mode, PATH or PATHS, GROUP or GROUPS.
    std::optional<PathPrefix> prefix;
    auto eat_path_word = [this] {
        if (!eat_word("PATH"))
            eat_word("PATHS");
    };
    auto mode_or_walk = [this] { return parse_path_mode().value_or(PathMode::Walk); };
    // ALL alone selects all paths, while ALL SHORTEST is stored as the first group of shortest
    // paths, the same as SHORTEST 1 GROUP.
    if (eat(TokenKind::All)) {
        const bool shortest = eat_word("SHORTEST");
        PathMode mode = mode_or_walk();
        eat_path_word();
        prefix = PathPrefix{mode, shortest ? SearchPrefix{SearchPrefix::ShortestGroups{1}}
                                           : SearchPrefix{SearchPrefix::All{}}};
    } else if (eat(TokenKind::Any) || eat_word("ANY")) {
        if (eat_word("SHORTEST")) {
            PathMode mode = mode_or_walk();
            eat_path_word();
            prefix = PathPrefix{mode, SearchPrefix{SearchPrefix::ShortestPaths{1}}};
        } else {
            // The count is optional here and defaults to one, so ANY and ANY 1 give the same
            // prefix.
            MIRELO_TRY(auto count, parse_search_count());
            PathMode mode = mode_or_walk();
            eat_path_word();
            prefix = PathPrefix{mode, SearchPrefix{SearchPrefix::Any{count.value_or(1)}}};
        }
    } else if (eat_word("SHORTEST")) {
        // The count is read before the mode, but what it counts is known only after the path word:
        // SHORTEST 2 TRAIL PATHS asks for two paths, SHORTEST 2 TRAIL PATHS GROUPS for two groups.
        // SHORTEST GROUP counts as one group, and SHORTEST with neither count nor group word is an
        // error.
        MIRELO_TRY(auto count, parse_search_count());
        PathMode mode = mode_or_walk();
        eat_path_word();
        if (eat_word("GROUP") || eat_word("GROUPS")) {
            prefix =
                PathPrefix{mode, SearchPrefix{SearchPrefix::ShortestGroups{count.value_or(1)}}};
        } else if (count) {
            prefix = PathPrefix{mode, SearchPrefix{SearchPrefix::ShortestPaths{*count}}};
        } else {
            return Err{ParseError(
                "SHORTEST requires a positive path count (e.g. `SHORTEST 1`) or the GROUP / GROUPS "
                "keyword")};
        }
    } else if (auto mode = parse_path_mode()) {
        eat_path_word();
        prefix = PathPrefix{*mode, SearchPrefix{SearchPrefix::All{}}};
    }

    MIRELO_TRY(PathPattern pattern, parse_path_expr());
    // WALK with ALL selects nothing out, so it adds no node and ALL WALK gives the same tree as no
    // prefix. The name is put on last, so p = ANY SHORTEST ... becomes Named around Selected.
    if (prefix && !(prefix->mode == PathMode::Walk &&
                    std::holds_alternative<SearchPrefix::All>(prefix->search.v)))
        pattern = PathPattern::Selected{std::move(*prefix), std::move(pattern)};
    if (path_var)
        pattern = PathPattern::Named{std::move(*path_var), std::move(pattern)};
    return pattern;
}

// Consumes a word only when it is one of the four modes. An empty result therefore leaves the
// position alone, and callers can fall back to Walk or treat the prefix as absent.
std::optional<PathMode> Parser::parse_path_mode() {
    if (!at(TokenKind::Name))
        return std::nullopt;
    static constexpr std::pair<std::string_view, PathMode> kModes[] = {
        {"WALK", PathMode::Walk},
        {"TRAIL", PathMode::Trail},
        {"SIMPLE", PathMode::Simple},
        {"ACYCLIC", PathMode::Acyclic},
    };
    for (const auto& [word, mode] : kModes) {
        if (eat_word(word))
            return mode;
    }
    return std::nullopt;
}

// A missing number is no error and gives an empty result, so each caller chooses its own default.
// Zero is refused, which also makes the cast to unsigned keep its value.
ParseResult<std::optional<uint64_t>> Parser::parse_search_count() {
    if (!at(TokenKind::Number))
        return std::optional<uint64_t>{};
    int64_t n = advance().number;
    if (n < 1)
        return Err{fmt::format("path search count must be a positive integer, got {}", n)};
    return std::optional<uint64_t>{static_cast<uint64_t>(n)};
}

// Alternation binds loosest: in (a)->(b) | (c) the pipe separates the whole path on its left from
// (c). Parenthesised sub-patterns come back in through here.
ParseResult<PathPattern> Parser::parse_path_expr() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    MIRELO_TRY(PathPattern left, parse_path_concat());
    while (eat(TokenKind::Pipe)) {
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(PathPattern right, parse_path_concat());
        left = PathPattern::union_(std::move(left), std::move(right));
    }
    return left;
}

// Elements simply follow one another, and the result leans to the left: (a)->(b) becomes
// concat(concat((a), ->), (b)).
ParseResult<PathPattern> Parser::parse_path_concat() {
    DepthGuard depth(*this);
    MIRELO_TRY(PathPattern left, parse_path_primary());
    while (starts_primary(current().kind)) {
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(PathPattern right, parse_path_primary());
        left = PathPattern::concat(std::move(left), std::move(right));
    }
    return left;
}

namespace {

// An element pattern, wrapped in the WHERE written inside it.
template <class Element>
PathPattern element_with_condition(ElementFiller filler) {
    PathPattern element = Element{std::move(filler.descriptor)};
    // For (x WHERE x.age > 3) the result is a filter around the node, while (x) gives the node
    // alone.
    if (filler.condition)
        return PathPattern::filter(std::move(element), std::move(*filler.condition));
    return element;
}

}  // namespace

// Reads one node, edge or parenthesised sub-pattern into primary, then wraps it in the quantifier
// that may follow. Every case of the first switch either sets primary or returns an error, so it
// can be dereferenced in the second.
ParseResult<PathPattern> Parser::parse_path_primary() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    std::optional<PathPattern> primary;
    switch (current().kind) {
        case TokenKind::Minus:
            advance();
            primary = PathPattern::EdgeAnyDirection{Descriptor{}};
            break;
        case TokenKind::Tilde:
            advance();
            primary = PathPattern::EdgeUndirected{Descriptor{}};
            break;
        case TokenKind::RightArrow:
            advance();
            primary = PathPattern::EdgeRight{Descriptor{}};
            break;
        case TokenKind::LeftArrow:
            advance();
            primary = PathPattern::EdgeLeft{Descriptor{}};
            break;
        // The opening «-[» does not settle the direction; the closing token does. «]->» makes a
        // right edge and «]-» one of any direction.
        case TokenKind::DashLB: {
            advance();
            if (eat(TokenKind::RBDashGt)) {
                primary = PathPattern::EdgeRight{Descriptor{}};
            } else if (eat(TokenKind::RBDash)) {
                primary = PathPattern::EdgeAnyDirection{Descriptor{}};
            } else {
                MIRELO_TRY(ElementFiller filler, parse_element_filler());
                if (eat(TokenKind::RBDashGt)) {
                    primary = element_with_condition<PathPattern::EdgeRight>(std::move(filler));
                } else if (eat(TokenKind::RBDash)) {
                    primary =
                        element_with_condition<PathPattern::EdgeAnyDirection>(std::move(filler));
                } else {
                    return Err{fmt::format("expected ]-> or ]-, got {}", current().debug())};
                }
            }
            break;
        }
        case TokenKind::LtDashLB: {
            advance();
            if (eat(TokenKind::RBDash)) {
                primary = PathPattern::EdgeLeft{Descriptor{}};
            } else {
                MIRELO_TRY(ElementFiller filler, parse_element_filler());
                MIRELO_TRY_STATUS(expect(TokenKind::RBDash));
                primary = element_with_condition<PathPattern::EdgeLeft>(std::move(filler));
            }
            break;
        }
        case TokenKind::TildeLB: {
            advance();
            if (eat(TokenKind::RBTilde)) {
                primary = PathPattern::EdgeUndirected{Descriptor{}};
            } else {
                MIRELO_TRY(ElementFiller filler, parse_element_filler());
                MIRELO_TRY_STATUS(expect(TokenKind::RBTilde));
                primary = element_with_condition<PathPattern::EdgeUndirected>(std::move(filler));
            }
            break;
        }
        case TokenKind::LParen: {
            advance();
            if (eat(TokenKind::RParen)) {
                primary = PathPattern::Node{Descriptor{}};
                break;
            }
            // Kept so that a failed try at a node can be undone. In ((a)->(b)) the filler reads
            // nothing and succeeds, the closing parenthesis is not found, and reading starts again
            // from here.
            const size_t inside = pos();
            // A name followed by anything a node filler cannot continue with is no node.
            const TokenKind after = peek().kind;
            const bool may_be_node = !at(TokenKind::Name) || after == TokenKind::RParen ||
                                     after == TokenKind::LBrace || after == TokenKind::Colon ||
                                     after == TokenKind::Where;
            if (may_be_node) {
                auto filler = parse_element_filler();
                if (filler.ok() && eat(TokenKind::RParen)) {
                    primary = element_with_condition<PathPattern::Node>(std::move(filler).value());
                    break;
                }
            }
            // Not a node pattern: read the inside again as a parenthesised sub-pattern, whose
            // message is the one reported.
            set_pos(inside);
            MIRELO_TRY(PathPattern inner, parse_path_expr());
            // This WHERE applies to the whole sub-pattern, so its condition may compare several
            // elements, as in ((a)->(b) WHERE a.x = b.x).
            if (eat(TokenKind::Where)) {
                MIRELO_TRY(Expr condition, parse_expr());
                inner = PathPattern::filter(std::move(inner), std::move(condition));
            }
            MIRELO_TRY_STATUS(expect(TokenKind::RParen));
            primary = std::move(inner);
            break;
        }
        default:
            return Err{fmt::format("expected path pattern, got {}", current().debug())};
    }

    // At most one quantifier; a second one is left to the caller.
    switch (current().kind) {
        case TokenKind::LBrace: {
            advance();
            MIRELO_TRY(int64_t lb, parse_number());
            // The upper bound starts equal to the lower one and is cleared by a comma: {2} gives 2
            // to 2, {2,} gives 2 with no upper bound, and {2,5} gives 2 to 5.
            std::optional<uint64_t> ub = static_cast<uint64_t>(lb);
            if (eat(TokenKind::Comma)) {
                ub.reset();
                if (at(TokenKind::Number))
                    ub = static_cast<uint64_t>(advance().number);
            }
            MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
            return PathPattern{
                PathPattern::Repeat{std::move(*primary), static_cast<uint64_t>(lb), ub}};
        }
        case TokenKind::Star:
            advance();
            return PathPattern{PathPattern::Repeat{std::move(*primary), 0, std::nullopt}};
        case TokenKind::Plus:
            advance();
            return PathPattern{PathPattern::Repeat{std::move(*primary), 1, std::nullopt}};
        // Kept as a node of its own and not turned into a Repeat from 0 to 1.
        case TokenKind::Question:
            advance();
            return PathPattern{PathPattern::Questioned{std::move(*primary)}};
        default:
            return std::move(*primary);
    }
}

// Variable, type and condition are each optional but come in this order, and an empty filler is
// valid. A colon is consumed here, while a brace without a colon is left for parse_filler_type,
// which needs to see it.
ParseResult<ElementFiller> Parser::parse_element_filler() {
    ElementFiller filler;
    if (at(TokenKind::Name))
        filler.descriptor.var = advance().text;
    if (eat(TokenKind::Colon) || at(TokenKind::LBrace)) {
        MIRELO_TRY(FillerType type, parse_filler_type());
        filler.descriptor.dtype = std::move(type.dtype);
        filler.descriptor.value_filters = std::move(type.value_filters);
    }
    if (eat(TokenKind::Where)) {
        MIRELO_TRY(Expr condition, parse_expr());
        filler.condition = std::move(condition);
    }
    return filler;
}

// Either part may be missing, but not both: without a brace a label has to be there.
ParseResult<FillerType> Parser::parse_filler_type() {
    FillerType type;
    if (!at(TokenKind::LBrace)) {
        MIRELO_TRY(LabelType label, parse_label_expr());
        type.dtype.label = std::move(label);
        if (!at(TokenKind::LBrace))
            return type;
    }
    MIRELO_TRY(PropertySpec spec, parse_property_spec());
    type.dtype.props = std::move(spec.props);
    type.value_filters = std::move(spec.value_filters);
    return type;
}

// Single braces give an open property type, double braces a closed one. An entry always starts
// with a name, so a second brace right after the first can only mean the closed form. That form
// needs both closing braces, also when it is empty, as in {{}}.
ParseResult<PropertySpec> Parser::parse_property_spec() {
    MIRELO_TRY_STATUS(expect(TokenKind::LBrace));
    const bool closed = eat(TokenKind::LBrace);
    PropertySpec spec;
    spec.props = closed ? PropertyType::closed({}) : PropertyType::open({});
    if (!eat(TokenKind::RBrace)) {
        MIRELO_TRY_STATUS(parse_property_entry(spec.props, spec.value_filters));
        while (eat(TokenKind::Comma)) {
            MIRELO_TRY_STATUS(parse_property_entry(spec.props, spec.value_filters));
        }
        MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    }
    if (closed)
        MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    return spec;
}

// The token after the name decides where the entry goes. {age: 30} is a value and is appended to
// value_filters, so a repeated name keeps both conditions. {age :: int}, {age TYPED int} and {age
// int} are types and go into props.
ParseStatus Parser::parse_property_entry(PropertyType& props,
                                         std::vector<ExprField>& value_filters) {
    Token name = advance();
    if (name.kind != TokenKind::Name)
        return Err{fmt::format("expected attribute name, got {}", name.debug())};
    if (eat(TokenKind::Colon)) {
        MIRELO_TRY(Expr value, parse_expr());
        value_filters.emplace_back(std::move(name.text), std::move(value));
        return {};
    }
    if (eat(TokenKind::DoubleColon) || eat(TokenKind::Typed) || starts_value_type(current().kind)) {
        MIRELO_TRY(SimpleType type, parse_value_type());
        props.insert(std::move(name.text), std::move(type));
        return {};
    }
    return Err{fmt::format("expected '::', 'TYPED', type, or ':' after record key, got {}",
                           current().debug())};
}

// The label levels go from loose to tight: |, then &, then !. So A|B&!C becomes or(A, and(B,
// neg(C))), and parentheses lead back to this method.
ParseResult<LabelType> Parser::parse_label_expr() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    MIRELO_TRY(LabelType left, parse_label_conjunction());
    while (eat(TokenKind::Pipe)) {
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(LabelType right, parse_label_conjunction());
        left = LabelType::make_or(std::move(left), std::move(right));
    }
    return left;
}

ParseResult<LabelType> Parser::parse_label_conjunction() {
    DepthGuard depth(*this);
    MIRELO_TRY(LabelType left, parse_label_negation());
    while (eat(TokenKind::Amp)) {
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(LabelType right, parse_label_negation());
        left = LabelType::make_and(std::move(left), std::move(right));
    }
    return left;
}

// Takes one exclamation mark at most and then needs a primary, so a double negation has to be
// written !(!A). In !A&B only A is negated.
ParseResult<LabelType> Parser::parse_label_negation() {
    if (eat(TokenKind::Bang)) {
        MIRELO_TRY(LabelType operand, parse_label_primary());
        return LabelType::make_neg(std::move(operand));
    }
    return parse_label_primary();
}

ParseResult<LabelType> Parser::parse_label_primary() {
    switch (current().kind) {
        case TokenKind::Name:
            return LabelType::label(advance().text);
        // The star and ANY both stand for the wildcard label.
        case TokenKind::Star:
        case TokenKind::Any:
            advance();
            return LabelType{LabelType::Star{}};
        case TokenKind::LParen: {
            advance();
            MIRELO_TRY(LabelType inner, parse_label_expr());
            MIRELO_TRY_STATUS(expect(TokenKind::RParen));
            return inner;
        }
        default:
            return Err{fmt::format("expected label, got {}", current().debug())};
    }
}

}  // namespace mirelo
