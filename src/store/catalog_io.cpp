#include "store/catalog_io.h"

#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "store/text_chain.h"

namespace mirelo {

// ---------------------------------------------------------------- writing

namespace {

// {"Name":  ...  }
void open_variant(JsonWriter& w, std::string_view name) {
    w.begin_object();
    w.key(name);
}

void type_map_to_json(const TypeMap& fields, JsonWriter& w) {
    w.begin_object();
    for (const auto& [name, type] : fields) {
        w.key(name);
        simple_type_to_json(type, w);
    }
    w.end_object();
}

template <class T, class F>
void pair_to_json(const T& a, const T& b, JsonWriter& w, F&& write) {
    w.begin_array();
    write(a, w);
    write(b, w);
    w.end_array();
}

}  // namespace

void simple_type_to_json(const SimpleType& t, JsonWriter& w) {
    static constexpr std::string_view kUnit[] = {"Z", "F", "B", "S", "Star", "Null", "Zero"};
    if (t.tag() < 7) {
        w.string(kUnit[t.tag()]);
    } else if (const auto* u = t.get_if<SimpleType::Union>()) {
        open_variant(w, "Union");
        pair_to_json(*u->first, *u->second, w, simple_type_to_json);
        w.end_object();
    } else if (const auto* g = t.get_if<SimpleType::Group>()) {
        open_variant(w, "Group");
        simple_type_to_json(*g->inner, w);
        w.end_object();
    } else if (const auto* l = t.get_if<SimpleType::List>()) {
        open_variant(w, "List");
        simple_type_to_json(*l->element, w);
        w.end_object();
    } else if (const auto* r = t.get_if<SimpleType::Record>()) {
        open_variant(w, "Record");
        type_map_to_json(r->fields, w);
        w.end_object();
    } else {
        static constexpr std::string_view kLate[] = {"Node", "Edge", "Path", "Date", "LocalDatetime"};
        w.string(kLate[t.tag() - 11]);
    }
}

void property_type_to_json(const PropertyType& t, JsonWriter& w) {
    if (const auto* o = t.get_if<PropertyType::Open>()) {
        open_variant(w, "Open");
        type_map_to_json(o->fields, w);
        w.end_object();
    } else if (const auto* c = t.get_if<PropertyType::Closed>()) {
        open_variant(w, "Closed");
        type_map_to_json(c->fields, w);
        w.end_object();
    } else {
        w.string("Zero");
    }
}

void label_type_to_json(const LabelType& t, JsonWriter& w) {
    if (const auto* l = t.get_if<LabelType::Label>()) {
        open_variant(w, "Label");
        w.string(l->name);
        w.end_object();
    } else if (t.is<LabelType::Star>()) {
        w.string("Star");
    } else if (t.is<LabelType::Top>()) {
        w.string("Top");
    } else if (t.is<LabelType::Empty>()) {
        w.string("Empty");
    } else if (const auto* a = t.get_if<LabelType::And>()) {
        open_variant(w, "And");
        pair_to_json(*a->left, *a->right, w, label_type_to_json);
        w.end_object();
    } else if (const auto* o = t.get_if<LabelType::Or>()) {
        open_variant(w, "Or");
        pair_to_json(*o->left, *o->right, w, label_type_to_json);
        w.end_object();
    } else {
        open_variant(w, "Neg");
        label_type_to_json(*t.get_if<LabelType::Neg>()->operand, w);
        w.end_object();
    }
}

void descriptor_type_to_json(const DescriptorType& t, JsonWriter& w) {
    w.begin_object();
    w.key("label");
    label_type_to_json(t.label, w);
    w.key("props");
    property_type_to_json(t.props, w);
    w.end_object();
}

namespace {
template <class E>
void edge_to_json(std::string_view name, const E& e, JsonWriter& w) {
    open_variant(w, name);
    w.begin_object();
    w.key("desc");
    descriptor_type_to_json(e.desc, w);
    w.key("left");
    variable_type_to_json(*e.left, w);
    w.key("right");
    variable_type_to_json(*e.right, w);
    w.end_object();
    w.end_object();
}
}  // namespace

void variable_type_to_json(const VariableType& t, JsonWriter& w) {
    if (const auto* n = t.get_if<VariableType::Node>()) {
        open_variant(w, "Node");
        descriptor_type_to_json(n->desc, w);
        w.end_object();
    } else if (const auto* e = t.get_if<VariableType::EdgeDirectional>()) {
        edge_to_json("EdgeDirectional", *e, w);
    } else if (const auto* e = t.get_if<VariableType::EdgeNonDirectional>()) {
        edge_to_json("EdgeNonDirectional", *e, w);
    } else if (const auto* u = t.get_if<VariableType::Union>()) {
        open_variant(w, "Union");
        pair_to_json(*u->first, *u->second, w, variable_type_to_json);
        w.end_object();
    } else if (const auto* g = t.get_if<VariableType::Group>()) {
        open_variant(w, "Group");
        w.begin_array();
        variable_type_to_json(*g->inner, w);
        w.unsigned_int(g->min_count);
        w.end_array();
        w.end_object();
    } else if (t.is<VariableType::Null>()) {
        w.string("Null");
    } else if (t.is<VariableType::Path>()) {
        w.string("Path");
    } else if (const auto* s = t.get_if<VariableType::Scalar>()) {
        open_variant(w, "Scalar");
        simple_type_to_json(s->type, w);
        w.end_object();
    } else {
        w.string("Zero");
    }
}

void schema_to_json(const Schema& s, JsonWriter& w) {
    auto list = [&](const std::vector<VariableType>& types) {
        w.begin_array();
        for (size_t i = 0; i < types.size(); ++i) {
            variable_type_to_json(types[i], w);
        }
        w.end_array();
    };
    w.begin_object();
    w.key("nodes");
    list(s.nodes);
    w.key("edges");
    list(s.edges);
    w.end_object();
}

std::string schema_to_json(const Schema& s) {
    std::string out;
    JsonWriter w(out);
    schema_to_json(s, w);
    return out;
}

Result<std::string, std::string> catalog_to_json(const GraphTypeCatalog& catalog) {
    std::string out;
    out.reserve(128);
    JsonWriter w(out);
    w.begin_object();
    w.key("version");
    w.unsigned_int(catalog.version);
    w.key("types");
    w.begin_object();
    for (const auto& [name, schema] : catalog.types) {
        w.key(name);
        schema_to_json(schema ? *schema : Schema{}, w);
        if (w.max_depth() > kMaxJsonNesting) {
            return Err{fmt::format("graph type `{}` nests deeper than {} levels", name,
                                   kMaxJsonNesting)};
        }
    }
    w.end_object();
    w.key("active");
    if (catalog.active) w.string(*catalog.active);
    else w.null();
    w.key("validations");
    w.begin_object();
    for (const auto& [name, v] : catalog.validations) {
        w.key(name);
        w.begin_object();
        w.key("against_node_count");
        w.unsigned_int(v.against_node_count);
        w.key("against_edge_count");
        w.unsigned_int(v.against_edge_count);
        w.key("violations");
        w.unsigned_int(v.violations);
        w.key("validated_at_unix");
        w.unsigned_int(v.validated_at_unix);
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return out;
}

// ---------------------------------------------------------------- reading

JsonOptions stored_json_options() {
    return JsonOptions{kMaxJsonNesting, JsonAnchor::Last, JsonEndStyle::EofWhileParsing};
}

namespace {

enum class Payload : uint8_t { Unit, Newtype, Tuple, Struct };

struct VariantSpec {
    std::string_view name;
    Payload payload;
};

std::string unknown_variant(std::string_view name, std::span<const VariantSpec> variants) {
    std::vector<std::string_view> names;
    for (const auto& v : variants) names.push_back(v.name);
    return json_unknown_variant(name, names);
}

std::string_view payload_word(Payload p) {
    switch (p) {
        case Payload::Newtype: return "newtype variant";
        case Payload::Tuple: return "tuple variant";
        case Payload::Struct: return "struct variant";
        default: return "unit variant";
    }
}

std::optional<size_t> find_variant(std::span<const VariantSpec> variants, std::string_view name) {
    for (size_t i = 0; i < variants.size(); ++i) {
        if (variants[i].name == name) return i;
    }
    return std::nullopt;
}

// Reads an externally tagged union: a bare variant name, or an object of one member whose key
// is the name. `make(index, payload)` reads the payload of variant `index`, or builds the unit
// variant when `payload` is null.
template <class T, class Make>
JsonResult<T> read_tagged(JsonValue& v, std::span<const VariantSpec> variants, Make&& make) {
    MIRELO_TRY(JsonType type, v.type());
    if (type == JsonType::String) {
        MIRELO_TRY(std::string_view name, v.get_string());
        const auto idx = find_variant(variants, name);
        if (!idx) return Err{v.refuse(unknown_variant(name, variants))};
        if (variants[*idx].payload != Payload::Unit) {
            return Err{v.refuse(json_invalid_type("unit variant", payload_word(variants[*idx].payload)))};
        }
        return make(*idx, nullptr);
    }
    if (type != JsonType::Object) return Err{v.error(std::string(kJsonExpectedValue))};
    MIRELO_TRY(JsonObject object, v.get_object());
    JsonField member;
    auto any = object.next(member, "variant identifier");
    if (!any.ok() || !*any) {
        // A name cut off from its payload by a fault is still judged first.
        if (const auto key = object.dangling_key(); key && !find_variant(variants, key->text)) {
            return Err{object.key_error(key->offset, unknown_variant(key->text, variants))};
        }
        if (!any.ok()) return Err{std::move(any).error()};
        return Err{object.error_at_end(std::string(kJsonExpectedValue))};
    }
    const auto idx = find_variant(variants, member.key);
    if (!idx) return Err{object.key_error(member.key_offset, unknown_variant(member.key, variants))};
    const size_t payload_offset = member.value.offset();
    std::optional<T> value;
    if (variants[*idx].payload == Payload::Unit) {
        MIRELO_TRY(JsonType payload_type, member.value.type());
        if (payload_type != JsonType::Null) return Err{member.value.invalid_type("unit")};
        MIRELO_TRY_STATUS(member.value.get_null());
        MIRELO_TRY(T unit, make(*idx, nullptr));
        value.emplace(std::move(unit));
    } else {
        MIRELO_TRY(T read, make(*idx, &member.value));
        value.emplace(std::move(read));
    }
    // The payload must close the object: a second member, or anything else, is refused where
    // it starts.
    auto more = object.next(member);
    if (more.ok() && !*more && !object.ended_at_fault()) return std::move(*value);
    return Err{object.error_after(payload_offset, std::string(kJsonExpectedValue))};
}

// A two-element array payload.
template <class A, class B, class FA, class FB>
JsonResult<std::pair<A, B>> read_tuple(JsonValue& v, std::string_view what, FA&& fa, FB&& fb) {
    MIRELO_TRY(JsonType type, v.type());
    if (type != JsonType::Array) return Err{v.invalid_type(what)};
    MIRELO_TRY(JsonArray array, v.get_array());
    std::optional<A> a;
    std::optional<B> b;
    MIRELO_TRY_STATUS(json_decode_elements(array, 2, 2, fmt::format("{} with 2 elements", what),
                                           [&](size_t i, JsonValue& element) -> JsonStatus {
                                               if (i == 0) {
                                                   MIRELO_TRY(A first, fa(element));
                                                   a.emplace(std::move(first));
                                               } else {
                                                   MIRELO_TRY(B second, fb(element));
                                                   b.emplace(std::move(second));
                                               }
                                               return {};
                                           }));
    return std::pair<A, B>(std::move(*a), std::move(*b));
}

// A record: an object with the named fields in any order (unknown members skipped), or a
// positional array of the field values. `read(i, value)` reads field i into the caller's state.
struct RecordSpec {
    std::span<const JsonFieldSpec> fields;  // `required` applies to the object form
    std::string_view expectation;           // "struct Schema"
    uint32_t defaulted_in_array = 0;        // bit i: element i may be missing from an array
};

template <class Read>
JsonStatus read_record(JsonValue& v, const RecordSpec& spec, Read&& read) {
    const size_t n = spec.fields.size();
    MIRELO_TRY(JsonType type, v.type());
    if (type == JsonType::Object) {
        MIRELO_TRY(JsonObject object, v.get_object());
        MIRELO_TRY_STATUS(json_decode_fields(object, spec.fields, read));
        return {};
    }
    if (type == JsonType::Array) {
        MIRELO_TRY(JsonArray array, v.get_array());
        MIRELO_TRY(size_t count, json_decode_elements(array, 0, n, spec.expectation, read));
        for (size_t k = count; k < n; ++k) {
            if (((spec.defaulted_in_array >> k) & 1u) == 0) {
                return Err{array.error_at_end(
                    json_invalid_length(k, fmt::format("{} with {} elements", spec.expectation, n)))};
            }
        }
        return {};
    }
    return Err{v.invalid_type(spec.expectation)};
}

// An object whose members go into an ordered map; a repeated name keeps the later value.
template <class Map, class Read>
JsonStatus read_named_map(JsonValue& v, Map& out, Read&& read) {
    MIRELO_TRY(JsonObject object, v.get_object());
    JsonField member;
    for (;;) {
        MIRELO_TRY(bool more, object.next(member));
        if (!more) return {};
        MIRELO_TRY(auto value, read(member.value));
        out.insert_or_assign(std::string(member.key), std::move(value));
    }
}

JsonResult<TypeMap> read_type_map(JsonValue& v) {
    TypeMap map;
    MIRELO_TRY_STATUS(read_named_map(v, map, simple_type_from_json));
    return map;
}

JsonResult<std::string> read_text(JsonValue& v) {
    MIRELO_TRY(std::string_view s, v.get_string());
    return std::string(s);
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

JsonResult<SimpleType> simple_type_from_json(JsonValue& v) {
    return read_tagged<SimpleType>(v, kSimpleVariants, [](size_t idx, JsonValue* p) -> JsonResult<SimpleType> {
        switch (idx) {
            case 0: return SimpleType(SimpleType::Z{});
            case 1: return SimpleType(SimpleType::F{});
            case 2: return SimpleType(SimpleType::B{});
            case 3: return SimpleType(SimpleType::S{});
            case 4: return SimpleType(SimpleType::Star{});
            case 5: return SimpleType(SimpleType::Null{});
            case 6: return SimpleType(SimpleType::Zero{});
            case 7: {
                MIRELO_TRY(auto pair, (read_tuple<SimpleType, SimpleType>(*p, "tuple variant SimpleType::Union",
                                                                          simple_type_from_json,
                                                                          simple_type_from_json)));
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

JsonResult<PropertyType> property_type_from_json(JsonValue& v) {
    return read_tagged<PropertyType>(v, kPropertyVariants, [](size_t idx, JsonValue* p) -> JsonResult<PropertyType> {
        if (idx == 2) return PropertyType(PropertyType::Zero{});
        MIRELO_TRY(TypeMap fields, read_type_map(*p));
        if (idx == 0) return PropertyType::open(std::move(fields));
        return PropertyType::closed(std::move(fields));
    });
}

JsonResult<LabelType> label_type_from_json(JsonValue& v) {
    return read_tagged<LabelType>(v, kLabelVariants, [](size_t idx, JsonValue* p) -> JsonResult<LabelType> {
        switch (idx) {
            case 0: {
                MIRELO_TRY(std::string name, read_text(*p));
                return LabelType::label(std::move(name));
            }
            case 1: return LabelType(LabelType::Star{});
            case 2: return LabelType(LabelType::Top{});
            case 3: return LabelType(LabelType::Empty{});
            case 4:
            case 5: {
                MIRELO_TRY(auto pair, (read_tuple<LabelType, LabelType>(
                                          *p, idx == 4 ? "tuple variant LabelType::And" : "tuple variant LabelType::Or",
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

JsonResult<DescriptorType> descriptor_type_from_json(JsonValue& v) {
    static constexpr JsonFieldSpec kFields[] = {{"label"}, {"props"}};
    std::optional<LabelType> label;
    std::optional<PropertyType> props;
    MIRELO_TRY_STATUS(read_record(v, {kFields, "struct DescriptorType"}, [&](size_t i, JsonValue& field) -> JsonStatus {
        if (i == 0) {
            MIRELO_TRY(LabelType l, label_type_from_json(field));
            label.emplace(std::move(l));
        } else {
            MIRELO_TRY(PropertyType t, property_type_from_json(field));
            props.emplace(std::move(t));
        }
        return {};
    }));
    return DescriptorType{std::move(*label), std::move(*props)};
}

namespace {

template <class Edge>
JsonResult<VariableType> read_edge_payload(JsonValue& v, std::string_view expectation) {
    static constexpr JsonFieldSpec kFields[] = {{"desc"}, {"left"}, {"right"}};
    std::optional<DescriptorType> desc;
    std::optional<VariableType> left, right;
    MIRELO_TRY_STATUS(read_record(v, {kFields, expectation}, [&](size_t i, JsonValue& field) -> JsonStatus {
        if (i == 0) {
            MIRELO_TRY(DescriptorType d, descriptor_type_from_json(field));
            desc.emplace(std::move(d));
        } else {
            MIRELO_TRY(VariableType t, variable_type_from_json(field));
            (i == 1 ? left : right).emplace(std::move(t));
        }
        return {};
    }));
    return VariableType(Edge{std::move(*desc), std::move(*left), std::move(*right)});
}

JsonResult<uint64_t> read_u64(JsonValue& v) { return json_read_unsigned(v, UINT64_MAX, "u64"); }

}  // namespace

JsonResult<VariableType> variable_type_from_json(JsonValue& v) {
    return read_tagged<VariableType>(v, kVariableVariants, [](size_t idx, JsonValue* p) -> JsonResult<VariableType> {
        switch (idx) {
            case 0: {
                MIRELO_TRY(DescriptorType d, descriptor_type_from_json(*p));
                return VariableType::node(std::move(d));
            }
            case 1:
                return read_edge_payload<VariableType::EdgeDirectional>(*p,
                                                                        "struct variant VariableType::EdgeDirectional");
            case 2:
                return read_edge_payload<VariableType::EdgeNonDirectional>(
                    *p, "struct variant VariableType::EdgeNonDirectional");
            case 3: {
                MIRELO_TRY(auto pair, (read_tuple<VariableType, VariableType>(*p, "tuple variant VariableType::Union",
                                                                              variable_type_from_json,
                                                                              variable_type_from_json)));
                return VariableType(VariableType::Union{std::move(pair.first), std::move(pair.second)});
            }
            case 4: {
                MIRELO_TRY(auto pair, (read_tuple<VariableType, uint64_t>(*p, "tuple variant VariableType::Group",
                                                                          variable_type_from_json, read_u64)));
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

JsonResult<Schema> schema_from_json(JsonValue& v) {
    static constexpr JsonFieldSpec kFields[] = {{"nodes"}, {"edges"}};
    Schema schema;
    MIRELO_TRY_STATUS(read_record(v, {kFields, "struct Schema"}, [&](size_t i, JsonValue& field) -> JsonStatus {
        MIRELO_TRY(auto list, json_decode_list<VariableType>(field, variable_type_from_json));
        (i == 0 ? schema.nodes : schema.edges) = std::move(list);
        return {};
    }));
    return schema;
}

namespace {

JsonResult<ValidationStatus> read_validation(JsonValue& v) {
    static constexpr JsonFieldSpec kFields[] = {
        {"against_node_count"}, {"against_edge_count"}, {"violations"}, {"validated_at_unix"}};
    ValidationStatus status;
    const RecordSpec spec{kFields, "struct ValidationStatus"};
    MIRELO_TRY_STATUS(read_record(v, spec, [&](size_t i, JsonValue& field) -> JsonStatus {
        if (i == 3) {
            MIRELO_TRY(status.validated_at_unix, read_u64(field));
            return {};
        }
        MIRELO_TRY(uint64_t n, json_read_unsigned(field, UINT32_MAX, "u32"));
        (i == 0 ? status.against_node_count : i == 1 ? status.against_edge_count : status.violations) =
            static_cast<uint32_t>(n);
        return {};
    }));
    return status;
}

JsonResult<SchemaRef> read_stored_schema(JsonValue& v) {
    MIRELO_TRY(Schema s, schema_from_json(v));
    return Schema::create(std::move(s.nodes), std::move(s.edges));
}

JsonResult<GraphTypeCatalog> read_catalog(JsonValue& v) {
    // Only "types" is required; in the array form version and validations may be left out.
    static constexpr JsonFieldSpec kFields[] = {
        {"version", false}, {"types", true}, {"active", false}, {"validations", false}};
    GraphTypeCatalog catalog;
    const RecordSpec spec{kFields, "struct GraphTypeCatalog", 0b1001};
    MIRELO_TRY_STATUS(read_record(v, spec, [&](size_t i, JsonValue& field) -> JsonStatus {
        switch (i) {
            case 0: {
                MIRELO_TRY(uint64_t version, json_read_unsigned(field, UINT32_MAX, "u32"));
                catalog.version = static_cast<uint32_t>(version);
                return {};
            }
            case 1: return read_named_map(field, catalog.types, read_stored_schema);
            case 2: {
                MIRELO_TRY(JsonType type, field.type());
                if (type == JsonType::Null) {
                    catalog.active.reset();
                    return field.get_null();
                }
                MIRELO_TRY(catalog.active, read_text(field));
                return {};
            }
            default: return read_named_map(field, catalog.validations, read_validation);
        }
    }));
    return catalog;
}

}  // namespace

Result<GraphTypeCatalog, std::string> catalog_from_json(std::string_view text) {
    return read_stored_json<GraphTypeCatalog>(text, read_catalog);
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
