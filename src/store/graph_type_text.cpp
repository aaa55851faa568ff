/*
 * Renders a schema as lines of text, from the whole schema down to single property types.
 * format_schema first gives the node types short names, keyed by their descriptor text; node lines
 * then introduce a name, and edge endpoints that print to the same descriptor text are replaced by
 * it. That text is the only link between the two sections, so naming and both lookups must go
 * through format_node_descriptor.
 */
#include "store/graph_type_text.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

#include <fmt/format.h>

#include "base/text_stack.h"
#include "base/utf8.h"

namespace mirelo {

namespace {

bool is_and_or(const LabelType& t) {
    return t.is<LabelType::And>() || t.is<LabelType::Or>();
}

// Brackets keep the grouping readable: Or(A, B) on the left of an And with C prints as (A|B)&C.
// The call goes back into format_label_expr, so nesting on the left or under a negation costs
// stack depth.
std::string label_operand(const LabelType& t) {
    return is_and_or(t) ? "(" + format_label_expr(t) + ")" : format_label_expr(t);
}

// Decodes one UTF-8 character at `i`; a malformed byte stands for itself.
char32_t next_char(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut short by the end of the string is taken as one byte, so nothing past the end
    // is read. As `i` advances by at least one, a caller's loop over the string ends.
    if (i + len > s.size())
        len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each further byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 = 0xE9, which is
    // é.
    for (size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

// The C library's UTF-8 character classes; the process locale is left alone.
locale_t utf8_locale() {
    static locale_t loc = [] {
        // Built once and kept for the life of the process. Without C.UTF-8 the plain C locale
        // stands in.
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

void append_slug_char(std::string& out, char32_t c) {
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out.push_back(static_cast<char>(c));
        else if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            out.push_back('_');
        return;
    }
    // Outside ASCII, letters and digits are kept in lower case, so É becomes é under C.UTF-8;
    // anything else turns into one underscore.
    auto wc = static_cast<wint_t>(c);
    if (iswalnum_l(wc, utf8_locale()))
        append_utf8(out, static_cast<char32_t>(towlower_l(wc, utf8_locale())));
    else
        out.push_back('_');
}

}  // namespace

std::string format_schema(const Schema& schema) {
    NodeTypeNames names;
    // Names serve the edge lines, so a schema without edges prints its node types without a "name
    // = " prefix.
    if (!schema.edges.empty())
        names = assign_node_type_names(schema);
    const NodeTypeNames* map = names.empty() ? nullptr : &names;
    if (schema.nodes.empty() && schema.edges.empty())
        return "(empty schema)\n";
    std::string out;
    if (!schema.nodes.empty()) {
        out += "Node types:\n";
        for (const auto& entry : schema.nodes) {
            out += "    ";
            if (map) {
                if (const auto* node = entry.get_if<VariableType::Node>()) {
                    auto it = map->find(format_node_descriptor(node->desc));
                    if (it != map->end())
                        out += it->second + " = ";
                }
            }
            out += format_schema_entry(entry, nullptr);
            out += '\n';
        }
    }
    if (!schema.edges.empty()) {
        if (!schema.nodes.empty())
            out += '\n';
        out += "Edge types:\n";
        for (const auto& entry : schema.edges) {
            out += "    ";
            out += format_schema_entry(entry, map);
            out += '\n';
        }
    }
    return out;
}

NodeTypeNames assign_node_type_names(const Schema& schema) {
    NodeTypeNames names;
    std::map<std::string, size_t, std::less<>> uses;
    size_t k = 0;
    for (const auto& entry : schema.nodes) {
        // Counts skipped entries too, so an unlabelled node type in third place is called t3.
        ++k;
        const auto* node = entry.get_if<VariableType::Node>();
        if (!node)
            continue;
        std::string text = format_node_descriptor(node->desc);
        // A repeated descriptor keeps its first name and uses up no number.
        if (names.contains(text))
            continue;
        std::string stem = label_slug(node->desc.label).value_or(fmt::format("t{}", k));
        // Counted per slug, not per label: Person and PERSON both give person, so the first type
        // is person and the second person_2.
        size_t n = ++uses[stem];
        std::string name = n == 1 ? stem : fmt::format("{}_{}", stem, n);
        names.emplace(std::move(text), std::move(name));
    }
    return names;
}

std::optional<std::string> label_slug(const LabelType& label) {
    auto refs = label.conjunct_label_refs();
    if (refs.empty())
        return std::nullopt;
    std::string slug;
    for (std::string_view name : refs) {
        if (!slug.empty())
            slug.push_back('_');
        // No increment here: next_char moves `i` past the character it decodes.
        for (size_t i = 0; i < name.size();)
            append_slug_char(slug, next_char(name, i));
    }
    return slug;
}

std::string format_schema_entry(const VariableType& entry, const NodeTypeNames* names) {
    if (const auto* n = entry.get_if<VariableType::Node>())
        return format_node_descriptor(n->desc);
    if (const auto* e = entry.get_if<VariableType::EdgeDirectional>()) {
        return fmt::format("{}-[{}]->{}", format_edge_endpoint(*e->left, names),
                           format_edge_descriptor(e->desc), format_edge_endpoint(*e->right, names));
    }
    if (const auto* e = entry.get_if<VariableType::EdgeNonDirectional>()) {
        return fmt::format("{}~[{}]~{}", format_edge_endpoint(*e->left, names),
                           format_edge_descriptor(e->desc), format_edge_endpoint(*e->right, names));
    }
    // An edge inside a union or group gets no names, so its node endpoints appear as full
    // descriptors.
    if (const auto* u = entry.get_if<VariableType::Union>()) {
        return fmt::format("({}) | ({})", format_schema_entry(*u->first, nullptr),
                           format_schema_entry(*u->second, nullptr));
    }
    if (const auto* g = entry.get_if<VariableType::Group>()) {
        return fmt::format("group<{}>", format_schema_entry(*g->inner, nullptr));
    }
    if (entry.is<VariableType::Null>())
        return "Null";
    if (entry.is<VariableType::Path>())
        return "PATH";
    if (const auto* s = entry.get_if<VariableType::Scalar>())
        return format_schema_type(s->type);
    return "⊥";
}

std::string format_edge_endpoint(const VariableType& endpoint, const NodeTypeNames* names) {
    const auto* node = endpoint.get_if<VariableType::Node>();
    // An endpoint that is not a single node type, such as a union, is bracketed whole so that the
    // edge arrow applies to all of it.
    if (!node)
        return "(" + format_schema_entry(endpoint, nullptr) + ")";
    std::string text = format_node_descriptor(node->desc);
    if (names) {
        // The match is on the complete text, so an endpoint with the same labels but other
        // properties prints its own descriptor instead.
        if (auto it = names->find(text); it != names->end())
            return "(" + it->second + ")";
    }
    return text;
}

std::string format_node_descriptor(const DescriptorType& desc) {
    std::string l = format_label_expr(desc.label), p = format_property_record(desc.props);
    if (!l.empty() && !p.empty())
        return fmt::format("(:{} {})", l, p);
    if (!l.empty())
        return fmt::format("(:{})", l);
    if (!p.empty())
        return fmt::format("({})", p);
    return "()";
}

std::string format_edge_descriptor(const DescriptorType& desc) {
    // The caller supplies the square brackets, so a directed edge with neither label nor property
    // text reads -[]->.
    std::string l = format_label_expr(desc.label), p = format_property_record(desc.props);
    if (!l.empty() && !p.empty())
        return fmt::format(":{} {}", l, p);
    if (!l.empty())
        return ":" + l;
    return p;
}

std::string format_property_record(const PropertyType& props) {
    if (const auto* o = props.get_if<PropertyType::Open>()) {
        // An open record without fields prints as nothing, while a closed one without fields
        // prints {}: (:A) against (:A {}).
        if (o->fields.empty())
            return "";
        return "{" + format_record_fields(o->fields) + ", *}";
    }
    if (const auto* c = props.get_if<PropertyType::Closed>()) {
        return "{" + format_record_fields(c->fields) + "}";
    }
    return "⊥";
}

std::vector<std::string> schema_record_entry_texts(const TypeMap& fields) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& [name, type] : fields)
        out.push_back(fmt::format("{} {}", name, format_schema_type(type)));
    return out;
}

std::string format_record_fields(const TypeMap& fields) {
    return fmt::format("{}", fmt::join(schema_record_entry_texts(fields), ", "));
}

std::string format_label_expr(const LabelType& label) {
    if (const auto* l = label.get_if<LabelType::Label>())
        return l->name;
    // The empty text makes the descriptor printers leave out the colon.
    if (label.is<LabelType::Star>() || label.is<LabelType::Top>())
        return "";
    if (label.is<LabelType::Empty>())
        return "ε";
    if (const auto* n = label.get_if<LabelType::Neg>())
        return "!" + label_operand(*n->operand);
    // A chain of And/Or nested on the right (an element's label set) is walked in a loop, so a
    // type with thousands of labels prints without deep recursion.
    std::string out;
    size_t open = 0;
    const LabelType* t = &label;
    // And(A, And(B, C)) adds "A&", then "(" with `open` at 1, then "B&" and "C"; the final append
    // closes it as A&(B&C).
    while (is_and_or(*t)) {
        const LabelType* left;
        const LabelType* right;
        if (const auto* a = t->get_if<LabelType::And>()) {
            left = a->left.get(), right = a->right.get();
            out += label_operand(*left) + "&";
        } else {
            const auto* o = t->get_if<LabelType::Or>();
            left = o->left.get(), right = o->right.get();
            out += label_operand(*left) + "|";
        }
        if (!is_and_or(*right)) {
            out += format_label_expr(*right);
            break;
        }
        out += "(";
        ++open;
        t = right;
    }
    out.append(open, ')');
    return out;
}

std::string format_schema_type(const SimpleType& type) {
    // Pending pieces, last first: a literal, or a type still to print. A type nests as deep as
    // the data it was inferred from, so it is printed without recursion.
    std::string out;
    TextStack<SimpleType> stack(type);
    const auto push_member = [&](const SimpleType& m) {
        // Pushed in reverse to come out in order; a union inside a union reads INT | (FLOAT |
        // STRING).
        if (m.is<SimpleType::Union>()) {
            stack.push(")");
            stack.push(&m);
            stack.push("(");
        } else {
            stack.push(&m);
        }
    };
    // Literals on top of the stack go to `out` on the way to the next type; null means nothing is
    // pending.
    while (const SimpleType* node = stack.next(out)) {
        const SimpleType& t = *node;
        if (const auto* u = t.get_if<SimpleType::Union>()) {
            push_member(*u->second);
            stack.push(" | ");
            push_member(*u->first);
        } else if (const auto* g = t.get_if<SimpleType::Group>()) {
            // The opening text goes straight to `out` because it precedes everything pending; the
            // closing one waits under the inner type.
            out += "group<";
            stack.push(">");
            stack.push(g->inner.get());
        } else if (const auto* l = t.get_if<SimpleType::List>()) {
            out += "LIST<";
            stack.push(">");
            stack.push(l->element.get());
        } else if (const auto* r = t.get_if<SimpleType::Record>()) {
            out += "{";
            stack.push("}");
            // Walked backwards, so that "a INT, b STRING" is pushed from b's type up to the name
            // a. The separator goes on top of each field but the first and so comes out just
            // before it.
            for (auto it = r->fields.rbegin(); it != r->fields.rend(); ++it) {
                stack.push(&it->second);
                stack.push(" ");
                stack.push(it->first);
                if (std::next(it) != r->fields.rend())
                    stack.push(", ");
            }
        } else {
            // Indexed by the type's tag, so the order must match the numbering of SimpleType's
            // kinds, and a new leaf kind needs its text at its own tag. Slots 7 to 10 hold empty
            // text.
            static constexpr std::string_view kLeaves[] = {
                "INT", "FLOAT", "BOOL", "STRING", "ANY",  "NULL", "⊥",    {},
                {},    {},      {},     "NODE",   "EDGE", "PATH", "DATE", "LOCAL DATETIME"};
            out += kLeaves[t.tag()];
        }
    }
    return out;
}

}  // namespace mirelo
