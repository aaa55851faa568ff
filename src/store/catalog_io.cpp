#include "store/catalog_io.h"

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "store/text_chain.h"

namespace mirelo {

// ---------------------------------------------------------------- writing

void CatalogJsonWriter::open(char c) {
    if (++depth_ > kMaxJsonNesting) too_deep_ = true;
    out_.push_back(c);
}

void CatalogJsonWriter::close(char c) {
    --depth_;
    out_.push_back(c);
}

void CatalogJsonWriter::key(std::string_view name) {
    append_json_string(out_, name);
    out_.push_back(':');
}

namespace {

// {"Name":  ...  }
void open_variant(CatalogJsonWriter& w, std::string_view name) {
    w.open('{');
    w.key(name);
}

void type_map_to_json(const TypeMap& fields, CatalogJsonWriter& w) {
    w.open('{');
    bool first = true;
    for (const auto& [name, type] : fields) {
        if (!first) w.comma();
        first = false;
        w.key(name);
        simple_type_to_json(type, w);
    }
    w.close('}');
}

template <class T, class F>
void pair_to_json(const T& a, const T& b, CatalogJsonWriter& w, F&& write) {
    w.open('[');
    write(a, w);
    w.comma();
    write(b, w);
    w.close(']');
}

}  // namespace

void simple_type_to_json(const SimpleType& t, CatalogJsonWriter& w) {
    static constexpr std::string_view kUnit[] = {"Z", "F", "B", "S", "Star", "Null", "Zero"};
    if (t.tag() < 7) {
        w.string(kUnit[t.tag()]);
    } else if (const auto* u = t.get_if<SimpleType::Union>()) {
        open_variant(w, "Union");
        pair_to_json(*u->first, *u->second, w, simple_type_to_json);
        w.close('}');
    } else if (const auto* g = t.get_if<SimpleType::Group>()) {
        open_variant(w, "Group");
        simple_type_to_json(*g->inner, w);
        w.close('}');
    } else if (const auto* l = t.get_if<SimpleType::List>()) {
        open_variant(w, "List");
        simple_type_to_json(*l->element, w);
        w.close('}');
    } else if (const auto* r = t.get_if<SimpleType::Record>()) {
        open_variant(w, "Record");
        type_map_to_json(r->fields, w);
        w.close('}');
    } else {
        static constexpr std::string_view kLate[] = {"Node", "Edge", "Path", "Date", "LocalDatetime"};
        w.string(kLate[t.tag() - 11]);
    }
}

void property_type_to_json(const PropertyType& t, CatalogJsonWriter& w) {
    if (const auto* o = t.get_if<PropertyType::Open>()) {
        open_variant(w, "Open");
        type_map_to_json(o->fields, w);
        w.close('}');
    } else if (const auto* c = t.get_if<PropertyType::Closed>()) {
        open_variant(w, "Closed");
        type_map_to_json(c->fields, w);
        w.close('}');
    } else {
        w.string("Zero");
    }
}

void label_type_to_json(const LabelType& t, CatalogJsonWriter& w) {
    if (const auto* l = t.get_if<LabelType::Label>()) {
        open_variant(w, "Label");
        w.string(l->name);
        w.close('}');
    } else if (t.is<LabelType::Star>()) {
        w.string("Star");
    } else if (t.is<LabelType::Top>()) {
        w.string("Top");
    } else if (t.is<LabelType::Empty>()) {
        w.string("Empty");
    } else if (const auto* a = t.get_if<LabelType::And>()) {
        open_variant(w, "And");
        pair_to_json(*a->left, *a->right, w, label_type_to_json);
        w.close('}');
    } else if (const auto* o = t.get_if<LabelType::Or>()) {
        open_variant(w, "Or");
        pair_to_json(*o->left, *o->right, w, label_type_to_json);
        w.close('}');
    } else {
        open_variant(w, "Neg");
        label_type_to_json(*t.get_if<LabelType::Neg>()->operand, w);
        w.close('}');
    }
}

void descriptor_type_to_json(const DescriptorType& t, CatalogJsonWriter& w) {
    w.open('{');
    w.key("label");
    label_type_to_json(t.label, w);
    w.comma();
    w.key("props");
    property_type_to_json(t.props, w);
    w.close('}');
}

namespace {
template <class E>
void edge_to_json(std::string_view name, const E& e, CatalogJsonWriter& w) {
    open_variant(w, name);
    w.open('{');
    w.key("desc");
    descriptor_type_to_json(e.desc, w);
    w.comma();
    w.key("left");
    variable_type_to_json(*e.left, w);
    w.comma();
    w.key("right");
    variable_type_to_json(*e.right, w);
    w.close('}');
    w.close('}');
}
}  // namespace

void variable_type_to_json(const VariableType& t, CatalogJsonWriter& w) {
    if (const auto* n = t.get_if<VariableType::Node>()) {
        open_variant(w, "Node");
        descriptor_type_to_json(n->desc, w);
        w.close('}');
    } else if (const auto* e = t.get_if<VariableType::EdgeDirectional>()) {
        edge_to_json("EdgeDirectional", *e, w);
    } else if (const auto* e = t.get_if<VariableType::EdgeNonDirectional>()) {
        edge_to_json("EdgeNonDirectional", *e, w);
    } else if (const auto* u = t.get_if<VariableType::Union>()) {
        open_variant(w, "Union");
        pair_to_json(*u->first, *u->second, w, variable_type_to_json);
        w.close('}');
    } else if (const auto* g = t.get_if<VariableType::Group>()) {
        open_variant(w, "Group");
        w.open('[');
        variable_type_to_json(*g->inner, w);
        w.comma();
        w.raw(fmt::format("{}", g->min_count));
        w.close(']');
        w.close('}');
    } else if (t.is<VariableType::Null>()) {
        w.string("Null");
    } else if (t.is<VariableType::Path>()) {
        w.string("Path");
    } else if (const auto* s = t.get_if<VariableType::Scalar>()) {
        open_variant(w, "Scalar");
        simple_type_to_json(s->type, w);
        w.close('}');
    } else {
        w.string("Zero");
    }
}

void schema_to_json(const Schema& s, CatalogJsonWriter& w) {
    auto list = [&](const std::vector<VariableType>& types) {
        w.open('[');
        for (size_t i = 0; i < types.size(); ++i) {
            if (i) w.comma();
            variable_type_to_json(types[i], w);
        }
        w.close(']');
    };
    w.open('{');
    w.key("nodes");
    list(s.nodes);
    w.comma();
    w.key("edges");
    list(s.edges);
    w.close('}');
}

std::string schema_to_json(const Schema& s) {
    std::string out;
    CatalogJsonWriter w(out);
    schema_to_json(s, w);
    return out;
}

Result<std::string, std::string> catalog_to_json(const GraphTypeCatalog& catalog) {
    std::string out;
    out.reserve(128);
    CatalogJsonWriter w(out);
    w.open('{');
    w.key("version");
    w.raw(fmt::format("{}", catalog.version));
    w.comma();
    w.key("types");
    w.open('{');
    bool first = true;
    for (const auto& [name, schema] : catalog.types) {
        if (!first) w.comma();
        first = false;
        w.key(name);
        schema_to_json(schema ? *schema : Schema{}, w);
        if (w.too_deep()) {
            return Err{fmt::format("graph type `{}` nests deeper than {} levels", name,
                                   kMaxJsonNesting)};
        }
    }
    w.close('}');
    w.comma();
    w.key("active");
    if (catalog.active) w.string(*catalog.active);
    else w.raw("null");
    w.comma();
    w.key("validations");
    w.open('{');
    first = true;
    for (const auto& [name, v] : catalog.validations) {
        if (!first) w.comma();
        first = false;
        w.key(name);
        w.raw(fmt::format(
            R"({{"against_node_count":{},"against_edge_count":{},"violations":{},"validated_at_unix":{}}})",
            v.against_node_count, v.against_edge_count, v.violations, v.validated_at_unix));
    }
    w.close('}');
    w.close('}');
    return out;
}

// ---------------------------------------------------------------- reading

namespace {

using JErr = JsonError;

enum class Payload : uint8_t { Unit, Newtype, Tuple, Struct };

struct VariantSpec {
    std::string_view name;
    Payload payload;
};

std::string variant_list(std::span<const VariantSpec> variants) {
    std::string out = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", variants[i].name);
    }
    return out;
}

std::string_view payload_word(Payload p) {
    switch (p) {
        case Payload::Newtype: return "newtype variant";
        case Payload::Tuple: return "tuple variant";
        case Payload::Struct: return "struct variant";
        default: return "unit variant";
    }
}

// Reads an externally tagged union. `make(index, cursor)` reads the payload of variant `index`
// (cursor positioned before it), or builds the unit variant when the cursor is null.
template <class T, class Make>
Result<T, JErr> read_tagged(JsonCursor& c, std::span<const VariantSpec> variants, Make&& make) {
    auto find = [&](const std::string& name, size_t end) -> Result<size_t, JErr> {
        for (size_t i = 0; i < variants.size(); ++i) {
            if (variants[i].name == name) return i;
        }
        return Err{c.error_at(end, fmt::format("unknown variant `{}`, expected {}", name,
                                               variant_list(variants)))};
    };
    int first = c.peek();
    if (first < 0) return Err{c.eof("a value")};
    if (first == '"') {
        MIRELO_TRY(std::string name, c.read_string());
        MIRELO_TRY(size_t idx, find(name, c.offset() - 1));
        if (variants[idx].payload != Payload::Unit) {
            return Err{c.error_at(c.offset() - 1,
                                  fmt::format("invalid type: unit variant, expected {}",
                                              payload_word(variants[idx].payload)))};
        }
        return make(idx, nullptr);
    }
    if (first != '{') return Err{c.error("expected value")};
    MIRELO_TRY_STATUS(c.enter());
    int k = c.peek();
    if (k < 0) return Err{c.eof("an object")};
    if (k == '}') return Err{c.error("expected value")};
    if (k != '"') return Err{c.invalid_type("variant identifier")};
    MIRELO_TRY(std::string name, c.read_string());
    MIRELO_TRY(size_t idx, find(name, c.offset() - 1));
    MIRELO_TRY_STATUS(c.expect(':', "expected `:`", "an object"));
    std::optional<T> value;
    if (variants[idx].payload == Payload::Unit) {
        if (c.peek() != 'n') return Err{c.invalid_type("unit")};
        MIRELO_TRY(int lit, c.read_literal());
        if (lit != 0) return Err{c.error_at(c.offset() - 1, "expected value")};
        MIRELO_TRY(T v, make(idx, nullptr));
        value.emplace(std::move(v));
    } else {
        MIRELO_TRY(T v, make(idx, &c));
        value.emplace(std::move(v));
    }
    int end = c.peek();
    if (end < 0) return Err{c.eof("an object")};
    if (end != '}') return Err{c.error("expected value")};
    MIRELO_TRY_STATUS(c.expect('}', "expected value", "an object"));
    c.leave();
    return std::move(*value);
}

// A two-element array payload.
template <class A, class B, class FA, class FB>
Result<std::pair<A, B>, JErr> read_tuple(JsonCursor& c, std::string_view what, FA&& fa, FB&& fb) {
    if (c.peek() != '[') return Err{c.invalid_type(what)};
    MIRELO_TRY_STATUS(c.enter());
    auto too_short = [&](size_t n) {
        return c.error(fmt::format("invalid length {}, expected {} with 2 elements", n, what));
    };
    MIRELO_TRY(bool has_a, c.next_element(true));
    if (!has_a) return Err{too_short(0)};
    MIRELO_TRY(A a, fa(c));
    MIRELO_TRY(bool has_b, c.next_element(false));
    if (!has_b) return Err{too_short(1)};
    MIRELO_TRY(B b, fb(c));
    MIRELO_TRY_STATUS(c.end_array());
    return std::pair<A, B>(std::move(a), std::move(b));
}

// A record: an object with the named fields in any order, or a positional array. `read(i, c)`
// reads field i into the caller's state. Fields from `required_from` on need no value in an
// object when `optional_field(i)` says so; in an array every field up to `min_elements` must be
// present and the rest are taken in order when given.
struct RecordSpec {
    std::span<const std::string_view> fields;
    std::string_view expectation;  // "struct Schema"
    std::function<bool(size_t)> optional_in_object;
    std::function<bool(size_t)> defaulted_in_array;  // a missing element takes its default
};

template <class Read>
Status<JErr> read_record(JsonCursor& c, const RecordSpec& spec, Read&& read) {
    const size_t n = spec.fields.size();
    int first = c.peek();
    if (first == '{') {
        MIRELO_TRY_STATUS(c.enter());
        std::vector<bool> seen(n, false);
        std::string key;
        for (bool first_member = true;; first_member = false) {
            MIRELO_TRY(bool more, c.next_member(first_member, key));
            if (!more) break;
            size_t idx = n;
            for (size_t i = 0; i < n; ++i) {
                if (spec.fields[i] == key) idx = i;
            }
            if (idx == n) {
                MIRELO_TRY_STATUS(c.skip_value());
                continue;
            }
            if (seen[idx]) {
                return Err{c.error_at(c.key_end(), fmt::format("duplicate field `{}`", spec.fields[idx]))};
            }
            seen[idx] = true;
            MIRELO_TRY_STATUS(read(idx, c));
        }
        for (size_t i = 0; i < n; ++i) {
            if (!seen[i] && !(spec.optional_in_object && spec.optional_in_object(i))) {
                return Err{c.error_at(c.close_offset(),
                                      fmt::format("missing field `{}`", spec.fields[i]))};
            }
        }
        return {};
    }
    if (first == '[') {
        MIRELO_TRY_STATUS(c.enter());
        size_t i = 0;
        for (; i < n; ++i) {
            MIRELO_TRY(bool more, c.next_element(i == 0));
            if (!more) break;
            MIRELO_TRY_STATUS(read(i, c));
        }
        for (size_t k = i; k < n; ++k) {
            if (!(spec.defaulted_in_array && spec.defaulted_in_array(k))) {
                return Err{c.error(fmt::format("invalid length {}, expected {} with {} elements", k,
                                               spec.expectation, n))};
            }
        }
        return c.end_array();
    }
    return Err{c.invalid_type(spec.expectation)};
}

Result<TypeMap, JErr> read_type_map(JsonCursor& c) {
    if (c.peek() != '{') return Err{c.invalid_type("a map")};
    MIRELO_TRY_STATUS(c.enter());
    TypeMap map;
    std::string key;
    for (bool first = true;; first = false) {
        MIRELO_TRY(bool more, c.next_member(first, key));
        if (!more) break;
        MIRELO_TRY(SimpleType t, simple_type_from_json(c));
        map.insert_or_assign(std::move(key), std::move(t));
    }
    return map;
}

Result<std::vector<VariableType>, JErr> read_type_list(JsonCursor& c) {
    if (c.peek() != '[') return Err{c.invalid_type("a sequence")};
    MIRELO_TRY_STATUS(c.enter());
    std::vector<VariableType> list;
    for (bool first = true;; first = false) {
        MIRELO_TRY(bool more, c.next_element(first));
        if (!more) break;
        MIRELO_TRY(VariableType t, variable_type_from_json(c));
        list.push_back(std::move(t));
    }
    MIRELO_TRY_STATUS(c.end_array());
    return list;
}

constexpr VariantSpec kSimpleVariants[] = {
    {"Z", Payload::Unit},        {"F", Payload::Unit},       {"B", Payload::Unit},
    {"S", Payload::Unit},        {"Star", Payload::Unit},    {"Null", Payload::Unit},
    {"Zero", Payload::Unit},     {"Union", Payload::Tuple},  {"Group", Payload::Newtype},
    {"List", Payload::Newtype},  {"Record", Payload::Newtype}, {"Node", Payload::Unit},
    {"Edge", Payload::Unit},     {"Path", Payload::Unit},    {"Date", Payload::Unit},
    {"LocalDatetime", Payload::Unit},
};
constexpr VariantSpec kPropertyVariants[] = {
    {"Open", Payload::Newtype}, {"Closed", Payload::Newtype}, {"Zero", Payload::Unit}};
constexpr VariantSpec kLabelVariants[] = {
    {"Label", Payload::Newtype}, {"Star", Payload::Unit}, {"Top", Payload::Unit},
    {"Empty", Payload::Unit},    {"And", Payload::Tuple}, {"Or", Payload::Tuple},
    {"Neg", Payload::Newtype}};
constexpr VariantSpec kVariableVariants[] = {
    {"Node", Payload::Newtype}, {"EdgeDirectional", Payload::Struct},
    {"EdgeNonDirectional", Payload::Struct}, {"Union", Payload::Tuple},
    {"Group", Payload::Tuple},  {"Null", Payload::Unit}, {"Path", Payload::Unit},
    {"Scalar", Payload::Newtype}, {"Zero", Payload::Unit}};

}  // namespace

Result<SimpleType, JErr> simple_type_from_json(JsonCursor& c) {
    return read_tagged<SimpleType>(
        c, kSimpleVariants, [](size_t idx, JsonCursor* p) -> Result<SimpleType, JErr> {
            switch (idx) {
                case 0: return SimpleType(SimpleType::Z{});
                case 1: return SimpleType(SimpleType::F{});
                case 2: return SimpleType(SimpleType::B{});
                case 3: return SimpleType(SimpleType::S{});
                case 4: return SimpleType(SimpleType::Star{});
                case 5: return SimpleType(SimpleType::Null{});
                case 6: return SimpleType(SimpleType::Zero{});
                case 7: {
                    MIRELO_TRY(auto pair, (read_tuple<SimpleType, SimpleType>(
                                              *p, "tuple variant SimpleType::Union",
                                              simple_type_from_json, simple_type_from_json)));
                    return SimpleType::make_union(std::move(pair.first), std::move(pair.second));
                }
                case 8: {
                    MIRELO_TRY(SimpleType inner, simple_type_from_json(*p));
                    return SimpleType::group(std::move(inner));
                }
                case 9: {
                    MIRELO_TRY(SimpleType element, simple_type_from_json(*p));
                    return SimpleType::list(std::move(element));
                }
                case 10: {
                    MIRELO_TRY(TypeMap fields, read_type_map(*p));
                    return SimpleType::record(std::move(fields));
                }
                case 11: return SimpleType(SimpleType::Node{});
                case 12: return SimpleType(SimpleType::Edge{});
                case 13: return SimpleType(SimpleType::Path{});
                case 14: return SimpleType(SimpleType::Date{});
                default: return SimpleType(SimpleType::LocalDatetime{});
            }
        });
}

Result<PropertyType, JErr> property_type_from_json(JsonCursor& c) {
    return read_tagged<PropertyType>(
        c, kPropertyVariants, [](size_t idx, JsonCursor* p) -> Result<PropertyType, JErr> {
            if (idx == 2) return PropertyType(PropertyType::Zero{});
            MIRELO_TRY(TypeMap fields, read_type_map(*p));
            if (idx == 0) return PropertyType::open(std::move(fields));
            return PropertyType::closed(std::move(fields));
        });
}

Result<LabelType, JErr> label_type_from_json(JsonCursor& c) {
    return read_tagged<LabelType>(
        c, kLabelVariants, [](size_t idx, JsonCursor* p) -> Result<LabelType, JErr> {
            switch (idx) {
                case 0: {
                    MIRELO_TRY(std::string name, json_read_text(*p));
                    return LabelType::label(std::move(name));
                }
                case 1: return LabelType(LabelType::Star{});
                case 2: return LabelType(LabelType::Top{});
                case 3: return LabelType(LabelType::Empty{});
                case 4:
                case 5: {
                    MIRELO_TRY(auto pair, (read_tuple<LabelType, LabelType>(
                                              *p, idx == 4 ? "tuple variant LabelType::And"
                                                           : "tuple variant LabelType::Or",
                                              label_type_from_json, label_type_from_json)));
                    if (idx == 4) return LabelType::make_and(std::move(pair.first), std::move(pair.second));
                    return LabelType::make_or(std::move(pair.first), std::move(pair.second));
                }
                default: {
                    MIRELO_TRY(LabelType operand, label_type_from_json(*p));
                    return LabelType::make_neg(std::move(operand));
                }
            }
        });
}

Result<DescriptorType, JErr> descriptor_type_from_json(JsonCursor& c) {
    static constexpr std::string_view kFields[] = {"label", "props"};
    std::optional<LabelType> label;
    std::optional<PropertyType> props;
    RecordSpec spec{kFields, "struct DescriptorType", nullptr, nullptr};
    MIRELO_TRY_STATUS(read_record(c, spec, [&](size_t i, JsonCursor& cur) -> Status<JErr> {
        if (i == 0) {
            MIRELO_TRY(LabelType l, label_type_from_json(cur));
            label.emplace(std::move(l));
        } else {
            MIRELO_TRY(PropertyType t, property_type_from_json(cur));
            props.emplace(std::move(t));
        }
        return {};
    }));
    return DescriptorType{std::move(*label), std::move(*props)};
}

namespace {

template <class Edge>
Result<VariableType, JErr> read_edge_payload(JsonCursor& c, std::string_view expectation) {
    static constexpr std::string_view kFields[] = {"desc", "left", "right"};
    std::optional<DescriptorType> desc;
    std::optional<VariableType> left, right;
    RecordSpec spec{kFields, expectation, nullptr, nullptr};
    MIRELO_TRY_STATUS(read_record(c, spec, [&](size_t i, JsonCursor& cur) -> Status<JErr> {
        if (i == 0) {
            MIRELO_TRY(DescriptorType d, descriptor_type_from_json(cur));
            desc.emplace(std::move(d));
        } else {
            MIRELO_TRY(VariableType v, variable_type_from_json(cur));
            (i == 1 ? left : right).emplace(std::move(v));
        }
        return {};
    }));
    return VariableType(Edge{std::move(*desc), std::move(*left), std::move(*right)});
}

}  // namespace

Result<VariableType, JErr> variable_type_from_json(JsonCursor& c) {
    return read_tagged<VariableType>(
        c, kVariableVariants, [](size_t idx, JsonCursor* p) -> Result<VariableType, JErr> {
            switch (idx) {
                case 0: {
                    MIRELO_TRY(DescriptorType d, descriptor_type_from_json(*p));
                    return VariableType::node(std::move(d));
                }
                case 1:
                    return read_edge_payload<VariableType::EdgeDirectional>(
                        *p, "struct variant VariableType::EdgeDirectional");
                case 2:
                    return read_edge_payload<VariableType::EdgeNonDirectional>(
                        *p, "struct variant VariableType::EdgeNonDirectional");
                case 3: {
                    MIRELO_TRY(auto pair, (read_tuple<VariableType, VariableType>(
                                              *p, "tuple variant VariableType::Union",
                                              variable_type_from_json, variable_type_from_json)));
                    return VariableType(VariableType::Union{std::move(pair.first), std::move(pair.second)});
                }
                case 4: {
                    auto count = [](JsonCursor& cur) {
                        return json_read_unsigned(cur, UINT64_MAX, "u64");
                    };
                    MIRELO_TRY(auto pair, (read_tuple<VariableType, uint64_t>(
                                              *p, "tuple variant VariableType::Group",
                                              variable_type_from_json, count)));
                    return VariableType(VariableType::Group{std::move(pair.first), pair.second});
                }
                case 5: return VariableType(VariableType::Null{});
                case 6: return VariableType(VariableType::Path{});
                case 7: {
                    MIRELO_TRY(SimpleType t, simple_type_from_json(*p));
                    return VariableType::scalar(std::move(t));
                }
                default: return VariableType(VariableType::Zero{});
            }
        });
}

Result<Schema, JErr> schema_from_json(JsonCursor& c) {
    static constexpr std::string_view kFields[] = {"nodes", "edges"};
    Schema schema;
    RecordSpec spec{kFields, "struct Schema", nullptr, nullptr};
    MIRELO_TRY_STATUS(read_record(c, spec, [&](size_t i, JsonCursor& cur) -> Status<JErr> {
        MIRELO_TRY(auto list, read_type_list(cur));
        (i == 0 ? schema.nodes : schema.edges) = std::move(list);
        return {};
    }));
    return schema;
}

namespace {

Result<ValidationStatus, JErr> read_validation(JsonCursor& c) {
    static constexpr std::string_view kFields[] = {"against_node_count", "against_edge_count",
                                                   "violations", "validated_at_unix"};
    ValidationStatus v;
    RecordSpec spec{kFields, "struct ValidationStatus", nullptr, nullptr};
    MIRELO_TRY_STATUS(read_record(c, spec, [&](size_t i, JsonCursor& cur) -> Status<JErr> {
        if (i == 3) {
            MIRELO_TRY(v.validated_at_unix, json_read_unsigned(cur, UINT64_MAX, "u64"));
            return {};
        }
        MIRELO_TRY(uint64_t n, json_read_unsigned(cur, UINT32_MAX, "u32"));
        (i == 0 ? v.against_node_count : i == 1 ? v.against_edge_count : v.violations) =
            static_cast<uint32_t>(n);
        return {};
    }));
    return v;
}

template <class T, class F>
Status<JErr> read_named_map(JsonCursor& c, std::map<std::string, T, std::less<>>& out, F&& read) {
    if (c.peek() != '{') return Err{c.invalid_type("a map")};
    MIRELO_TRY_STATUS(c.enter());
    std::string key;
    for (bool first = true;; first = false) {
        MIRELO_TRY(bool more, c.next_member(first, key));
        if (!more) break;
        MIRELO_TRY(T value, read(c));
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return {};
}

Result<GraphTypeCatalog, JErr> read_catalog(JsonCursor& c) {
    static constexpr std::string_view kFields[] = {"version", "types", "active", "validations"};
    GraphTypeCatalog catalog;
    RecordSpec spec{kFields, "struct GraphTypeCatalog",
                    [](size_t i) { return i != 1; },
                    [](size_t i) { return i == 0 || i == 3; }};
    MIRELO_TRY_STATUS(read_record(c, spec, [&](size_t i, JsonCursor& cur) -> Status<JErr> {
        switch (i) {
            case 0: {
                MIRELO_TRY(uint64_t v, json_read_unsigned(cur, UINT32_MAX, "u32"));
                catalog.version = static_cast<uint32_t>(v);
                return {};
            }
            case 1:
                return read_named_map(cur, catalog.types, [](JsonCursor& k) -> Result<SchemaRef, JErr> {
                    MIRELO_TRY(Schema s, schema_from_json(k));
                    return Schema::create(std::move(s.nodes), std::move(s.edges));
                });
            case 2: {
                if (cur.peek() == 'n') {
                    MIRELO_TRY(int lit, cur.read_literal());
                    if (lit != 0) return Err{cur.error_at(cur.offset() - 1, "invalid type: boolean, expected a string")};
                    catalog.active.reset();
                    return {};
                }
                MIRELO_TRY(std::string name, json_read_text(cur));
                catalog.active = std::move(name);
                return {};
            }
            default: return read_named_map(cur, catalog.validations, read_validation);
        }
    }));
    return catalog;
}

}  // namespace

Result<GraphTypeCatalog, std::string> catalog_from_json(std::string_view text) {
    JsonCursor c(text);
    auto catalog = read_catalog(c);
    if (!catalog.ok()) return Err{c.describe(catalog.error())};
    auto end = c.finish();
    if (!end.ok()) return Err{c.describe(end.error())};
    return std::move(catalog).value();
}

Result<GraphTypeCatalog> load_catalog(Pager& pager, uint32_t root) {
    MIRELO_TRY(std::string text, read_text_chain(pager, root, PageType::Catalog, "catalog"));
    if (text.empty()) return GraphTypeCatalog{};
    auto catalog = catalog_from_json(text);
    if (!catalog.ok()) return Err{IoError::invalid_data("catalog: " + catalog.error())};
    return std::move(catalog).value();
}

Result<uint32_t> write_catalog(Pager& pager, const GraphTypeCatalog& catalog, uint32_t old_root) {
    auto text = catalog_to_json(catalog);
    if (!text.ok()) return Err{IoError::other("catalog encode: " + text.error())};
    return replace_text_chain(pager, PageType::Catalog, *text, old_root, &FileHeader::catalog_root);
}

}  // namespace mirelo
