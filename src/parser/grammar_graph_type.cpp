// CREATE GRAPH TYPE bodies: node types and edge types in the bracket-and-arrow notation of
// patterns, with closed property lists of schema types. A smaller grammar than patterns: no
// variables, no WHERE, no quantifiers, and only right-directed or undirected edges.
#include "parser/parser.h"

namespace mirelo {

namespace {

// Wraps an edge type as a graph type element, so that the three edge forms below return through
// one place.
ParseResult<GraphTypeElement> edge_element(VariableType edge) {
    ParseResult<GraphTypeElement> element =
        GraphTypeElement{GraphTypeElement::Edge{std::move(edge)}};
    return element;
}

}  // namespace

// Empty braces give an empty list. After a comma another element has to follow, so a trailing
// comma is an error from parse_node_type.
ParseResult<std::vector<GraphTypeElement>> Parser::parse_graph_type_body() {
    MIRELO_TRY_STATUS(expect(TokenKind::LBrace));
    std::vector<GraphTypeElement> elements;
    if (eat(TokenKind::RBrace))
        return elements;
    do {
        MIRELO_TRY(GraphTypeElement element, parse_element_type());
        elements.push_back(std::move(element));
    } while (eat(TokenKind::Comma));
    MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    return elements;
}

// Starts with a node in every case, since an edge is written between its two end nodes. Only the
// token after that node tells whether it stands alone or is the left end of an edge. Any token
// other than the three bracket openings is left unread for the caller.
ParseResult<GraphTypeElement> Parser::parse_element_type() {
    MIRELO_TRY(VariableType first, parse_node_type());
    // Kept before the advance below, because the branches still need to know how the bracket was
    // opened after the filler has been read.
    const TokenKind opening = current().kind;
    if (opening != TokenKind::DashLB && opening != TokenKind::LtDashLB &&
        opening != TokenKind::TildeLB)
        return GraphTypeElement{GraphTypeElement::Node{std::move(first)}};
    advance();
    MIRELO_TRY(DescriptorType desc, parse_element_type_filler());
    if (opening == TokenKind::TildeLB) {
        MIRELO_TRY_STATUS(expect(TokenKind::RBTilde));
        MIRELO_TRY(VariableType second, parse_node_type());
        return edge_element(
            VariableType::EdgeNonDirectional{std::move(desc), std::move(first), std::move(second)});
    }
    // An edge written to the left is stored as a directional edge with its ends swapped: in
    // (:A)<-[:R]-(:B) the node read first, A, is the target and B is the source.
    if (opening == TokenKind::LtDashLB) {
        MIRELO_TRY_STATUS(expect(TokenKind::RBDash));
        MIRELO_TRY(VariableType source, parse_node_type());
        return edge_element(
            VariableType::EdgeDirectional{std::move(desc), std::move(source), std::move(first)});
    }
    if (eat(TokenKind::RBDashGt)) {
        MIRELO_TRY(VariableType target, parse_node_type());
        return edge_element(
            VariableType::EdgeDirectional{std::move(desc), std::move(first), std::move(target)});
    }
    // Recognised only to give a clearer message: a directional edge type has to say which end is
    // the source.
    if (eat(TokenKind::RBDash)) {
        return Err{
            ParseError("schema edge body must be `-[...]->` (right) or `~[...]~` (undirected); got "
                       "`-[...]-`")};
    }
    return Err{
        fmt::format("expected `]->` or `]-` to close edge bracket, got {}", current().debug())};
}

ParseResult<VariableType> Parser::parse_node_type() {
    MIRELO_TRY_STATUS(expect(TokenKind::LParen));
    MIRELO_TRY(DescriptorType desc, parse_element_type_filler());
    MIRELO_TRY_STATUS(expect(TokenKind::RParen));
    return VariableType::node(std::move(desc));
}

// Both parts are optional, and a part that is not written keeps the default of DescriptorType.
// Written but empty braces differ from none: they set a closed property type without fields.
ParseResult<DescriptorType> Parser::parse_element_type_filler() {
    DescriptorType desc;
    if (eat(TokenKind::Colon)) {
        MIRELO_TRY(LabelType label, parse_label_expr());
        desc.label = std::move(label);
    }
    if (at(TokenKind::LBrace)) {
        MIRELO_TRY(TypeMap fields, parse_property_types());
        desc.props = PropertyType::closed(std::move(fields));
    }
    return desc;
}

// The type follows the name directly, as in {age INT}; TYPED and :: are read only for the fields
// of nested records in parse_schema_type. A repeated name keeps the last type, so {a INT, a
// STRING} gives a STRING.
ParseResult<TypeMap> Parser::parse_property_types() {
    MIRELO_TRY_STATUS(expect(TokenKind::LBrace));
    TypeMap fields;
    if (eat(TokenKind::RBrace))
        return fields;
    do {
        Token name = advance();
        if (name.kind != TokenKind::Name)
            return Err{fmt::format("expected property name, got {}", name.debug())};
        MIRELO_TRY(SimpleType type, parse_schema_type_union());
        fields.insert_or_assign(std::move(name.text), std::move(type));
    } while (eat(TokenKind::Comma));
    MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
    return fields;
}

// Groups to the left: INT | FLOAT | STRING is union(union(INT, FLOAT), STRING). List elements and
// record fields come back through here and not straight to parse_schema_type, so this one deeper()
// check covers all nesting of schema types.
ParseResult<SimpleType> Parser::parse_schema_type_union() {
    DepthGuard depth(*this);
    MIRELO_TRY_STATUS(depth.deeper());
    MIRELO_TRY(SimpleType left, parse_schema_type());
    while (eat(TokenKind::Pipe)) {
        MIRELO_TRY_STATUS(depth.link());
        MIRELO_TRY(SimpleType right, parse_schema_type());
        left = SimpleType::make_union(std::move(left), std::move(right));
    }
    return left;
}

// Takes one member of a union. LIST<INT> and [INT] give the same list type, and each element or
// field type may itself be a union.
ParseResult<SimpleType> Parser::parse_schema_type() {
    Token t = advance();
    switch (t.kind) {
        case TokenKind::Int:
            return SimpleType{SimpleType::Z{}};
        case TokenKind::Float:
            return SimpleType{SimpleType::F{}};
        case TokenKind::Bool:
            return SimpleType{SimpleType::B{}};
        case TokenKind::Str:
            return SimpleType{SimpleType::S{}};
        case TokenKind::Any:
        case TokenKind::Star:
            return SimpleType{SimpleType::Star{}};
        case TokenKind::List: {
            MIRELO_TRY_STATUS(expect(TokenKind::Lt));
            MIRELO_TRY(SimpleType element, parse_schema_type_union());
            MIRELO_TRY_STATUS(expect(TokenKind::Gt));
            return SimpleType::list(std::move(element));
        }
        case TokenKind::LBracket: {
            MIRELO_TRY(SimpleType element, parse_schema_type_union());
            MIRELO_TRY_STATUS(expect(TokenKind::RBracket));
            return SimpleType::list(std::move(element));
        }
        case TokenKind::LBrace: {
            TypeMap fields;
            if (eat(TokenKind::RBrace))
                return SimpleType::record(std::move(fields));
            do {
                Token name = advance();
                if (name.kind != TokenKind::Name)
                    return Err{fmt::format("expected field name, got {}", name.debug())};
                if (!eat(TokenKind::Typed))
                    eat(TokenKind::DoubleColon);
                MIRELO_TRY(SimpleType type, parse_schema_type_union());
                fields.insert_or_assign(std::move(name.text), std::move(type));
            } while (eat(TokenKind::Comma));
            MIRELO_TRY_STATUS(expect(TokenKind::RBrace));
            return SimpleType::record(std::move(fields));
        }
        default:
            return Err{fmt::format(
                "expected schema type (INT/FLOAT/BOOL/STRING/ANY/LIST<T>/[T]/{{...}}), got {}",
                t.debug())};
    }
}

}  // namespace mirelo
