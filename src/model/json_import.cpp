/*
 * Turns JSON text with a "nodes" and an "edges" array into an in-memory property graph. Text or a
 * file goes first to a one-pass scanner that feeds a graph builder directly; if it yields nothing,
 * the same input is parsed into a document, which is walked member by member and either gives the
 * graph or an error saying what was refused. In both readings the nodes are added before the edges
 * are resolved, because an edge names its ends by node id and the builder takes node numbers. The
 * two readings must accept the same shapes and convert values alike, so a change to a rule in one
 * belongs in the other as well.
 */
#include "model/json_import.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>

#include "base/file_io.h"
#include "base/utf8.h"
#include "model/graph.h"
#include "model/node_id_index.h"

namespace mirelo {

// Converts by recursion, one call per nested value, and reads the value as it goes. A failure
// anywhere inside an array or object is passed up at once and the partly filled container is
// dropped.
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
                case JsonNumberValue::Kind::Int:
                    return Value(Value::Int{n.int_value});
                case JsonNumberValue::Kind::UInt:
                    // Graph integers are signed, so a number delivered as unsigned is stored as a
                    // Float and may lose its low digits: 18446744073709551615 becomes
                    // 18446744073709551616.0.
                    return Value(Value::Float{static_cast<double>(n.uint_value)});
                case JsonNumberValue::Kind::Float:
                    return Value(Value::Float{n.float_value});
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
                if (!more)
                    break;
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
                if (!more)
                    break;
                MIRELO_TRY(Value field, json_to_value(member.value));
                // A repeated key keeps its last value: {"a": 1, "a": 2} gives a record with a = 2.
                record.fields.insert_or_assign(std::string(member.key), std::move(field));
            }
            return Value(std::move(record));
        }
    }
    return Value();
}

// A value that is not an object gives an empty map and no error, so an element with "props": 5 is
// accepted as one without properties. Errors come only from reading the JSON itself.
JsonResult<PropertyMap> json_object_to_props(JsonValue& value) {
    PropertyMap props;
    MIRELO_TRY(JsonType type, value.type());
    if (type != JsonType::Object)
        return props;
    MIRELO_TRY(JsonObject object, value.get_object());
    JsonField member;
    for (;;) {
        MIRELO_TRY(bool more, object.next(member));
        if (!more)
            break;
        MIRELO_TRY(Value v, json_to_value(member.value));
        props.insert_or_assign(std::string(member.key), std::move(v));
    }
    return props;
}

// Both an unreadable file and text that is not valid UTF-8 come back as the error of this one
// result, and from_json_file reports either as an io error, not as a parse error.
Result<std::string> read_text_file(const std::string& path) {
    MIRELO_TRY(std::string text, read_whole_file(path));
    MIRELO_TRY_STATUS(validate_utf8(text));
    return text;
}

namespace {

GraphLoadError parse_error(std::string message) {
    return GraphLoadError::parse(std::move(message));
}
GraphLoadError parse_error(const JsonReadError& e) {
    return GraphLoadError::parse(e.to_string());
}

// A member that may be absent or of the wrong type; the importer refuses both alike.
template <class T>
struct Maybe {
    bool present = false;  // present with the required JSON type
    T value{};
};

// The labels of one element: `all_strings` is false when some entry is not a string.
struct LabelList {
    // These are views, not copies: the characters must stay alive until the element has been
    // handed to the builder, which happens after the reading of the element has returned.
    std::vector<std::string_view> names;
    bool all_strings = true;
};

// Separates two outcomes: a value of another type is a success with `present` false, while a fault
// in the JSON is an error. The caller can thus word its own refusal for the first and pass on the
// second.
JsonResult<Maybe<std::string_view>> read_string_member(JsonValue& v) {
    MIRELO_TRY(JsonType type, v.type());
    if (type != JsonType::String)
        return Maybe<std::string_view>{};
    MIRELO_TRY(std::string_view s, v.get_string());
    return Maybe<std::string_view>{true, s};
}

// Fills `out` in place, so that one name list serves every element of the document.
JsonStatus read_labels(JsonValue& v, Maybe<LabelList>& out) {
    // The reset comes before the type check so that a second "labels" member fully replaces the
    // first: after ["A"] and then 5, the labels count as missing and "A" is not left behind.
    out.present = false;
    out.value.names.clear();
    out.value.all_strings = true;
    MIRELO_TRY(JsonType type, v.type());
    if (type != JsonType::Array)
        return {};
    MIRELO_TRY(JsonArray array, v.get_array());
    // Set as soon as the value is known to be an array, whatever it holds; entries and their
    // number are judged later by label_refusal.
    out.present = true;
    JsonValue entry;
    for (;;) {
        MIRELO_TRY(bool more, array.next(entry));
        if (!more)
            break;
        MIRELO_TRY(Maybe<std::string_view> name, read_string_member(entry));
        if (name.present) {
            out.value.names.push_back(name.value);
        } else {
            // The loop carries on after a bad entry, so a syntax fault further along in the array
            // is still met. For ["A", 3, "B"] the names are A and B and `all_strings` is false.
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

// Collects strings from the front of the array and stops collecting at the first entry that is not
// one. ["a", "b", 7] gives a count of 2, ["a", 3, "b"] gives 1 and [3, "a"] gives 0; the caller
// refuses a count below 2.
JsonResult<Maybe<Endpoints>> read_endpoints(JsonValue& v) {
    MIRELO_TRY(JsonType type, v.type());
    if (type != JsonType::Array)
        return Maybe<Endpoints>{};
    MIRELO_TRY(JsonArray array, v.get_array());
    Maybe<Endpoints> out{true, {}};
    bool broken = false;
    JsonValue entry;
    for (int i = 0;; ++i) {
        MIRELO_TRY(bool more, array.next(entry));
        if (!more)
            break;
        // Later entries are stepped over without a look at their type, but the loop still runs to
        // the end of the array so that faults reported by next() are not lost.
        if (i >= 2 || broken)
            continue;
        MIRELO_TRY(Maybe<std::string_view> id, read_string_member(entry));
        if (id.present) {
            out.value.ids[out.value.count++] = id.value;
        } else {
            broken = true;
        }
    }
    return out;
}

// The node as it was found, before any check. A member that did not occur keeps its default, which
// for `props` is an empty map and is not a fault.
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
    // The list is taken out before the reset, since assigning a fresh element would throw its
    // buffer away, and it is cleared before it goes back so that no name of the previous element
    // is carried over.
    std::vector<std::string_view> names = std::move(raw.labels.value.names);
    raw = Raw{};
    names.clear();
    raw.labels.value.names = std::move(names);
    MIRELO_TRY(JsonType type, v.type());
    // An element that is not an object is left with all its members absent, so the caller refuses
    // it through its first check: "nodes": [7] ends in "node missing 'id'".
    if (type != JsonType::Object)
        return {};
    MIRELO_TRY(JsonObject object, v.get_object());
    JsonField member;
    for (;;) {
        MIRELO_TRY(bool more, object.next(member));
        if (!more)
            break;
        // A callback leaves members with unknown names unread and still reports success; the loop
        // relies on next() to get past such a value.
        MIRELO_TRY_STATUS(on_member(raw, member.key, member.value));
    }
    return {};
}

JsonStatus read_node(JsonValue& v, RawNode& raw) {
    return read_element(v, raw,
                        [](RawNode& raw, std::string_view key, JsonValue& value) -> JsonStatus {
                            if (key == "id") {
                                MIRELO_TRY(raw.id, read_string_member(value));
                            } else if (key == "labels") {
                                MIRELO_TRY_STATUS(read_labels(value, raw.labels));
                            } else if (key == "props") {
                                // A second "props" replaces the first as a whole and is not merged
                                // with it: {"a": 1} followed by {"b": 2} leaves only b.
                                MIRELO_TRY(raw.props, json_object_to_props(value));
                            }
                            return {};
                        });
}

JsonStatus read_edge(JsonValue& v, RawEdge& raw) {
    return read_element(v, raw,
                        [](RawEdge& raw, std::string_view key, JsonValue& value) -> JsonStatus {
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
std::optional<std::string> label_refusal(std::string_view kind, std::string_view id,
                                         const LabelList& labels) {
    // Comes before the test for an empty list because [3] also leaves the list empty; in this
    // order the message names the bad entry instead of claiming there are no labels.
    if (!labels.all_strings)
        return fmt::format("{} {} has a label that is not a string", kind, id);
    if (labels.names.empty())
        return fmt::format("{} {} has no labels", kind, id);
    if (labels.names.size() > kMaxLabelsPerElement) {
        return fmt::format("{} {} has more than {} labels", kind, id, kMaxLabelsPerElement);
    }
    return std::nullopt;
}

// An absent key and a value of another type both give false, which the caller turns into the same
// "missing" message; an error is returned only when the JSON cannot be read.
JsonResult<bool> is_array_member(JsonObject& top, std::string_view key) {
    MIRELO_TRY(std::optional<JsonValue> v, top.find(key));
    if (!v)
        return false;
    MIRELO_TRY(JsonType type, v->type());
    return type == JsonType::Array;
}

JsonResult<JsonArray> array_member(JsonObject& top, std::string_view key) {
    MIRELO_TRY(std::optional<JsonValue> v, top.find(key));
    // Callers have already had a true answer from is_array_member for this key, so its absence
    // here is a fault in the program and not in the input. That is why it throws instead of
    // returning a refusal.
    if (!v)
        throw InternalFault("import document member vanished");
    return v->get_array();
}

// Stops at the first refusal. The order of the checks decides which message an element with
// several faults gets: an empty object is reported for its id, not for its labels.
Status<GraphLoadError> read_nodes(JsonArray& nodes, GraphBuilder& out) {
    JsonValue element;
    RawNode raw;
    for (;;) {
        auto more = nodes.next(element);
        if (!more)
            return Err{parse_error(more.error())};
        if (!*more)
            break;
        if (auto read = read_node(element, raw); !read)
            return Err{parse_error(read.error())};
        if (!raw.id.present)
            return Err{parse_error("node missing 'id'")};
        const std::string_view id = raw.id.value;
        if (!raw.labels.present)
            return Err{parse_error(fmt::format("node {} missing 'labels'", id))};
        if (auto refusal = label_refusal("node", id, raw.labels.value))
            return Err{parse_error(std::move(*refusal))};
        // Node numbers start at 0, so the highest one given out is 4294967294 and the top 32-bit
        // value is never a node number.
        if (out.node_count() >= UINT32_MAX)
            return Err{parse_error("too many nodes for 32-bit node ids")};
        // The properties are moved out of `raw`, which is fine for the next round because
        // read_element starts by resetting it.
        out.add_node(
            std::string(id),
            LabelType::from_labels(std::span<const std::string_view>(raw.labels.value.names)),
            std::move(raw.props));
    }
    return {};
}

// Requires the complete node list in `out`, as each endpoint is looked up in the node index while
// its edge is being read. An edge cannot refer to a node that is added later.
Status<GraphLoadError> read_edges(JsonArray& edges, GraphBuilder& out) {
    JsonValue element;
    RawEdge raw;
    for (;;) {
        auto more = edges.next(element);
        if (!more)
            return Err{parse_error(more.error())};
        if (!*more)
            break;
        if (auto read = read_edge(element, raw); !read)
            return Err{parse_error(read.error())};
        if (!raw.id.present)
            return Err{parse_error("edge missing 'id'")};
        const std::string_view id = raw.id.value;
        if (!raw.labels.present)
            return Err{parse_error(fmt::format("edge {} missing 'labels'", id))};
        if (auto refusal = label_refusal("edge", id, raw.labels.value))
            return Err{parse_error(std::move(*refusal))};
        if (!raw.endpoints.present)
            return Err{parse_error(fmt::format("edge {} missing 'endpoints'", id))};
        const Endpoints& ends = raw.endpoints.value;
        // Covers both a short array and one whose first two entries are not both strings; entries
        // beyond the second were ignored by read_endpoints.
        if (ends.count < 2) {
            return Err{
                parse_error(fmt::format("edge {} 'endpoints' must begin with two node ids", id))};
        }
        NodeId src_dst[2];
        for (int i = 0; i < 2; ++i) {
            auto it = out.node_index().find(ends.ids[i]);
            if (it == out.node_index().end()) {
                return Err{parse_error(
                    fmt::format("edge {} endpoint '{}' is not a node id", id, ends.ids[i]))};
            }
            src_dst[i] = it->second;
        }
        if (!raw.directionality.present) {
            return Err{parse_error(fmt::format("edge {} missing 'directionality'", id))};
        }
        const std::string_view direction = raw.directionality.value;
        // Two spellings are known: "->" gives a directed edge and "~~" an undirected one, passed
        // to the builder as a flag. The test runs after the endpoint lookup, so an unknown node id
        // is reported first.
        if (direction != "->" && direction != "~~") {
            return Err{parse_error(fmt::format("unknown directionality '{}'", direction))};
        }
        if (out.edge_count() >= UINT32_MAX)
            return Err{parse_error("too many edges for 32-bit edge ids")};
        out.add_edge(
            std::string(id), src_dst[0], src_dst[1], direction == "->",
            LabelType::from_labels(std::span<const std::string_view>(raw.labels.value.names)),
            std::move(raw.props));
    }
    return {};
}

// ---- The fast reading
//
// One forward pass of a JsonScanner builds the graph as the text goes by. It accepts only a
// well-formed document that the importer takes without refusal, laid out the usual way ("nodes"
// and "edges" once each, keys without escapes; "edges" standing first is read a second time
// once the nodes are known); on anything else it gives up, and the text
// is read again by the path above, which gives the same graph or the positioned refusal. A file
// is read in pieces, so only a window of it is held at a time.

// Deepest nesting below a container at `depth` (the outermost object is at depth 1).
constexpr uint32_t depth_below(uint32_t depth) {
    // The subtraction is unsigned, so a depth above the limit would wrap round to a huge
    // allowance. The callers pass 1, 3 and 4.
    return kImportMaxJsonDepth - depth;
}

// The part of the text being read: the whole of it, or a window onto a file that moves on as
// the reading does.
class TextWindow {
  public:
    // With the whole text in view the window is at its end from the start, so refill() returns
    // false and a scanner that runs out of text has met a real end.
    explicit TextWindow(std::string_view text)
        : data_(text.data()), size_(text.size()), total_(text.size()), eof_(true) {}
    // Starts with nothing in view: refill() must run before the first read. The descriptor is
    // borrowed, so the file has to stay open as long as the window is used.
    TextWindow(int fd, uint64_t total) : fd_(fd), total_(total) {}

    const char* begin() const { return data_; }
    const char* end() const { return data_ + size_; }
    bool eof() const { return eof_; }
    // For a file this is the size given at construction. It only feeds the estimate of the edge
    // count; the end of the text is found by a read that returns nothing.
    uint64_t total() const { return total_; }
    // Offset in the whole text of a position in the window.
    uint64_t offset(const char* p) const { return dropped_ + static_cast<uint64_t>(p - data_); }

    // Moves the window to `offset` of the whole text, which `mark` then points at.
    // requires: offset lies in the text
    bool seek(uint64_t offset, const char*& mark) {
        if (fd_ < 0) {
            mark = data_ + offset;  // the whole text is in view
            return true;
        }
        // Emptying the window makes refill() keep no bytes and read from the new offset. The end
        // flag has to be cleared too, or refill() would refuse when the file had already been read
        // to its end.
        dropped_ = offset;
        size_ = 0;
        eof_ = false;
        data_ = buffer_.get();
        mark = data_;
        return refill(mark);
    }

    // Drops what comes before `keep` and reads more after what remains; `keep` is moved along.
    // False when nothing more can be read.
    bool refill(const char*& keep) {
        if (eof_)
            return false;
        // Taken before the buffer is touched, because `keep` points into it. `keep` must lie
        // between begin() and end().
        const size_t kept = static_cast<size_t>(end() - keep);
        dropped_ += static_cast<uint64_t>(keep - data_);
        // With a window of 1048576 bytes, 400000 kept bytes are moved to the front of the same
        // buffer, while 600000 need a new buffer of 2097152. After a refill at least half of the
        // buffer is therefore open for new text.
        if (buffer_ == nullptr || kept * 2 > capacity_) {
            // The first window, or a token longer than half of it: the window grows.
            const size_t capacity = std::max<size_t>(kFirstWindow, capacity_ * 2);
            // Plain new[] leaves the characters uninitialised; the kept bytes and the reads below
            // fill them, and `size_` marks how far they count.
            std::unique_ptr<char[]> grown(new char[capacity]);
            if (kept > 0)
                std::memcpy(grown.get(), keep, kept);
            buffer_ = std::move(grown);
            capacity_ = capacity;
        } else if (kept > 0) {
            // memmove and not memcpy, since source and destination lie in the same buffer.
            std::memmove(buffer_.get(), keep, kept);
        }
        data_ = buffer_.get();
        size_ = kept;
        // A read may return fewer bytes than asked for, so it is repeated until the buffer is full
        // or the file ends. pread takes an explicit offset and ignores the file position, which is
        // why seek() needs only to set `dropped_`.
        while (size_ < capacity_) {
            const ssize_t n = ::pread(fd_, buffer_.get() + size_, capacity_ - size_,
                                      static_cast<off_t>(dropped_ + size_));
            // A signal interrupted the call before it read anything; this is no failure, so the
            // same read is tried again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0) {
                eof_ = true;
                break;
            }
            size_ += static_cast<size_t>(n);
        }
        // The kept bytes now stand at the front, perhaps of another buffer. Pointers and views
        // into the former window are no longer valid, and `keep` is the one position carried over.
        keep = data_;
        // Reaching the end counts as progress even without new bytes, so an empty file or one that
        // ends exactly at the window's edge is not taken for a read failure.
        return size_ > kept || eof_;
    }

  private:
    static constexpr size_t kFirstWindow = size_t(1) << 20;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    // Points either at the caller's text or at the start of `buffer_`.
    const char* data_ = nullptr;
    size_t size_ = 0;
    uint64_t dropped_ = 0;  // bytes of the text before data_
    uint64_t total_ = 0;
    bool eof_ = false;
};

// The element being scanned, reused for the next one. Its views point into the window or into the
// strings beside them, so they hold only until the window moves or another element is read;
// whatever must last longer is copied.
struct FastElement {
    std::string_view id;
    std::string id_text;  // when the id holds escapes
    std::vector<std::string_view> labels;
    std::deque<std::string> label_texts;  // where names with escapes are decoded; a deque keeps
                                          // the views of earlier names valid
    std::string_view ends[2];
    std::string end_texts[2];
    std::string_view direction;
    std::string direction_text;
    PropertyMap props;
    // Shared by property keys and string values at every nesting level, so a view into it is good
    // only until the next string is scanned.
    std::string scratch;
};

class FastImport {
  public:
    explicit FastImport(TextWindow& window) : window_(window) { out_.index_nodes_at_finish(); }

    // Can run once per object, because finish() takes the builder's contents. An empty result
    // means that this reading gave up, and the partly built graph is abandoned with the object.
    std::optional<MemoryGraphStore> run() {
        if (!begin())
            return std::nullopt;
        if (!step([](JsonScanner& s) { return s.consume('{'); }))
            return std::nullopt;
        bool nodes = false, edges = false;
        // "edges" before "nodes": checked when met, read once the nodes are known.
        std::optional<uint64_t> edges_later;
        for (bool first = true;; first = false) {
            enum class Key { Nodes, Edges, Other, Close } key = Key::Other;
            const bool ok = step([&](JsonScanner& s) {
                if (s.consume('}')) {
                    key = Key::Close;
                    return true;
                }
                std::string_view name;
                // The closing brace is tried before the comma, and a comma must be followed by a
                // key, so {"nodes": [], } is not accepted.
                if ((!first && !s.consume(',')) || !s.plain_key(name))
                    return false;
                key = name == "nodes" ? Key::Nodes : name == "edges" ? Key::Edges : Key::Other;
                return true;
            });
            if (!ok)
                return std::nullopt;
            if (key == Key::Close)
                break;
            if (key == Key::Nodes) {
                // A second "nodes" is not resolved here; giving up leaves the choice between the
                // two to the document reader.
                if (nodes || !read_nodes())
                    return std::nullopt;
                nodes = true;
            } else if (key == Key::Edges) {
                if (edges)
                    return std::nullopt;
                edges = true;
                if (!nodes) {
                    // Kept as an offset into the whole text, since a pointer would not survive the
                    // window moving on.
                    edges_later = window_.offset(mark_);
                    // The skip is a single step that restarts at the mark whenever text is added,
                    // so the window grows until it holds the whole skipped value.
                    if (!step([](JsonScanner& s) { return s.skip_value(depth_below(1)); }))
                        return std::nullopt;
                } else if (!read_edges()) {
                    return std::nullopt;
                }
            } else if (!step([](JsonScanner& s) { return s.skip_value(depth_below(1)); })) {
                return std::nullopt;
            }
        }
        if (!nodes || !edges)
            return std::nullopt;
        // Nothing but blank text may follow the closing brace. One window being blank does not
        // settle that, so the check is repeated on further text until the window reports the end;
        // the mark is moved up each time so that blanks are not kept.
        for (;;) {
            JsonScanner s(mark_, window_.end());
            if (!s.at_end())
                return std::nullopt;
            if (window_.eof())
                break;
            mark_ = s.pos();
            if (!window_.refill(mark_))
                return std::nullopt;
        }
        // Runs after the check of the tail because seek() leaves that part of the text. At this
        // point the nodes are complete, and read_edges() starts at the opening bracket of the
        // array.
        if (edges_later && (!window_.seek(*edges_later, mark_) || !read_edges()))
            return std::nullopt;
        return std::move(out_).finish();
    }

  private:
    bool begin() {
        mark_ = window_.begin();
        return window_.eof() || window_.refill(mark_);
    }

    // Reads from the mark with `f`, again after reading more text while `f` runs out of it.
    // `f` must change nothing outside itself before it succeeds.
    template <class F>
    bool step(F&& f) {
        // When the window ends inside {"id": "n1, the scanner reports that it starved, the bytes
        // from the mark are kept, more are read behind them, and `f` starts again at the brace. A
        // failure without starvation is a real mismatch and ends the step.
        for (;;) {
            JsonScanner s(mark_, window_.end());
            if (f(s)) {
                mark_ = s.pos();
                return true;
            }
            if (!s.starved() || !window_.refill(mark_))
                return false;
        }
    }

    // The opening bracket of an array; `empty` when the closing one follows.
    bool open_array(bool& empty) {
        return step([&](JsonScanner& s) {
            // The peek makes sure that a character follows the bracket before emptiness is judged.
            // If the window ended there, a failed consume(']') would otherwise make an empty array
            // look filled.
            if (!s.consume('[') || s.peek() == 0)
                return false;
            empty = s.consume(']');
            return true;
        });
    }

    // After an element: whether another follows.
    static bool separator(JsonScanner& s, bool& more) {
        if (s.consume(',')) {
            more = true;
            return true;
        }
        // Also written when the step is about to fail for lack of text; the repeated run sets it
        // again, and the callers leave their loop before reading it if the step fails for good.
        more = false;
        return s.consume(']');
    }

    bool read_nodes() {
        bool empty = false;
        if (!open_array(empty))
            return false;
        for (bool more = !empty; more;) {
            const bool ok = step([&](JsonScanner& s) {
                // Element and separator are both read before the builder is touched. Were the node
                // added first and the separator then cut off by the window's end, the repeated
                // step would add it twice.
                if (!read_element(s, false) || !separator(s, more))
                    return false;
                if (out_.node_count() >= UINT32_MAX)
                    return false;
                // The number is taken before add_node, when the count equals the position the new
                // node will get: the first node is 0. A repeated id overwrites its entry, so edges
                // find the latest node of that name.
                ids_.insert_or_assign(e_.id, ids_.key(e_.id), NodeId(out_.node_count()));
                out_.add_node(std::string(e_.id), std::span<const std::string_view>(e_.labels),
                              std::move(e_.props));
                return true;
            });
            if (!ok)
                return false;
        }
        return true;
    }

    bool read_edges() {
        bool empty = false;
        if (!open_array(empty))
            return false;
        // Measured just behind the opening bracket, so that the bytes from here to the mark are
        // those of the edges read so far.
        const uint64_t first_edge_at = window_.offset(mark_);
        uint64_t read = 0;
        for (bool more = !empty; more;) {
            const bool ok = step([&](JsonScanner& s) {
                if (!read_element(s, true) || !separator(s, more))
                    return false;
                const bool directed = is(e_.direction, "->");
                if ((!directed && !is(e_.direction, "~~")) ||
                    out_.edge_count() + pending_count_ >= UINT32_MAX)
                    return false;
                hold_edge(directed);
                return true;
            });
            if (!ok)
                return false;
            // Resolved outside the step, when the mark is already past the edge. A failure here is
            // final and is not mistaken for a lack of text.
            if (pending_count_ == kPendingEdges && !add_pending_edges())
                return false;
            // Met once, at edge 65536. That is a multiple of the batch size of 16, so the batch
            // has just been emptied and the builder holds all the edges that were counted.
            if (++read == kEstimateAfter)
                reserve_edges(first_edge_at);
        }
        // The last batch is usually not full and would be lost without this call; with nothing
        // held it does nothing and returns true.
        return add_pending_edges();
    }

    // Edges wait in a small batch so that the endpoint lookups of several edges, each a likely
    // cache miss in a large id index, are prefetched together instead of missing one by one.
    struct PendingEdge {
        // Owned copies, because the window may move several times between holding an edge and
        // adding it.
        std::string id;
        std::string ends[2];
        NodeIdIndex::Key keys[2];
        bool directed = false;
        std::vector<std::string> labels;  // reused from batch to batch
        // How many entries of `labels` belong to this edge. The vector is not shortened, so after
        // an edge with three labels one with a single label leaves two stale names behind the
        // count.
        size_t label_count = 0;
        PropertyMap props;
    };

    void hold_edge(bool directed) {
        // Requires a free slot; read_edges() provides it by emptying the batch as soon as it is
        // full.
        PendingEdge& p = pending_[pending_count_++];
        p.id.assign(e_.id);
        p.ends[0].assign(e_.ends[0]);
        p.ends[1].assign(e_.ends[1]);
        // Fetched now, the slots have arrived by the time the batch is resolved.
        for (int k = 0; k < 2; ++k) {
            p.keys[k] = ids_.key(p.ends[k]);
            ids_.prefetch_slot(p.keys[k]);
        }
        p.directed = directed;
        p.label_count = e_.labels.size();
        if (p.labels.size() < p.label_count)
            p.labels.resize(p.label_count);
        for (size_t i = 0; i < p.label_count; ++i)
            p.labels[i].assign(e_.labels[i]);
        p.props = std::move(e_.props);
    }

    // Works in three passes over the batch: request the data, resolve the ends, add the edges. No
    // edge of a batch is added until all its ends are known, and one unknown id makes the import
    // give up.
    bool add_pending_edges() {
        for (size_t i = 0; i < pending_count_; ++i) {
            for (int k = 0; k < 2; ++k)
                ids_.prefetch_text(pending_[i].ends[k], pending_[i].keys[k]);
        }
        NodeId ends[kPendingEdges][2];
        for (size_t i = 0; i < pending_count_; ++i) {
            for (int k = 0; k < 2; ++k) {
                ends[i][k] = ids_.find(pending_[i].ends[k], pending_[i].keys[k]);
                if (ends[i][k] == NodeIdIndex::kNone)
                    return false;
            }
        }
        for (size_t i = 0; i < pending_count_; ++i) {
            PendingEdge& p = pending_[i];
            label_views_.clear();
            for (size_t l = 0; l < p.label_count; ++l)
                label_views_.push_back(p.labels[l]);
            out_.add_edge(p.id, ends[i][0], ends[i][1], p.directed,
                          std::span<const std::string_view>(label_views_), std::move(p.props));
            // A container that was moved from is not guaranteed to be empty, so the slot is
            // emptied explicitly before it is used again.
            p.props.clear();
        }
        pending_count_ = 0;
        return true;
    }

    // The edge lists are sized once from the bytes the first edges took, so that they do not
    // grow by copying (and for a while holding twice) what they hold.
    void reserve_edges(uint64_t first_edge_at) {
        // Suppose the first 65536 edges took 6553600 bytes, which is 100 each, and 10000000 bytes
        // remain. The estimate is 65536 + 100000 = 165536, and a sixteenth on top (10346) makes
        // room for 175882 edges.
        const uint64_t at = window_.offset(mark_);
        const uint64_t per_edge = std::max<uint64_t>(1, (at - first_edge_at) / kEstimateAfter);
        // The size was taken before reading began, so a file that has grown since may already be
        // read past it; the comparison keeps the unsigned difference from wrapping.
        const uint64_t rest = window_.total() > at ? window_.total() - at : 0;
        const uint64_t estimate = kEstimateAfter + rest / per_edge;
        const uint64_t edges = std::min<uint64_t>(estimate + estimate / 16, UINT32_MAX);
        // Ids such as "e" and a number grow longer further on; room the text does not take
        // costs address space only.
        const uint64_t added = std::max<uint64_t>(1, out_.edge_count());
        // The average id length rounded up, plus two: 400000 bytes over 65536 edges give 7 and
        // then 9 bytes per edge. The lower bound of 1 on the divisor rules out a division by zero.
        const uint64_t id_bytes = (out_.edge_id_bytes() + added - 1) / added + 2;
        out_.reserve_edges(static_cast<size_t>(edges), static_cast<size_t>(edges * id_bytes));
    }

    // A key against a name, compared at the name's fixed length.
    template <size_t N>
    static bool is(std::string_view key, const char (&name)[N]) {
        // N counts the terminating zero of the literal, so "id" has N = 3 and two characters are
        // compared. The length test comes first and keeps memcmp inside the key.
        return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
    }

    // One node or edge object into e_; false on anything the importer would refuse.
    bool read_element(JsonScanner& s, bool edge) {
        // The outermost object is at depth 1, the array at 2 and the element at 3, so a member's
        // value may open containers from depth 4 on. Inside "props", which itself stands at 4, the
        // allowance is one less.
        constexpr uint32_t kMemberDepth = depth_below(3);  // below a node or edge object
        FastElement& e = e_;
        // Clearing at the start lets a step repeat the element after a refill without doubling its
        // labels. The id, the ends and the direction are not cleared; the check of `seen` at the
        // end ensures that they were written for this element.
        e.labels.clear();
        e.label_texts.clear();
        e.props.clear();
        if (!s.consume('{') || s.peek() == 0 || s.consume('}'))
            return false;
        enum : unsigned { kId = 1, kLabels = 2, kProps = 4, kEnds = 8, kDirection = 16 };
        unsigned seen = 0;
        const auto once = [&](unsigned bit) {
            // A repeated member makes this reading give up, because the rule that the last
            // occurrence counts is applied by the document reader.
            if (seen & bit)
                return false;
            seen |= bit;
            return true;
        };
        do {
            // The members the importer reads are tried by name first, without a general scan.
            std::string_view key;
            if (s.key_is("id")) {
                key = "id";
            } else if (s.key_is("labels")) {
                key = "labels";
            } else if (s.key_is("props")) {
                // The two edge names are tried only for edges. On a node they are ordinary unknown
                // members, skipped whatever they hold.
                key = "props";
            } else if (edge && s.key_is("endpoints")) {
                key = "endpoints";
            } else if (edge && s.key_is("directionality")) {
                key = "directionality";
            } else if (!s.plain_key(key)) {
                return false;
            }
            if (is(key, "id")) {
                if (!once(kId) || !s.string(e.id, e.id_text))
                    return false;
            } else if (is(key, "labels")) {
                if (!once(kLabels) || !read_labels(s))
                    return false;
            } else if (is(key, "props")) {
                if (!once(kProps))
                    return false;
                // Mirrors json_object_to_props: a value that is not an object is skipped and the
                // element keeps an empty map.
                if (s.peek() == '{') {
                    if (!read_props(s, e.props, depth_below(4)))
                        return false;
                } else if (!s.skip_value(kMemberDepth)) {
                    return false;
                }
            } else if (edge && is(key, "endpoints")) {
                if (!once(kEnds) || !read_endpoints(s))
                    return false;
            } else if (edge && is(key, "directionality")) {
                if (!once(kDirection) || !s.string(e.direction, e.direction_text))
                    return false;
            } else if (!s.skip_value(kMemberDepth)) {
                return false;
            }
        } while (s.consume(','));
        // Properties are optional and so are not in the mask. A node needs bits 1 and 2, together
        // 3; an edge also needs 8 and 16, together 27.
        const unsigned required = edge ? kId | kLabels | kEnds | kDirection : kId | kLabels;
        return s.consume('}') && (seen & required) == required;
    }

    bool read_labels(JsonScanner& s) {
        FastElement& e = e_;
        if (!s.consume('['))
            return false;
        // The body runs before any closing bracket is looked for, so an empty array fails at its
        // first name, in line with the refusal of elements without labels.
        do {
            std::string_view name;
            std::string& text = e.label_texts.emplace_back();
            // The limit is tested before the name is added, so exactly kMaxLabelsPerElement names
            // pass and one more is refused.
            if (!s.string(name, text) || e.labels.size() >= kMaxLabelsPerElement)
                return false;
            e.labels.push_back(name);
        } while (s.consume(','));
        return s.consume(']');
    }

    bool read_endpoints(JsonScanner& s) {
        FastElement& e = e_;
        if (!s.consume('['))
            return false;
        int count = 0;
        do {
            // The first two entries must be strings. Later ones may be of any type, but they are
            // still scanned so that the array is known to be well formed.
            if (count < 2) {
                if (!s.string(e.ends[count], e.end_texts[count]))
                    return false;
            } else if (!s.skip_value(depth_below(4))) {
                return false;
            }
            ++count;
        } while (s.consume(','));
        return s.consume(']') && count >= 2;
    }

    // requires: the cursor is at '{'
    bool read_props(JsonScanner& s, PropertyMap& props, uint32_t depth_left) {
        std::string& key = e_.scratch;
        if (!s.consume('{') || s.peek() == 0)
            return false;
        if (s.consume('}'))
            return true;
        do {
            std::string_view name;
            if (!s.string(name, key) || !s.consume(':'))
                return false;
            Value v;
            // Copied before the value is read, since `name` may point into the scratch string that
            // read_value() overwrites.
            std::string owned(name);
            if (!read_value(s, v, depth_left))
                return false;
            props.insert_or_assign(std::move(owned), std::move(v));
        } while (s.consume(','));
        return s.consume('}');
    }

    // json_to_value over the scanner; containers nested at most `depth_left` deep.
    bool read_value(JsonScanner& s, Value& out, uint32_t depth_left) {
        const char c = s.peek();
        switch (c) {
            case '"': {
                std::string_view text;
                if (!s.string(text, e_.scratch))
                    return false;
                out = Value(Value::Str{std::string(text)});
                return true;
            }
            case 't':
            case 'f':
                if (!s.literal(c == 't' ? "true" : "false"))
                    return false;
                out = Value(Value::Bool{c == 't'});
                return true;
            case 'n':
                if (!s.literal("null"))
                    return false;
                out = Value();
                return true;
            case '[': {
                // Each container uses up one level: with `depth_left` at 1, [1] is read, while the
                // inner array of [[1]] is met with 0 and refused.
                if (depth_left == 0 || !s.consume('[') || s.peek() == 0)
                    return false;
                Value::List list;
                if (!s.consume(']')) {
                    do {
                        Value item;
                        if (!read_value(s, item, depth_left - 1))
                            return false;
                        list.items.push_back(std::move(item));
                    } while (s.consume(','));
                    if (!s.consume(']'))
                        return false;
                }
                out = Value(std::move(list));
                return true;
            }
            case '{': {
                if (depth_left == 0 || !s.consume('{') || s.peek() == 0)
                    return false;
                Value::Record record;
                if (!s.consume('}')) {
                    do {
                        std::string_view name;
                        if (!s.string(name, e_.scratch) || !s.consume(':'))
                            return false;
                        std::string owned(name);
                        Value field;
                        if (!read_value(s, field, depth_left - 1))
                            return false;
                        record.fields.insert_or_assign(std::move(owned), std::move(field));
                    } while (s.consume(','));
                    if (!s.consume('}'))
                        return false;
                }
                out = Value(std::move(record));
                return true;
            }
            default: {
                // The end of the window also arrives here as a character that starts no value;
                // step() tells it from a real mismatch by asking the scanner whether it starved.
                if (c != '-' && (c < '0' || c > '9'))
                    return false;
                JsonNumberValue n;
                if (!s.number(n))
                    return false;
                // The same mapping as in json_to_value, including unsigned to Float. If the two
                // differed, a number's type would depend on which reading produced the graph.
                switch (n.kind) {
                    case JsonNumberValue::Kind::Int:
                        out = Value(Value::Int{n.int_value});
                        break;
                    case JsonNumberValue::Kind::UInt:
                        out = Value(Value::Float{static_cast<double>(n.uint_value)});
                        break;
                    case JsonNumberValue::Kind::Float:
                        out = Value(Value::Float{n.float_value});
                        break;
                }
                return true;
            }
        }
    }

    static constexpr size_t kEstimateAfter = 1 << 16;
    static constexpr size_t kPendingEdges = 16;
    PendingEdge pending_[kPendingEdges];
    size_t pending_count_ = 0;
    std::vector<std::string_view> label_views_;
    TextWindow& window_;
    // The first character not yet accepted. It points into the window, so it is passed to refill()
    // and seek() by reference to be moved along.
    const char* mark_ = nullptr;
    GraphBuilder out_;
    NodeIdIndex ids_;  // the builder's own index is built once, at finish
    FastElement e_;
};

}  // namespace

Result<MemoryGraphStore, GraphLoadError> MemoryGraphStore::from_json_value(JsonDocument& doc) {
    // Syntax faults are reported before the structure is looked at, so a broken text is not
    // described as lacking an array.
    if (const auto& fault = doc.syntax_error())
        return Err{parse_error(*fault)};
    JsonValue root = doc.root();
    auto root_type = root.type();
    if (!root_type)
        return Err{parse_error(root_type.error())};
    // Shares its message with an object that has no "nodes": a root such as [] or 5 holds no such
    // array either.
    if (*root_type != JsonType::Object)
        return Err{parse_error("missing 'nodes' array")};
    auto top = root.get_object();
    if (!top)
        return Err{parse_error(top.error())};

    // "nodes" and "edges" may stand in either order; both are checked before either is read.
    for (std::string_view key : {"nodes", "edges"}) {
        auto is_array = is_array_member(*top, key);
        if (!is_array)
            return Err{parse_error(is_array.error())};
        if (!*is_array)
            return Err{parse_error(fmt::format("missing '{}' array", key))};
    }

    GraphBuilder lists;
    {
        auto nodes = array_member(*top, "nodes");
        if (!nodes)
            return Err{parse_error(nodes.error())};
        // Nodes are read first whatever their place in the text, since read_edges() looks
        // endpoints up in the index they fill.
        MIRELO_TRY_STATUS(read_nodes(*nodes, lists));
    }
    {
        auto edges = array_member(*top, "edges");
        if (!edges)
            return Err{parse_error(edges.error())};
        MIRELO_TRY_STATUS(read_edges(*edges, lists));
    }
    return std::move(lists).finish();
}

// An empty result is not an error report; it tells the caller to read the text by the document
// path.
std::optional<MemoryGraphStore> import_json_in_one_pass(std::string_view text) {
    TextWindow window(text);
    return FastImport(window).run();
}

std::optional<MemoryGraphStore> import_json_file_in_one_pass(const std::string& path) {
    // Failures to open or measure the file are not reported from here. from_json_file then reads
    // the path again and returns the error met there.
    auto file = File::open_regular(path);
    if (!file)
        return std::nullopt;
    auto size = file->size();
    if (!size)
        return std::nullopt;
    // `file` must outlive the window, which reads through its descriptor during run().
    TextWindow window(file->fd(), *size);
    return FastImport(window).run();
}

Result<MemoryGraphStore, GraphLoadError> MemoryGraphStore::from_json_str(std::string text) {
    // The first attempt only views the text, so the string is still whole when it has to be moved
    // into the document parser.
    if (auto g = import_json_in_one_pass(text))
        return std::move(*g);
    auto doc = JsonDocument::parse(std::move(text), JsonOptions{kImportMaxJsonDepth});
    if (!doc)
        return Err{parse_error(doc.error())};
    return from_json_value(*doc);
}

Result<MemoryGraphStore, GraphLoadError> MemoryGraphStore::from_json_file(const std::string& path) {
    if (auto g = import_json_file_in_one_pass(path))
        return std::move(*g);
    // Reached when the one-pass reading gave up. The file is read afresh and this time held in
    // memory as a whole, so a refused file costs two readings.
    auto text = read_text_file(path);
    if (!text)
        return Err{GraphLoadError::io(std::move(text).error())};
    auto doc = JsonDocument::parse(std::move(*text), JsonOptions{kImportMaxJsonDepth});
    if (!doc)
        return Err{parse_error(doc.error())};
    return from_json_value(*doc);
}

}  // namespace mirelo
