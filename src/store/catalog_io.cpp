/*
 * Turns a graph type catalog into JSON text and back, and keeps that text in a chain of pages
 * reached through the pager. Writing goes from catalog_to_json through schema_to_json to
 * TypeWriter, which walks nested types with a stack of tasks. Reading goes from catalog_from_json
 * through read_catalog and schema_from_json to read_nested, which rebuilds the types with a stack
 * of frames. The two halves share no table: names, field order and pair order are written out in
 * both, so a change of the format must be made on both sides.
 */
#include "store/catalog_io.h"

#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "store/text_chain.h"

namespace mirelo {

// ---------------------------------------------------------------- writing

namespace {

// Types nest as deep as the data they describe (an element with thousands of labels is a label
// chain thousands of levels deep), so they are written from a stack on the heap: a task is a
// type still to write or a closing piece of one begun. Tasks are pushed last first, so they run
// in text order and the bytes are those of a writer that recurses.
class TypeWriter {
  public:
    // Keeps a reference, so the JsonWriter must outlive this object; the text goes straight into
    // it.
    explicit TypeWriter(JsonWriter& w) : w_(w) {}

    template <class T>
    void write(const T& t) {
        push(t);
        while (!tasks_.empty()) {
            // Copied out before the pop because run() pushes to the same vector, which may move
            // its elements.
            const Task task = tasks_.back();
            tasks_.pop_back();
            run(task);
        }
    }

  private:
    // The first six write a node of the type tree. The other four write one closing mark, key or
    // number whose turn comes after a nested value.
    enum class Op : uint8_t {
        Simple,
        Property,
        Label,
        Descriptor,
        Variable,
        TypeMap,
        EndObject,
        EndArray,
        Key,
        Count
    };
    // Owns nothing: node points into the tree being written, and key into a literal or the name of
    // a map entry. The tree must therefore stay alive and unchanged until write() returns.
    struct Task {
        Op op;
        const void* node = nullptr;
        std::string_view key;
        // Read by Op::Count alone, for the minimum of a group.
        uint64_t count = 0;
    };

    void add(Op op, const void* node, std::string_view key = {}, uint64_t count = 0) {
        tasks_.push_back(Task{op, node, key, count});
    }
    void push(const SimpleType& t) { add(Op::Simple, &t); }
    void push(const PropertyType& t) { add(Op::Property, &t); }
    void push(const LabelType& t) { add(Op::Label, &t); }
    void push(const DescriptorType& t) { add(Op::Descriptor, &t); }
    void push(const VariableType& t) { add(Op::Variable, &t); }
    void push(const TypeMap& t) { add(Op::TypeMap, &t); }
    void push_key(std::string_view name) { add(Op::Key, nullptr, name); }
    void push_end_object() { add(Op::EndObject, nullptr); }
    void push_end_array() { add(Op::EndArray, nullptr); }

    // {"Name": payload }: begins it and leaves its closing brace to run after the payload.
    void open_variant(std::string_view name) {
        // The object and its key are written at once, while the brace waits on the stack. Whatever
        // the caller pushes next lands above it and is therefore written first.
        w_.begin_object();
        w_.key(name);
        push_end_object();
    }

    // {"Name":[a, b]}
    template <class T>
    void pair(std::string_view name, const T& a, const T& b) {
        // For a Union of Z and F the text so far is {"Union":[ and the stack, bottom to top, is
        // end of object, end of array, F, Z. Popping it completes {"Union":["Z","F"]}. Pushing a
        // before b would swap the two sides.
        open_variant(name);
        w_.begin_array();
        push_end_array();
        push(b);
        push(a);
    }

    void run(const Task& task) {
        switch (task.op) {
            case Op::Simple:
                return simple(*static_cast<const SimpleType*>(task.node));
            case Op::Property:
                return property(*static_cast<const PropertyType*>(task.node));
            case Op::Label:
                return label(*static_cast<const LabelType*>(task.node));
            case Op::Descriptor:
                return descriptor(*static_cast<const DescriptorType*>(task.node));
            case Op::Variable:
                return variable(*static_cast<const VariableType*>(task.node));
            case Op::TypeMap:
                return type_map(*static_cast<const TypeMap*>(task.node));
            case Op::EndObject:
                return w_.end_object();
            case Op::EndArray:
                return w_.end_array();
            case Op::Key:
                return w_.key(task.key);
            case Op::Count:
                return w_.unsigned_int(task.count);
        }
    }

    void type_map(const TypeMap& fields) {
        w_.begin_object();
        push_end_object();
        // Walked backwards, with each value pushed before its key, so the first field's key ends
        // on top. Fields a and b leave b's value, key b, a's value, key a, which pops in map
        // order.
        for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
            push(it->second);
            push_key(it->first);
        }
    }

    void simple(const SimpleType& t) {
        // Indexed by the tag, so the names must stay in the order of tags 0 to 6.
        static constexpr std::string_view kUnit[] = {"Z", "F", "B", "S", "Star", "Null", "Zero"};
        if (t.tag() < 7) {
            w_.string(kUnit[t.tag()]);
        } else if (const auto* u = t.get_if<SimpleType::Union>()) {
            pair("Union", *u->first, *u->second);
        } else if (const auto* g = t.get_if<SimpleType::Group>()) {
            open_variant("Group");
            push(*g->inner);
        } else if (const auto* l = t.get_if<SimpleType::List>()) {
            open_variant("List");
            push(*l->element);
        } else if (const auto* r = t.get_if<SimpleType::Record>()) {
            open_variant("Record");
            push(r->fields);
        } else {
            // The remaining tags start at 11, hence the subtraction: tag 13 gives kLate[2],
            // "Path". The four types with a payload are handled above and must not reach this
            // line.
            static constexpr std::string_view kLate[] = {"Node", "Edge", "Path", "Date",
                                                         "LocalDatetime"};
            w_.string(kLate[t.tag() - 11]);
        }
    }

    // Any type that is neither Open nor Closed is written as Zero, so a further alternative needs
    // its own branch before this last one.
    void property(const PropertyType& t) {
        if (const auto* o = t.get_if<PropertyType::Open>()) {
            open_variant("Open");
            push(o->fields);
        } else if (const auto* c = t.get_if<PropertyType::Closed>()) {
            open_variant("Closed");
            push(c->fields);
        } else {
            w_.string("Zero");
        }
    }

    void label(const LabelType& t) {
        // The payload is a plain string and cannot nest, so the whole object is written here
        // without a task.
        if (const auto* l = t.get_if<LabelType::Label>()) {
            w_.begin_object();
            w_.key("Label");
            w_.string(l->name);
            w_.end_object();
        } else if (t.is<LabelType::Star>()) {
            w_.string("Star");
        } else if (t.is<LabelType::Top>()) {
            w_.string("Top");
        } else if (t.is<LabelType::Empty>()) {
            w_.string("Empty");
        } else if (const auto* a = t.get_if<LabelType::And>()) {
            pair("And", *a->left, *a->right);
        } else if (const auto* o = t.get_if<LabelType::Or>()) {
            pair("Or", *o->left, *o->right);
        } else {
            // Neg is what remains after the tests above; the dereference depends on that.
            open_variant("Neg");
            push(*t.get_if<LabelType::Neg>()->operand);
        }
    }

    void descriptor(const DescriptorType& t) {
        w_.begin_object();
        // The first key can be written now because the label is pushed last and runs next. The key
        // "props" has to wait as a task until the label, however deep, is complete.
        w_.key("label");
        push_end_object();
        push(t.props);
        push_key("props");
        push(t.label);
    }

    // Serves both edge kinds, which differ in the variant name alone. The fields come out as desc,
    // left, right, the order of kEdgeFields on the reading side.
    template <class E>
    void edge(std::string_view name, const E& e) {
        open_variant(name);
        w_.begin_object();
        w_.key("desc");
        push_end_object();
        // Pushed from the last field to the first. The tasks then pop as desc, key left, left, key
        // right, right, end of the inner object, end of the variant.
        push(*e.right);
        push_key("right");
        push(*e.left);
        push_key("left");
        push(e.desc);
    }

    void variable(const VariableType& t) {
        if (const auto* n = t.get_if<VariableType::Node>()) {
            open_variant("Node");
            push(n->desc);
        } else if (const auto* e = t.get_if<VariableType::EdgeDirectional>()) {
            edge("EdgeDirectional", *e);
        } else if (const auto* e = t.get_if<VariableType::EdgeNonDirectional>()) {
            edge("EdgeNonDirectional", *e);
        } else if (const auto* u = t.get_if<VariableType::Union>()) {
            pair("Union", *u->first, *u->second);
        } else if (const auto* g = t.get_if<VariableType::Group>()) {
            open_variant("Group");
            w_.begin_array();
            push_end_array();
            // Pushed before the inner type so that it is written after it: a group with minimum 1
            // becomes {"Group":[inner,1]}, the order step_pair expects.
            add(Op::Count, nullptr, {}, g->min_count);
            push(*g->inner);
        } else if (t.is<VariableType::Null>()) {
            w_.string("Null");
        } else if (t.is<VariableType::Path>()) {
            w_.string("Path");
        } else if (const auto* s = t.get_if<VariableType::Scalar>()) {
            open_variant("Scalar");
            push(s->type);
        } else {
            w_.string("Zero");
        }
    }

    JsonWriter& w_;
    // Work still to be done, next task on top. It is empty before and after a call of write().
    std::vector<Task> tasks_;
};

}  // namespace

void simple_type_to_json(const SimpleType& t, JsonWriter& w) {
    TypeWriter(w).write(t);
}
void property_type_to_json(const PropertyType& t, JsonWriter& w) {
    TypeWriter(w).write(t);
}
void label_type_to_json(const LabelType& t, JsonWriter& w) {
    TypeWriter(w).write(t);
}
void descriptor_type_to_json(const DescriptorType& t, JsonWriter& w) {
    TypeWriter(w).write(t);
}
void variable_type_to_json(const VariableType& t, JsonWriter& w) {
    TypeWriter(w).write(t);
}

// Writes nodes and then edges, both always present even when empty, as schema_from_json requires
// both. Commas are not written here; the JsonWriter separates the elements.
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

// The members follow the order of the fields in read_catalog. A null schema is written as one with
// empty lists, so it reads back as an empty schema and not as null.
std::string catalog_to_json(const GraphTypeCatalog& catalog) {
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
        // Not `schema ? *schema : Schema{}`: that copies the schema, recurring once per level.
        if (schema)
            schema_to_json(*schema, w);
        else
            schema_to_json(Schema{}, w);
    }
    w.end_object();
    w.key("active");
    // No active type is written as null, which read_catalog turns back into an unset value.
    if (catalog.active)
        w.string(*catalog.active);
    else
        w.null();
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
    return JsonOptions{0, JsonAnchor::Last, JsonEndStyle::EofWhileParsing};
}

namespace {

// The shape of what follows a variant's name: nothing, one value, an array of fixed length, or a
// record.
enum class Payload : uint8_t { Unit, Newtype, Tuple, Struct };

// One row of a variant table. The row's position is the variant number that unit_variant,
// payload_form and from_payload switch on, so rows cannot be reordered without changing those
// functions.
struct VariantSpec {
    std::string_view name;
    Payload payload;
};

// Lists the names in table order, so that order also shows in the message.
std::string unknown_variant(std::string_view name, std::span<const VariantSpec> variants) {
    std::vector<std::string_view> names;
    for (const auto& v : variants)
        names.push_back(v.name);
    return json_unknown_variant(name, names);
}

// Used when a variant that needs a payload is written as a bare name: the string "Union" is
// refused as a tuple variant found where a unit variant was expected.
std::string_view payload_word(Payload p) {
    switch (p) {
        case Payload::Newtype:
            return "newtype variant";
        case Payload::Tuple:
            return "tuple variant";
        case Payload::Struct:
            return "struct variant";
        default:
            return "unit variant";
    }
}

// The comparison is exact, so "union" does not find "Union".
std::optional<size_t> find_variant(std::span<const VariantSpec> variants, std::string_view name) {
    for (size_t i = 0; i < variants.size(); ++i) {
        if (variants[i].name == name)
            return i;
    }
    return std::nullopt;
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
    // The object form leaves required, unknown and repeated fields to json_decode_fields. The
    // array form goes by position and checks its own length afterwards.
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
        // An absent tail is allowed while its bits are set. With four fields and the mask 0b1001,
        // three elements pass because bit 3 is set; two fail at k = 2 and the message gives length
        // 2.
        for (size_t k = count; k < n; ++k) {
            if (((spec.defaulted_in_array >> k) & 1u) == 0) {
                return Err{array.error_at_end(json_invalid_length(
                    k, fmt::format("{} with {} elements", spec.expectation, n)))};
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
        if (!more)
            return {};
        // The value is read in full before it enters the map, so a refusal adds no half-read
        // entry. The key is copied into a string of the map's own.
        MIRELO_TRY(auto value, read(member.value));
        out.insert_or_assign(std::string(member.key), std::move(value));
    }
}

// Copies the text, since get_string gives just a view.
JsonResult<std::string> read_text(JsonValue& v) {
    MIRELO_TRY(std::string_view s, v.get_string());
    return std::string(s);
}

JsonResult<uint64_t> read_u64(JsonValue& v) {
    return json_read_unsigned(v, UINT64_MAX, "u64");
}

// Positions 7 to 10 carry a payload and the others are bare names. The numbers reappear as cases
// in unit_variant, payload_form and from_payload.
constexpr VariantSpec kSimpleVariants[] = {
    {"Z", Payload::Unit},         {"F", Payload::Unit},
    {"B", Payload::Unit},         {"S", Payload::Unit},
    {"Star", Payload::Unit},      {"Null", Payload::Unit},
    {"Zero", Payload::Unit},      {"Union", Payload::Tuple},
    {"Group", Payload::Newtype},  {"List", Payload::Newtype},
    {"Record", Payload::Newtype}, {"Node", Payload::Unit},
    {"Edge", Payload::Unit},      {"Path", Payload::Unit},
    {"Date", Payload::Unit},      {"LocalDatetime", Payload::Unit},
};
constexpr VariantSpec kPropertyVariants[] = {
    {"Open", Payload::Newtype}, {"Closed", Payload::Newtype}, {"Zero", Payload::Unit}};
// Two positions are tested by number later: 4 tells And from Or in the pair functions, and 6 marks
// Neg. Position 0, Label, takes a string and is read inside step_union.
constexpr VariantSpec kLabelVariants[] = {{"Label", Payload::Newtype}, {"Star", Payload::Unit},
                                          {"Top", Payload::Unit},      {"Empty", Payload::Unit},
                                          {"And", Payload::Tuple},     {"Or", Payload::Tuple},
                                          {"Neg", Payload::Newtype}};
// Position 1 is how step_record tells a directional edge from a nondirectional one.
constexpr VariantSpec kVariableVariants[] = {{"Node", Payload::Newtype},
                                             {"EdgeDirectional", Payload::Struct},
                                             {"EdgeNonDirectional", Payload::Struct},
                                             {"Union", Payload::Tuple},
                                             {"Group", Payload::Tuple},
                                             {"Null", Payload::Unit},
                                             {"Path", Payload::Unit},
                                             {"Scalar", Payload::Newtype},
                                             {"Zero", Payload::Unit}};

// ---- the nested forms
//
// Types nest in one another as deep as the document does, and a label chain of thousands of
// labels is thousands of levels deep; read with one call per level, that needs more stack than a
// small thread has. So they are read with a stack of frames on the heap: each frame does what
// one reader call did, in the same order, so every refusal keeps its text and position.

// What a frame reads: a type written as an externally tagged union (a bare variant name, or
// an object of one member whose key is the name), the array or record payload of a variant,
// or an object of named simple types.
enum class Form : uint8_t {
    Simple,
    Property,
    Label,
    Variable,
    SimplePair,
    LabelPair,
    VariablePair,
    GroupPayload,  // [a, b]
    Descriptor,
    EdgePayload,  // records
    TypeMap,
};

using Built = std::variant<std::monostate, SimpleType, PropertyType, LabelType, DescriptorType,
                           VariableType, TypeMap>;

// The state of one unfinished value, kept so that reading can stop for a nested value and go on
// later. It takes the place of a reader call's local variables; a field that the frame's form does
// not use keeps its default.
struct Frame {
    Frame(Form f, size_t of_variant, JsonValue v) : form(f), variant(of_variant), value(v) {}

    Form form;
    // A union: the variant read. A payload: the variant it belongs to (And or Or, which edge).
    size_t variant;
    JsonValue value;  // the value read; then the current element of an array
    // False on the first step, which opens the value. On later steps it is true and tells the step
    // to take the result of the child it asked for.
    bool started = false;
    bool array_form = false;    // a record written as an array
    size_t count = 0;           // a pair or array record: elements read
    size_t field = 0;           // a record: the field whose value is being read
    // Guards the object form against repeated fields and shows at the end which are absent.
    uint32_t seen = 0;          // a record: bit i when field i has been read
    size_t payload_offset = 0;  // a union: where its payload starts
    uint64_t min_count = 0;     // a group payload's second element
    JsonObject object;
    JsonArray array;
    // Must survive while the child is read: step_type_map takes the entry's name from it after the
    // value has come back.
    JsonField member;
    // Results in field or element order. Three are enough for an edge, the largest record; a union
    // and a type map use the first alone.
    Built parts[3];
};

// What a step of a frame ends with: a value to read first (then the frame resumes with its
// result), or the frame's own value.
struct Outcome {
    // When set, the frame is not finished and value has no meaning yet.
    std::optional<JsonValue> child;
    Form child_form = Form::Simple;
    Built value;
};

void ask(Outcome& out, const JsonValue& v, Form form) {
    out.child = v;
    out.child_form = form;
}

// The default stands for Form::Variable. step_union is the caller, and step sends it the four
// union forms alone.
std::span<const VariantSpec> variants_of(Form form) {
    switch (form) {
        case Form::Simple:
            return kSimpleVariants;
        case Form::Property:
            return kPropertyVariants;
        case Form::Label:
            return kLabelVariants;
        default:
            return kVariableVariants;
    }
}

// Called for table rows marked Unit. The jump from 6 to 11 skips the simple variants that carry a
// payload, and the defaults cover the last unit variant of each table.
Built unit_variant(Form form, size_t idx) {
    switch (form) {
        case Form::Simple:
            switch (idx) {
                case 0:
                    return SimpleType(SimpleType::Z{});
                case 1:
                    return SimpleType(SimpleType::F{});
                case 2:
                    return SimpleType(SimpleType::B{});
                case 3:
                    return SimpleType(SimpleType::S{});
                case 4:
                    return SimpleType(SimpleType::Star{});
                case 5:
                    return SimpleType(SimpleType::Null{});
                case 6:
                    return SimpleType(SimpleType::Zero{});
                case 11:
                    return SimpleType(SimpleType::Node{});
                case 12:
                    return SimpleType(SimpleType::Edge{});
                case 13:
                    return SimpleType(SimpleType::Path{});
                case 14:
                    return SimpleType(SimpleType::Date{});
                default:
                    return SimpleType(SimpleType::LocalDatetime{});
            }
        case Form::Property:
            return PropertyType(PropertyType::Zero{});
        case Form::Label:
            if (idx == 1)
                return LabelType(LabelType::Star{});
            if (idx == 2)
                return LabelType(LabelType::Top{});
            return LabelType(LabelType::Empty{});
        default:
            if (idx == 5)
                return VariableType(VariableType::Null{});
            if (idx == 6)
                return VariableType(VariableType::Path{});
            return VariableType(VariableType::Zero{});
    }
}

// The form of the payload of variant `idx` (not a unit variant, not Label's name).
Form payload_form(Form form, size_t idx) {
    switch (form) {
        case Form::Simple:
            // Union is 7 and takes a pair, Record is 10 and takes a map; Group and List, 8 and 9,
            // hold one simple type.
            return idx == 7 ? Form::SimplePair : idx == 10 ? Form::TypeMap : Form::Simple;
        case Form::Property:
            return Form::TypeMap;
        case Form::Label:
            // 6 is Neg with a single operand; 4 and 5, And and Or, take two.
            return idx == 6 ? Form::Label : Form::LabelPair;
        default:
            switch (idx) {
                case 0:
                    return Form::Descriptor;
                case 1:
                case 2:
                    return Form::EdgePayload;
                case 3:
                    return Form::VariablePair;
                case 4:
                    return Form::GroupPayload;
                // What is left is 7, Scalar, which holds a simple type.
                default:
                    return Form::Simple;
            }
    }
}

// The union's value from its payload's; pairs and edge payloads are built whole already.
Built from_payload(Form form, size_t idx, Built payload) {
    // std::get throws if the payload has another type, so the cases here must agree with
    // payload_form, which chose the form the payload was read with.
    switch (form) {
        case Form::Simple:
            if (idx == 8)
                return SimpleType::group(std::get<SimpleType>(std::move(payload)));
            if (idx == 9)
                return SimpleType::list(std::get<SimpleType>(std::move(payload)));
            if (idx == 10)
                return SimpleType::record(std::get<TypeMap>(std::move(payload)));
            // This is Union: step_pair has already built the whole type from its two elements, so
            // wrapping it again would be wrong.
            return payload;
        case Form::Property:
            if (idx == 0)
                return PropertyType::open(std::get<TypeMap>(std::move(payload)));
            return PropertyType::closed(std::get<TypeMap>(std::move(payload)));
        case Form::Label:
            if (idx == 6)
                return LabelType::make_neg(std::get<LabelType>(std::move(payload)));
            return payload;
        default:
            if (idx == 0)
                return VariableType::node(std::get<DescriptorType>(std::move(payload)));
            if (idx == 7)
                return VariableType::scalar(std::get<SimpleType>(std::move(payload)));
            // Both edges, Union and Group arrive complete from step_record and step_pair.
            return payload;
    }
}

JsonStatus step_union(Frame& f, Built& returned, Outcome& out) {
    const auto variants = variants_of(f.form);
    // Second visit: the payload has been read and is wrapped here. The object's end is still to be
    // checked, so the value waits in parts[0].
    if (f.started) {
        f.parts[0] = from_payload(f.form, f.variant, std::move(returned));
    } else {
        f.started = true;
        MIRELO_TRY(JsonType type, f.value.type());
        // A bare string is the short way to write a variant without payload, and finishes the
        // frame in one step.
        if (type == JsonType::String) {
            MIRELO_TRY(std::string_view name, f.value.get_string());
            const auto idx = find_variant(variants, name);
            if (!idx)
                return Err{f.value.refuse(unknown_variant(name, variants))};
            // The name is known but needs a payload, so it gets a type message, not the
            // unknown-variant one.
            if (variants[*idx].payload != Payload::Unit) {
                return Err{f.value.refuse(
                    json_invalid_type("unit variant", payload_word(variants[*idx].payload)))};
            }
            out.value = unit_variant(f.form, *idx);
            return {};
        }
        if (type != JsonType::Object)
            return Err{f.value.error(std::string(kJsonExpectedValue))};
        MIRELO_TRY(f.object, f.value.get_object());
        // The second argument names what the key is expected to be. The result is examined by hand
        // and not with MIRELO_TRY, because a bad name takes precedence over the fault behind it.
        auto any = f.object.next(f.member, "variant identifier");
        if (!any.ok() || !*any) {
            // A name cut off from its payload by a fault is still judged first.
            if (const auto key = f.object.dangling_key();
                key && !find_variant(variants, key->text)) {
                return Err{f.object.key_error(key->offset, unknown_variant(key->text, variants))};
            }
            if (!any.ok())
                return Err{std::move(any).error()};
            return Err{f.object.error_at_end(std::string(kJsonExpectedValue))};
        }
        const auto idx = find_variant(variants, f.member.key);
        if (!idx)
            return Err{
                f.object.key_error(f.member.key_offset, unknown_variant(f.member.key, variants))};
        f.variant = *idx;
        // Saved now because the closing check overwrites f.member, and an error after the payload
        // is placed from this offset.
        f.payload_offset = f.member.value.offset();
        // {"Z":null} is accepted with the same meaning as "Z"; any payload other than null is
        // refused.
        if (variants[*idx].payload == Payload::Unit) {
            MIRELO_TRY(JsonType payload_type, f.member.value.type());
            if (payload_type != JsonType::Null)
                return Err{f.member.value.invalid_type("unit")};
            MIRELO_TRY_STATUS(f.member.value.get_null());
            f.parts[0] = unit_variant(f.form, *idx);
        } else if (f.form == Form::Label && *idx == 0) {
            MIRELO_TRY(std::string name, read_text(f.member.value));
            f.parts[0] = LabelType::label(std::move(name));
        } else {
            // The frame stops here with started set; read_nested calls it again once the payload
            // is built.
            ask(out, f.member.value, payload_form(f.form, *idx));
            return {};
        }
    }
    // The payload must close the object: a second member, or anything else, is refused where
    // it starts.
    auto more = f.object.next(f.member);
    // Accepted only if the object ended and did so without a fault. For {"Z":null,"F":null} the
    // second member makes more true and the value is refused.
    if (more.ok() && !*more && !f.object.ended_at_fault()) {
        out.value = std::move(f.parts[0]);
        return {};
    }
    return Err{f.object.error_after(f.payload_offset, std::string(kJsonExpectedValue))};
}

// The wording used for both a value that is no array and an array that is too short. Variant 4 is
// And, passed down from the union's frame.
std::string_view pair_expectation(const Frame& f) {
    switch (f.form) {
        case Form::SimplePair:
            return "tuple variant SimpleType::Union";
        case Form::LabelPair:
            return f.variant == 4 ? "tuple variant LabelType::And" : "tuple variant LabelType::Or";
        case Form::VariablePair:
            return "tuple variant VariableType::Union";
        default:
            return "tuple variant VariableType::Group";
    }
}

// Takes the elements in the order read, so the first in the text becomes the left or first side.
// step_pair calls it once two elements are in.
Built build_pair(Frame& f) {
    switch (f.form) {
        case Form::SimplePair:
            return SimpleType::make_union(std::get<SimpleType>(std::move(f.parts[0])),
                                          std::get<SimpleType>(std::move(f.parts[1])));
        case Form::LabelPair: {
            LabelType left = std::get<LabelType>(std::move(f.parts[0]));
            LabelType right = std::get<LabelType>(std::move(f.parts[1]));
            if (f.variant == 4)
                return LabelType::make_and(std::move(left), std::move(right));
            return LabelType::make_or(std::move(left), std::move(right));
        }
        case Form::VariablePair:
            return VariableType(VariableType::Union{std::get<VariableType>(std::move(f.parts[0])),
                                                    std::get<VariableType>(std::move(f.parts[1]))});
        default:
            // The second element of a group is a number, held in min_count, so parts[1] stays
            // unused.
            return VariableType(
                VariableType::Group{std::get<VariableType>(std::move(f.parts[0])), f.min_count});
    }
}

// A two-element array.
JsonStatus step_pair(Frame& f, Built& returned, Outcome& out) {
    const std::string_view what = pair_expectation(f);
    if (f.started) {
        // The child's result is stored in the slot it was asked for, and count moves to the next
        // one.
        f.parts[f.count++] = std::move(returned);
    } else {
        f.started = true;
        MIRELO_TRY(JsonType type, f.value.type());
        if (type != JsonType::Array)
            return Err{f.value.invalid_type(what)};
        MIRELO_TRY(f.array, f.value.get_array());
    }
    // The loop is there for the group's number, which is read without a child. For [X, 3] the
    // first step asks for X; the second stores it, reads 3 into min_count, goes round again, meets
    // the end and builds the group.
    for (;;) {
        MIRELO_TRY(bool more, f.array.next(f.value));
        if (!more)
            break;
        // A third element is refused where it starts, before its content is looked at.
        if (f.count == 2)
            return Err{f.value.error(std::string(kJsonTrailingCharacters))};
        if (f.form == Form::GroupPayload && f.count == 1) {
            MIRELO_TRY(f.min_count, read_u64(f.value));
            ++f.count;
            continue;
        }
        const Form element = f.form == Form::SimplePair  ? Form::Simple
                             : f.form == Form::LabelPair ? Form::Label
                                                         : Form::Variable;
        ask(out, f.value, element);
        return {};
    }
    // An array of one element is refused with length 1, placed at the array's end.
    if (f.count < 2) {
        return Err{f.array.error_at_end(
            json_invalid_length(f.count, fmt::format("{} with 2 elements", what)))};
    }
    out.value = build_pair(f);
    return {};
}

// The position in these tables is the index into parts, the bit in seen and the place in the array
// form, and field_form depends on it as well.
constexpr JsonFieldSpec kDescriptorFields[] = {{"label"}, {"props"}};
constexpr JsonFieldSpec kEdgeFields[] = {{"desc"}, {"left"}, {"right"}};

// A record of required fields: an object with the fields in any order (unknown members
// skipped), or an array of their values in declared order.
JsonStatus step_record(Frame& f, Built& returned, Outcome& out) {
    const bool edge = f.form == Form::EdgePayload;
    const std::span<const JsonFieldSpec> fields =
        edge ? std::span<const JsonFieldSpec>(kEdgeFields) : kDescriptorFields;
    const std::string_view expectation = !edge ? "struct DescriptorType"
                                         : f.variant == 1
                                             ? "struct variant VariableType::EdgeDirectional"
                                             : "struct variant VariableType::EdgeNonDirectional";
    // Gives the form to read field i with: label and props for a descriptor; desc and then two
    // variable types for an edge.
    const auto field_form = [&](size_t i) {
        if (!edge)
            return i == 0 ? Form::Label : Form::Property;
        return i == 0 ? Form::Descriptor : Form::Variable;
    };
    const size_t n = fields.size();
    if (f.started) {
        // field was set before the child was asked for, so the result lands in its own slot
        // whatever order the text uses.
        f.parts[f.field] = std::move(returned);
    } else {
        f.started = true;
        MIRELO_TRY(JsonType type, f.value.type());
        if (type == JsonType::Object) {
            MIRELO_TRY(f.object, f.value.get_object());
        } else if (type == JsonType::Array) {
            MIRELO_TRY(f.array, f.value.get_array());
            f.array_form = true;
        } else {
            return Err{f.value.invalid_type(expectation)};
        }
    }
    if (f.array_form) {
        MIRELO_TRY(bool more, f.array.next(f.value));
        if (more) {
            if (f.count == n)
                return Err{f.value.error(std::string(kJsonTrailingCharacters))};
            // Sets field to the element being read and moves count past it, so count also serves
            // as the length in the message below.
            f.field = f.count++;
            ask(out, f.value, field_form(f.field));
            return {};
        }
        if (f.count < n) {
            return Err{f.array.error_at_end(
                json_invalid_length(f.count, fmt::format("{} with {} elements", expectation, n)))};
        }
    } else {
        for (;;) {
            MIRELO_TRY(bool more, f.object.next(f.member));
            if (!more)
                break;
            size_t index = 0;
            // Ends at n when no field has this name; such a member is passed over and its value is
            // never asked for.
            while (index < n && fields[index].name != f.member.key)
                ++index;
            if (index == n)
                continue;
            if ((f.seen >> index) & 1u) {
                return Err{f.object.key_error(f.member.key_offset,
                                              json_duplicate_field(fields[index].name))};
            }
            // Marked before the value is read. An edge with left and then desc has seen at 0b010
            // and then 0b011; if the object ends there, bit 2 is clear and right is reported
            // missing.
            f.seen |= 1u << index;
            f.field = index;
            ask(out, f.member.value, field_form(index));
            return {};
        }
        // Checked in declared order, so with several fields absent the message names the first of
        // them.
        for (size_t i = 0; i < n; ++i) {
            if (((f.seen >> i) & 1u) == 0)
                return Err{f.object.error_at_end(json_missing_field(fields[i].name))};
        }
    }
    // From here the parts are complete, and each has the type its field_form produced, which the
    // std::get calls rely on.
    if (!edge) {
        out.value = DescriptorType{std::get<LabelType>(std::move(f.parts[0])),
                                   std::get<PropertyType>(std::move(f.parts[1]))};
        return {};
    }
    auto desc = std::get<DescriptorType>(std::move(f.parts[0]));
    auto left = std::get<VariableType>(std::move(f.parts[1]));
    auto right = std::get<VariableType>(std::move(f.parts[2]));
    if (f.variant == 1) {
        out.value = VariableType(
            VariableType::EdgeDirectional{std::move(desc), std::move(left), std::move(right)});
    } else {
        out.value = VariableType(
            VariableType::EdgeNonDirectional{std::move(desc), std::move(left), std::move(right)});
    }
    return {};
}

// An object of simple types by name; a repeated name keeps the later value.
JsonStatus step_type_map(Frame& f, Built& returned, Outcome& out) {
    // The member whose value was asked for is still in f.member, as next() has not been called
    // since; that gives the name for the returned type.
    if (f.started) {
        std::get<TypeMap>(f.parts[0])
            .insert_or_assign(std::string(f.member.key), std::get<SimpleType>(std::move(returned)));
    } else {
        f.started = true;
        MIRELO_TRY(f.object, f.value.get_object());
        f.parts[0] = TypeMap{};
    }
    // One entry per step: ask for a value, or finish at the object's end. An empty object gives an
    // empty map.
    MIRELO_TRY(bool more, f.object.next(f.member));
    if (more) {
        ask(out, f.member.value, Form::Simple);
        return {};
    }
    out.value = std::move(f.parts[0]);
    return {};
}

// Advances one frame until it needs a child or is complete. The throw after the switch is reached
// by a form outside the enum alone, since all listed forms return.
JsonStatus step(Frame& f, Built& returned, Outcome& out) {
    switch (f.form) {
        case Form::Simple:
        case Form::Property:
        case Form::Label:
        case Form::Variable:
            return step_union(f, returned, out);
        case Form::SimplePair:
        case Form::LabelPair:
        case Form::VariablePair:
        case Form::GroupPayload:
            return step_pair(f, returned, out);
        case Form::Descriptor:
        case Form::EdgePayload:
            return step_record(f, returned, out);
        case Form::TypeMap:
            return step_type_map(f, returned, out);
    }
    throw InternalFault("catalog reader: unknown form");
}

template <class T>
JsonResult<T> read_nested(const JsonValue& v, Form form) {
    // For {"Neg":{"Label":"A"}} the first frame reads Neg and asks for a label. A second frame
    // reads the name, finishes and is popped. Its label goes to returned, and the first frame
    // wraps it, checks its closing brace and ends the loop.
    std::vector<Frame> frames;
    frames.emplace_back(form, 0, v);
    Built returned;  // the value of the frame that finished last, for the frame below it
    for (;;) {
        Outcome out;
        MIRELO_TRY_STATUS(step(frames.back(), returned, out));
        if (out.child) {
            // The parent's variant goes along because a payload frame cannot know it otherwise:
            // And and Or share a form, and so do both edges. A union frame replaces it with its
            // own.
            frames.emplace_back(out.child_form, frames.back().variant, *out.child);
            continue;
        }
        // The finished frame goes first, so that back() is the one waiting for this result.
        frames.pop_back();
        // The form given at the start must produce T, or std::get throws; the five functions below
        // pair them.
        if (frames.empty())
            return std::get<T>(std::move(out.value));
        returned = std::move(out.value);
    }
}

}  // namespace

JsonResult<SimpleType> simple_type_from_json(JsonValue& v) {
    return read_nested<SimpleType>(v, Form::Simple);
}
JsonResult<PropertyType> property_type_from_json(JsonValue& v) {
    return read_nested<PropertyType>(v, Form::Property);
}
JsonResult<LabelType> label_type_from_json(JsonValue& v) {
    return read_nested<LabelType>(v, Form::Label);
}
JsonResult<DescriptorType> descriptor_type_from_json(JsonValue& v) {
    return read_nested<DescriptorType>(v, Form::Descriptor);
}
JsonResult<VariableType> variable_type_from_json(JsonValue& v) {
    return read_nested<VariableType>(v, Form::Variable);
}

// Both lists are required, in the object form and in the array form, as no bit is set for a
// default. Each element goes through its own read_nested, so a list adds nothing to the depth of
// the frame stack.
JsonResult<Schema> schema_from_json(JsonValue& v) {
    static constexpr JsonFieldSpec kFields[] = {{"nodes"}, {"edges"}};
    Schema schema;
    MIRELO_TRY_STATUS(
        read_record(v, {kFields, "struct Schema"}, [&](size_t i, JsonValue& field) -> JsonStatus {
            MIRELO_TRY(auto list, json_decode_list<VariableType>(field, variable_type_from_json));
            (i == 0 ? schema.nodes : schema.edges) = std::move(list);
            return {};
        }));
    return schema;
}

namespace {

// The three counts are limited to 32 bits while reading, so the cast below cannot cut a value off;
// the time takes the full 64 bits.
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
        (i == 0   ? status.against_node_count
         : i == 1 ? status.against_edge_count
                  : status.violations) = static_cast<uint32_t>(n);
        return {};
    }));
    return status;
}

// Builds the shared schema through Schema::create from the two lists, which are moved and not
// copied.
JsonResult<SchemaRef> read_stored_schema(JsonValue& v) {
    MIRELO_TRY(Schema s, schema_from_json(v));
    return Schema::create(std::move(s.nodes), std::move(s.edges));
}

JsonResult<GraphTypeCatalog> read_catalog(JsonValue& v) {
    // Only "types" is required; in the array form version and validations may be left out.
    static constexpr JsonFieldSpec kFields[] = {
        {"version", false}, {"types", true}, {"active", false}, {"validations", false}};
    GraphTypeCatalog catalog;
    // Bits 0 and 3 are version and validations. Types and active must be there in the array form,
    // although an object may leave active out; there the catalog keeps its initial value.
    const RecordSpec spec{kFields, "struct GraphTypeCatalog", 0b1001};
    MIRELO_TRY_STATUS(read_record(v, spec, [&](size_t i, JsonValue& field) -> JsonStatus {
        switch (i) {
            case 0: {
                MIRELO_TRY(uint64_t version, json_read_unsigned(field, UINT32_MAX, "u32"));
                catalog.version = static_cast<uint32_t>(version);
                return {};
            }
            case 1:
                return read_named_map(field, catalog.types, read_stored_schema);
            case 2: {
                MIRELO_TRY(JsonType type, field.type());
                // null means that no type is active. It still has to be consumed with get_null,
                // whose status becomes the field's result.
                if (type == JsonType::Null) {
                    catalog.active.reset();
                    return field.get_null();
                }
                MIRELO_TRY(catalog.active, read_text(field));
                return {};
            }
            default:
                // Field 3, the validation status by type name, read by the same map reader as the
                // types.
                return read_named_map(field, catalog.validations, read_validation);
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
    // A chain without text counts as a catalog not written yet and gives the default one; the JSON
    // reader would refuse an empty document.
    if (text.empty())
        return GraphTypeCatalog{};
    // A parse message becomes an invalid-data error prefixed with "catalog: ", so the caller sees
    // which stored text was refused.
    auto catalog = catalog_from_json(text);
    if (!catalog.ok())
        return Err{IoError::invalid_data("catalog: " + catalog.error())};
    return std::move(catalog).value();
}

Result<uint32_t> write_catalog(Pager& pager, const GraphTypeCatalog& catalog, uint32_t old_root) {
    // The whole text is made before the pager is used, so the pages are given a finished catalog.
    // The member pointer tells the chain code which header field belongs to the catalog, and the
    // returned number is the root to pass to load_catalog or, as old_root, to the next write.
    const std::string text = catalog_to_json(catalog);
    return replace_text_chain(pager, PageType::Catalog, text, old_root, &FileHeader::catalog_root);
}

}  // namespace mirelo
