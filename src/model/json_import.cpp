#include "model/json_import.h"

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/utf8.h"
#include "model/graph.h"

namespace mirelo {

JsonResult<Value> json_to_value(JsonValue& value) {
    MIRELO_TRY(JsonType type, value.type());
    switch (type) {
        case JsonType::Null:
            MIRELO_TRY_STATUS(value.get_null());
            return Value();
        case JsonType::Bool: {
            MIRELO_TRY(bool b, value.get_bool());
            return Value(Value::Bool{b});
        }
        case JsonType::Number: {
            // A graph value never fails on its magnitude: beyond the double range is infinity.
            MIRELO_TRY(JsonNumberValue n, value.get_number(/*overflow_to_infinity=*/true));
            switch (n.kind) {
                case JsonNumberValue::Kind::Int: return Value(Value::Int{n.int_value});
                case JsonNumberValue::Kind::UInt: return Value(Value::Float{static_cast<double>(n.uint_value)});
                case JsonNumberValue::Kind::Float: return Value(Value::Float{n.float_value});
            }
            return Value();
        }
        case JsonType::String: {
            MIRELO_TRY(std::string_view s, value.get_string());
            return Value(Value::Str{std::string(s)});
        }
        case JsonType::Array: {
            MIRELO_TRY(JsonArray array, value.get_array());
            Value::List list;
            JsonValue element;
            for (;;) {
                MIRELO_TRY(bool more, array.next(element));
                if (!more) break;
                MIRELO_TRY(Value item, json_to_value(element));
                list.items.push_back(std::move(item));
            }
            return Value(std::move(list));
        }
        case JsonType::Object: {
            MIRELO_TRY(JsonObject object, value.get_object());
            Value::Record record;
            JsonField member;
            for (;;) {
                MIRELO_TRY(bool more, object.next(member));
                if (!more) break;
                MIRELO_TRY(Value field, json_to_value(member.value));
                record.fields.insert_or_assign(std::string(member.key), std::move(field));
            }
            return Value(std::move(record));
        }
    }
    return Value();
}

JsonResult<PropertyMap> json_object_to_props(JsonValue& value) {
    PropertyMap props;
    MIRELO_TRY(JsonType type, value.type());
    if (type != JsonType::Object) return props;
    MIRELO_TRY(JsonObject object, value.get_object());
    JsonField member;
    for (;;) {
        MIRELO_TRY(bool more, object.next(member));
        if (!more) break;
        MIRELO_TRY(Value v, json_to_value(member.value));
        props.insert_or_assign(std::string(member.key), std::move(v));
    }
    return props;
}

Result<std::string> read_text_file(const std::string& path) {
    MIRELO_TRY(std::string text, read_whole_file(path));
    MIRELO_TRY_STATUS(validate_utf8(text));
    return text;
}

namespace {

GraphLoadError parse_error(std::string message) { return GraphLoadError::parse(std::move(message)); }
GraphLoadError parse_error(const JsonReadError& e) { return GraphLoadError::parse(e.to_string()); }

// A member that may be absent or of the wrong type; the importer refuses both alike.
template <class T>
struct Maybe {
    bool present = false;  // present with the required JSON type
    T value{};
};

// The labels of one element: `all_strings` is false when some entry is not a string.
struct LabelList {
    std::vector<std::string_view> names;
    bool all_strings = true;
};

JsonResult<Maybe<std::string_view>> read_string_member(JsonValue& v) {
    MIRELO_TRY(JsonType type, v.type());
    if (type != JsonType::String) return Maybe<std::string_view>{};
    MIRELO_TRY(std::string_view s, v.get_string());
    return Maybe<std::string_view>{true, s};
}

// Fills `out` in place, so that one name list serves every element of the document.
JsonStatus read_labels(JsonValue& v, Maybe<LabelList>& out) {
    out.present = false;
    out.value.names.clear();
    out.value.all_strings = true;
    MIRELO_TRY(JsonType type, v.type());
    if (type != JsonType::Array) return {};
    MIRELO_TRY(JsonArray array, v.get_array());
    out.present = true;
    JsonValue entry;
    for (;;) {
        MIRELO_TRY(bool more, array.next(entry));
        if (!more) break;
        MIRELO_TRY(Maybe<std::string_view> name, read_string_member(entry));
        if (name.present) {
            out.value.names.push_back(name.value);
        } else {
            out.value.all_strings = false;
        }
    }
    return {};
}

// The first two entries of "endpoints"; `count` says how many of them are strings in place.
struct Endpoints {
    std::string_view ids[2];
    int count = 0;
};

JsonResult<Maybe<Endpoints>> read_endpoints(JsonValue& v) {
    MIRELO_TRY(JsonType type, v.type());
    if (type != JsonType::Array) return Maybe<Endpoints>{};
    MIRELO_TRY(JsonArray array, v.get_array());
    Maybe<Endpoints> out{true, {}};
    bool broken = false;
    JsonValue entry;
    for (int i = 0;; ++i) {
        MIRELO_TRY(bool more, array.next(entry));
        if (!more) break;
        if (i >= 2 || broken) continue;
        MIRELO_TRY(Maybe<std::string_view> id, read_string_member(entry));
        if (id.present) {
            out.value.ids[out.value.count++] = id.value;
        } else {
            broken = true;
        }
    }
    return out;
}

struct RawNode {
    Maybe<std::string_view> id;
    Maybe<LabelList> labels;
    PropertyMap props;
};

struct RawEdge {
    Maybe<std::string_view> id;
    Maybe<LabelList> labels;
    Maybe<Endpoints> endpoints;
    Maybe<std::string_view> directionality;
    PropertyMap props;
};

// Reads every member of one element object in a single pass into `raw`, which starts out as
// a fresh element but keeps the capacity of its label list; a member named twice counts with
// its last occurrence. The checks run afterwards, in the importer's fixed order.
template <class Raw, class OnMember>
JsonStatus read_element(JsonValue& v, Raw& raw, OnMember&& on_member) {
    std::vector<std::string_view> names = std::move(raw.labels.value.names);
    raw = Raw{};
    names.clear();
    raw.labels.value.names = std::move(names);
    MIRELO_TRY(JsonType type, v.type());
    if (type != JsonType::Object) return {};
    MIRELO_TRY(JsonObject object, v.get_object());
    JsonField member;
    for (;;) {
        MIRELO_TRY(bool more, object.next(member));
        if (!more) break;
        MIRELO_TRY_STATUS(on_member(raw, member.key, member.value));
    }
    return {};
}

JsonStatus read_node(JsonValue& v, RawNode& raw) {
    return read_element(v, raw, [](RawNode& raw, std::string_view key, JsonValue& value) -> JsonStatus {
        if (key == "id") {
            MIRELO_TRY(raw.id, read_string_member(value));
        } else if (key == "labels") {
            MIRELO_TRY_STATUS(read_labels(value, raw.labels));
        } else if (key == "props") {
            MIRELO_TRY(raw.props, json_object_to_props(value));
        }
        return {};
    });
}

JsonStatus read_edge(JsonValue& v, RawEdge& raw) {
    return read_element(v, raw, [](RawEdge& raw, std::string_view key, JsonValue& value) -> JsonStatus {
        if (key == "id") {
            MIRELO_TRY(raw.id, read_string_member(value));
        } else if (key == "labels") {
            MIRELO_TRY_STATUS(read_labels(value, raw.labels));
        } else if (key == "endpoints") {
            MIRELO_TRY(raw.endpoints, read_endpoints(value));
        } else if (key == "directionality") {
            MIRELO_TRY(raw.directionality, read_string_member(value));
        } else if (key == "props") {
            MIRELO_TRY(raw.props, json_object_to_props(value));
        }
        return {};
    });
}

// The label checks the format requires beyond "labels" being an array.
std::optional<std::string> label_refusal(std::string_view kind, std::string_view id, const LabelList& labels) {
    if (!labels.all_strings) return fmt::format("{} {} has a label that is not a string", kind, id);
    if (labels.names.empty()) return fmt::format("{} {} has no labels", kind, id);
    if (labels.names.size() > kMaxLabelsPerElement) {
        return fmt::format("{} {} has more than {} labels", kind, id, kMaxLabelsPerElement);
    }
    return std::nullopt;
}

JsonResult<bool> is_array_member(JsonObject& top, std::string_view key) {
    MIRELO_TRY(std::optional<JsonValue> v, top.find(key));
    if (!v) return false;
    MIRELO_TRY(JsonType type, v->type());
    return type == JsonType::Array;
}

JsonResult<JsonArray> array_member(JsonObject& top, std::string_view key) {
    MIRELO_TRY(std::optional<JsonValue> v, top.find(key));
    if (!v) throw InternalFault("import document member vanished");
    return v->get_array();
}

Status<GraphLoadError> read_nodes(JsonArray& nodes, GraphBuilder& out) {
    JsonValue element;
    RawNode raw;
    for (;;) {
        auto more = nodes.next(element);
        if (!more) return Err{parse_error(more.error())};
        if (!*more) break;
        if (auto read = read_node(element, raw); !read) return Err{parse_error(read.error())};
        if (!raw.id.present) return Err{parse_error("node missing 'id'")};
        const std::string_view id = raw.id.value;
        if (!raw.labels.present) return Err{parse_error(fmt::format("node {} missing 'labels'", id))};
        if (auto refusal = label_refusal("node", id, raw.labels.value)) return Err{parse_error(std::move(*refusal))};
        if (out.node_count() >= UINT32_MAX) return Err{parse_error("too many nodes for 32-bit node ids")};
        out.add_node(std::string(id), LabelType::from_labels(std::span<const std::string_view>(raw.labels.value.names)),
                     std::move(raw.props));
    }
    return {};
}

Status<GraphLoadError> read_edges(JsonArray& edges, GraphBuilder& out) {
    JsonValue element;
    RawEdge raw;
    for (;;) {
        auto more = edges.next(element);
        if (!more) return Err{parse_error(more.error())};
        if (!*more) break;
        if (auto read = read_edge(element, raw); !read) return Err{parse_error(read.error())};
        if (!raw.id.present) return Err{parse_error("edge missing 'id'")};
        const std::string_view id = raw.id.value;
        if (!raw.labels.present) return Err{parse_error(fmt::format("edge {} missing 'labels'", id))};
        if (auto refusal = label_refusal("edge", id, raw.labels.value)) return Err{parse_error(std::move(*refusal))};
        if (!raw.endpoints.present) return Err{parse_error(fmt::format("edge {} missing 'endpoints'", id))};
        const Endpoints& ends = raw.endpoints.value;
        if (ends.count < 2) {
            return Err{parse_error(fmt::format("edge {} 'endpoints' must begin with two node ids", id))};
        }
        NodeId src_dst[2];
        for (int i = 0; i < 2; ++i) {
            auto it = out.node_index().find(ends.ids[i]);
            if (it == out.node_index().end()) {
                return Err{parse_error(fmt::format("edge {} endpoint '{}' is not a node id", id, ends.ids[i]))};
            }
            src_dst[i] = it->second;
        }
        if (!raw.directionality.present) {
            return Err{parse_error(fmt::format("edge {} missing 'directionality'", id))};
        }
        const std::string_view direction = raw.directionality.value;
        if (direction != "->" && direction != "~~") {
            return Err{parse_error(fmt::format("unknown directionality '{}'", direction))};
        }
        if (out.edge_count() >= UINT32_MAX) return Err{parse_error("too many edges for 32-bit edge ids")};
        out.add_edge(std::string(id), src_dst[0], src_dst[1], direction == "->",
                     LabelType::from_labels(std::span<const std::string_view>(raw.labels.value.names)),
                     std::move(raw.props));
    }
    return {};
}

}  // namespace

Result<MemoryGraphStore, GraphLoadError> MemoryGraphStore::from_json_value(JsonDocument& doc) {
    if (const auto& fault = doc.syntax_error()) return Err{parse_error(*fault)};
    JsonValue root = doc.root();
    auto root_type = root.type();
    if (!root_type) return Err{parse_error(root_type.error())};
    if (*root_type != JsonType::Object) return Err{parse_error("missing 'nodes' array")};
    auto top = root.get_object();
    if (!top) return Err{parse_error(top.error())};

    // "nodes" and "edges" may stand in either order; both are checked before either is read.
    for (std::string_view key : {"nodes", "edges"}) {
        auto is_array = is_array_member(*top, key);
        if (!is_array) return Err{parse_error(is_array.error())};
        if (!*is_array) return Err{parse_error(fmt::format("missing '{}' array", key))};
    }

    GraphBuilder lists;
    {
        auto nodes = array_member(*top, "nodes");
        if (!nodes) return Err{parse_error(nodes.error())};
        MIRELO_TRY_STATUS(read_nodes(*nodes, lists));
    }
    {
        auto edges = array_member(*top, "edges");
        if (!edges) return Err{parse_error(edges.error())};
        MIRELO_TRY_STATUS(read_edges(*edges, lists));
    }
    return std::move(lists).finish();
}

Result<MemoryGraphStore, GraphLoadError> MemoryGraphStore::from_json_str(std::string text) {
    auto doc = JsonDocument::parse(std::move(text), JsonOptions{kImportMaxJsonDepth});
    if (!doc) return Err{parse_error(doc.error())};
    return from_json_value(*doc);
}

Result<MemoryGraphStore, GraphLoadError> MemoryGraphStore::from_json_file(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return Err{GraphLoadError::io(std::move(text).error())};
    return from_json_str(std::move(*text));
}

}  // namespace mirelo
