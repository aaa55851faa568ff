/*
 * Copies, destroys, compares, hashes and prints variant values that can nest, replacing recursion
 * with explicit stacks of pending work. The two equality families walk pairs of containers and
 * stop at the first pair that settles the answer, while hashing and both text forms share one
 * walker that drives a small visitor with open, before, leaf and close calls. Scalars are handled
 * by one switch per job, and those switches throw when handed a container, so callers separate
 * containers first. Hashing and key equality must agree, which is why both reduce floats through
 * the same canonical bit pattern. The query-language comparisons sit on top and add null,
 * mixed-number and NaN rules to plain equality.
 */
#include "model/value.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "base/result.h"
#include "base/text.h"
#include "model/temporal.h"

namespace mirelo {
namespace {

// The children of a list, path or record, or null for any other value.
std::vector<Value>* items_of(Value& v) {
    if (auto* l = v.get_if<Value::List>())
        return &l->items;
    if (auto* p = v.get_if<Value::Path>())
        return &p->items;
    // A record ends up here too: its children live in a map, not a vector, so take_children
    // handles it in a branch of its own.
    return nullptr;
}

// Tells whether dropping `v` the ordinary way could go deeper than one level of children. [1, []]
// counts as flat because the inner list is empty, while [[1]] counts as nested.
bool has_nested(const Value& v) {
    const auto nested = [](const Value& c) {
        if (auto* l = c.get_if<Value::List>())
            return !l->items.empty();
        if (auto* p = c.get_if<Value::Path>())
            return !p->items.empty();
        if (auto* r = c.get_if<Value::Record>())
            return !r->fields.empty();
        return false;
    };
    if (auto* l = v.get_if<Value::List>())
        return std::any_of(l->items.begin(), l->items.end(), nested);
    if (auto* p = v.get_if<Value::Path>())
        return std::any_of(p->items.begin(), p->items.end(), nested);
    if (auto* r = v.get_if<Value::Record>()) {
        return std::any_of(r->fields.begin(), r->fields.end(),
                           [&](const auto& f) { return nested(f.second); });
    }
    return false;
}

// Moves every child out of `v` onto `stack`; `v` is then flat and drops without recursing.
void take_children(Value& v, std::vector<Value>& stack) {
    if (auto* items = items_of(v)) {
        for (Value& c : *items)
            stack.push_back(std::move(c));
        // The moved-from shells are removed as well, so a later has_nested on `v` finds no
        // children and its destructor returns at once.
        items->clear();
    } else if (auto* r = v.get_if<Value::Record>()) {
        for (auto& [name, c] : r->fields)
            stack.push_back(std::move(c));
        r->fields.clear();
    }
}

}  // namespace

Value::~Value() {
    // Scalars and flat containers leave here without allocating; the ordinary member destruction
    // then goes through at most one level of children.
    if (!has_nested(*this))
        return;
    // Nested children are gathered here and dropped one at a time, so the depth of the value costs
    // heap space and not call stack.
    std::vector<Value> stack;
    take_children(*this, stack);
    while (!stack.empty()) {
        // The value is moved into a local before the pop because take_children pushes onto the
        // same vector, which may reallocate and would invalidate a reference to its last element.
        // At the end of each turn `v` is empty of children, so its own destructor does not start
        // another round.
        Value v = std::move(stack.back());
        stack.pop_back();
        take_children(v, stack);
    }
}

Value::Value(const Value& other) : data(Null{}) {
    // Each job fills one destination from its source; containers get their slots first, so the
    // jobs for the slots point into storage that no longer moves.
    std::vector<std::pair<const Value*, Value*>> jobs{{&other, this}};
    while (!jobs.empty()) {
        // The pair is copied out before the pop, since the pushes below can overwrite or move the
        // job's old slot.
        auto [src, dst] = jobs.back();
        jobs.pop_back();
        if (auto* l = src->get_if<List>()) {
            // The vector is created at its full size with Null placeholders and never grows
            // afterwards. Adding elements one by one could move them and leave the destination
            // pointers in `jobs` dangling.
            dst->data = List{std::vector<Value>(l->items.size())};
            auto& out = dst->get<List>().items;
            for (size_t i = 0; i < out.size(); ++i)
                jobs.emplace_back(&l->items[i], &out[i]);
        } else if (auto* p = src->get_if<Path>()) {
            dst->data = Path{std::vector<Value>(p->items.size())};
            auto& out = dst->get<Path>().items;
            for (size_t i = 0; i < out.size(); ++i)
                jobs.emplace_back(&p->items[i], &out[i]);
        } else if (auto* r = src->get_if<Record>()) {
            dst->data = Record{};
            auto& out = dst->get<Record>().fields;
            for (const auto& [name, field] : r->fields) {
                // The source map is read in ascending order, so the end is always the right hint
                // and each insertion avoids a search. Map nodes stay where they are when others
                // are added, which keeps &it->second valid until its job runs.
                auto it = out.emplace_hint(out.end(), name, Value());
                jobs.emplace_back(&field, &it->second);
            }
        } else {
            // Only alternatives without child values reach this line, so the variant's own copy
            // cannot call back into this constructor.
            dst->data = src->data;
        }
    }
}

Value& Value::operator=(const Value& other) {
    // The full copy is made before the old contents are released. That makes it possible to assign
    // a value from one of its own descendants, such as a list from its first item, and leaves the
    // target unchanged if copying throws.
    if (this != &other)
        *this = Value(other);
    return *this;
}

namespace {

constexpr uint64_t kCanonicalNan = 0x7FF8000000000000ULL;

// Maps floats that key equality treats as the same to one bit pattern. Both scalars_equal<true>
// and hash_scalar go through it; changing only one of them would let equal keys have different
// hashes.
uint64_t canonical_float_bits(double v) {
    // A NaN is the one double that differs from itself, so this catches every NaN whatever its
    // sign and payload bits.
    if (v != v)
        return kCanonicalNan;
    if (v == 0.0)
        return 0;  // -0.0 as 0.0
    return std::bit_cast<uint64_t>(v);
}

// Compares sizes first, then elements in order until `eq` says no. In equal_impl the callback also
// queues nested containers, so a true result there means only that no difference has been found
// yet.
template <class Eq>
bool lists_equal(const std::vector<Value>& a, const std::vector<Value>& b, Eq eq) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!eq(a[i], b[i]))
            return false;
    }
    return true;
}

// One bit per container kind, at the position of its variant index: List is 5, Record 6 and Path
// 9, giving 32 + 64 + 512 = 608. A new kind that holds child values must be added here, or the
// walkers would pass it to the scalar switches.
constexpr uint32_t kContainerKinds = (1u << static_cast<unsigned>(ValueKind::List)) |
                                     (1u << static_cast<unsigned>(ValueKind::Record)) |
                                     (1u << static_cast<unsigned>(ValueKind::Path));

bool is_container(const Value& v) {
    return ((1u << v.data.index()) & kContainerKinds) != 0;
}

// Equality of two values other than lists, records and paths (of any kinds).
template <bool Key>
bool scalars_equal(const Value& a, const Value& b) {
    // With differing kinds gone, the switch needs to look at one kind only, and the `get` calls on
    // `b` cannot throw. Int 1 and Float 1.0 are unequal at this point.
    if (a.data.index() != b.data.index())
        return false;
    switch (a.kind()) {
        case ValueKind::Null:
            return true;
        case ValueKind::Int:
            return a.get<Value::Int>().value == b.get<Value::Int>().value;
        case ValueKind::Float: {
            double x = a.get<Value::Float>().value, y = b.get<Value::Float>().value;
            // The two modes part only on NaN: as a key NaN equals NaN, under IEEE comparison it
            // does not. 0.0 and -0.0 are equal in both.
            if constexpr (Key) {
                return canonical_float_bits(x) == canonical_float_bits(y);
            } else {
                return x == y;
            }
        }
        case ValueKind::Str:
            return a.get<Value::Str>().value == b.get<Value::Str>().value;
        case ValueKind::Bool:
            return a.get<Value::Bool>().value == b.get<Value::Bool>().value;
        case ValueKind::Node:
            return a.get<Value::Node>().id == b.get<Value::Node>().id;
        case ValueKind::Edge:
            return a.get<Value::Edge>().id == b.get<Value::Edge>().id;
        case ValueKind::Date:
            return a.get<Value::Date>().days == b.get<Value::Date>().days;
        case ValueKind::LocalDatetime:
            return a.get<Value::LocalDatetime>().millis == b.get<Value::LocalDatetime>().millis;
        default:
            throw InternalFault("scalars_equal: a container");
    }
}

// Shared by `eq` and `key_eq`, which differ only in how two floats compare. Equality is a
// conjunction over the two trees, so the pairs may be compared in any order: children that are
// containers wait on a stack, and a value of any depth is compared without recursion.
template <bool Key>
bool equal_impl(const Value& a, const Value& b) {
    // Mismatched kinds and scalar pairs are settled before the pending stack is even constructed.
    if (a.data.index() != b.data.index())
        return false;
    if (!is_container(a))
        return scalars_equal<Key>(a, b);
    boost::container::small_vector<std::pair<const Value*, const Value*>, 8> pending;
    // Returns false only for a proven difference. For two containers of the same kind it returns
    // true after queuing them, which postpones the verdict to a later turn of the loop.
    const auto children_equal = [&](const Value& x, const Value& y) {
        if (x.data.index() != y.data.index())
            return false;
        if (is_container(x)) {
            pending.emplace_back(&x, &y);
            return true;
        }
        return scalars_equal<Key>(x, y);
    };
    const Value* x = &a;
    const Value* y = &b;
    for (;;) {
        if (x->data.index() != y->data.index())
            return false;
        if (const auto* r = x->get_if<Value::Record>()) {
            const ValueRecord& fx = r->fields;
            const ValueRecord& fy = y->get<Value::Record>().fields;
            if (fx.size() != fy.size())
                return false;
            // Both maps are sorted by name and have the same size, so equal records line up
            // position by position and `iy` needs no end check. {a: 1, b: 2} against {a: 1, c: 2}
            // fails at the second position, where the names differ.
            for (auto ix = fx.begin(), iy = fy.begin(); ix != fx.end(); ++ix, ++iy) {
                if (ix->first != iy->first || !children_equal(ix->second, iy->second))
                    return false;
            }
        } else if (is_container(*x)) {
            const auto& ix =
                x->is<Value::List>() ? x->get<Value::List>().items : x->get<Value::Path>().items;
            const auto& iy =
                y->is<Value::List>() ? y->get<Value::List>().items : y->get<Value::Path>().items;
            if (!lists_equal(ix, iy, children_equal))
                return false;
        } else if (!scalars_equal<Key>(*x, *y)) {
            return false;
        }
        // Equality can be declared only once no pair is waiting; until then a true result from the
        // children is provisional.
        if (pending.empty())
            return true;
        std::tie(x, y) = pending.back();
        pending.pop_back();
    }
}

// requires: v is a list or a path
const std::vector<Value>& items_of(const Value& v) {
    if (const auto* l = v.get_if<Value::List>())
        return l->items;
    return std::get_if<Value::Path>(&v.data)->items;
}

// Visits `root` in text order without recursion: `open(c)` and `close(c)` around each list,
// record and path, `before(i, name)` before its i-th child (name: a record child's field name,
// else null), `leaf(x)` for every other value. A flat value takes no stack.
template <class Visitor>
void walk(const Value& root, Visitor& visit) {
    if (!is_container(root)) {
        visit.leaf(root);
        return;
    }
    // The saved position inside one container that is still open. List and path frames use `item`
    // and `end`, record frames use `record` and `field`, and a null `record` tells the two apart.
    struct Frame {
        const Value* container;
        const Value* item;  // list or path: the next child, then its end
        const Value* end;
        const ValueRecord* record;            // when the container is a record
        ValueRecord::const_iterator field{};  // record: the next field
        size_t index = 0;                     // children visited
    };
    // Inline room for the usual few levels: a flat list or record allocates nothing.
    boost::container::small_vector<Frame, 8> stack;
    // Flat children are visited at once; a frame is pushed only at the first container child,
    // so a flat list or record needs none.
    const auto enter = [&](const Value& c) {
        visit.open(c);
        if (const auto* r = c.get_if<Value::Record>()) {
            size_t i = 0;
            for (auto it = r->fields.begin(); it != r->fields.end(); ++it, ++i) {
                if (is_container(it->second)) {
                    // The frame points at the container child itself, for which `before` has not
                    // been called yet. The main loop makes that call when it resumes, so the
                    // separator or name is emitted exactly once.
                    stack.push_back(Frame{&c, nullptr, nullptr, &r->fields, it, i});
                    return;
                }
                visit.before(i, &it->first);
                visit.leaf(it->second);
            }
        } else {
            const auto& items = items_of(c);
            const Value* end = items.data() + items.size();
            for (const Value* it = items.data(); it != end; ++it) {
                if (is_container(*it)) {
                    stack.push_back(Frame{&c, it, end, nullptr, {}, size_t(it - items.data())});
                    return;
                }
                visit.before(size_t(it - items.data()), nullptr);
                visit.leaf(*it);
            }
        }
        visit.close(c);
    };
    enter(root);
    // For [1, [2], 3], `enter` opens the outer list, visits 1 and saves index 1. The loop then
    // calls before(1) and enters [2], which opens and closes at once; the next turn calls
    // before(2), visits 3, pops the frame and closes the outer list.
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Value* child = nullptr;
        // Runs of flat children are visited here; a container child is entered.
        if (f.record == nullptr) {
            while (f.item != f.end) {
                // Index and position both move past the child before it is entered, so the frame
                // resumes at the next sibling. Advancing later would mean touching `f` after
                // `enter`, whose push may have moved the frames.
                visit.before(f.index++, nullptr);
                const Value& c = *f.item++;
                if (is_container(c)) {
                    child = &c;
                    break;
                }
                visit.leaf(c);
            }
        } else {
            while (f.field != f.record->end()) {
                visit.before(f.index++, &f.field->first);
                const Value& c = f.field->second;
                ++f.field;
                if (is_container(c)) {
                    child = &c;
                    break;
                }
                visit.leaf(c);
            }
        }
        if (child != nullptr) {
            // `f` must not be used after this call, because `enter` can grow the stack and
            // invalidate the reference.
            enter(*child);
        } else {
            // The container is taken from the frame before the pop destroys it; the value itself
            // belongs to the tree and outlives the frame.
            const Value& done = *f.container;
            stack.pop_back();
            visit.close(done);
        }
    }
}

void hash_scalar(const Value& v, SipHasher13& h) {
    // The tag goes first so that equal payloads of different kinds feed different input, for
    // example Node 5 and Edge 5, which key_eq also keeps apart.
    h.write_u64(static_cast<uint64_t>(v.kind()));
    switch (v.kind()) {
        case ValueKind::Null:
            return;
        case ValueKind::Int:
            h.write_u64(static_cast<uint64_t>(v.get<Value::Int>().value));
            return;
        case ValueKind::Float:
            h.write_u64(canonical_float_bits(v.get<Value::Float>().value));
            return;
        case ValueKind::Str:
            h.write(v.get<Value::Str>().value);
            // The length of the string is not written, so this byte marks where it ends and the
            // next item begins.
            h.write_u8(0xFF);
            return;
        case ValueKind::Bool:
            h.write_u8(v.get<Value::Bool>().value ? 1 : 0);
            return;
        case ValueKind::Node:
            h.write_u32(v.get<Value::Node>().id);
            return;
        case ValueKind::Edge:
            h.write_u32(v.get<Value::Edge>().id);
            return;
        case ValueKind::Date:
            h.write_u32(static_cast<uint32_t>(v.get<Value::Date>().days));
            return;
        case ValueKind::LocalDatetime:
            h.write_u64(static_cast<uint64_t>(v.get<Value::LocalDatetime>().millis));
            return;
        default:
            throw InternalFault("hash_scalar: a container");
    }
}

// The canonical form: tag, then payload; a container's payload is its size and then each child
// (a record child after its name and 0xFF).
struct HashVisit {
    SipHasher13& h;
    // Writing the child count makes the nesting part of the input, since `close` adds nothing.
    // [[1], 2] feeds counts 2 and 1 where [[1, 2]] feeds 1 and 2, although the integers inside are
    // the same.
    void open(const Value& c) {
        h.write_u64(static_cast<uint64_t>(c.kind()));
        if (const auto* r = c.get_if<Value::Record>())
            h.write_u64(r->fields.size());
        else
            h.write_u64(items_of(c).size());
    }
    // Names arrive in map order, so two records with the same fields feed the same bytes however
    // they were built.
    void before(size_t, const std::string* name) {
        if (name != nullptr) {
            h.write(*name);
            h.write_u8(0xFF);
        }
    }
    void leaf(const Value& v) { hash_scalar(v, h); }
    void close(const Value&) {}
};

void fmt_scalar(const Value& v, std::string& out) {
    switch (v.kind()) {
        case ValueKind::Null:
            out += "NULL";
            return;
        case ValueKind::Int:
            append_int(out, v.get<Value::Int>().value);
            return;
        case ValueKind::Float:
            append_float_display(out, v.get<Value::Float>().value);
            return;
        case ValueKind::Str:
            // The text goes between the quotes as it is; the debug form passes it to
            // append_debug_quoted instead.
            out += '"';
            out += v.get<Value::Str>().value;
            out += '"';
            return;
        case ValueKind::Bool:
            out += v.get<Value::Bool>().value ? "true" : "false";
            return;
        case ValueKind::Node:
            out += 'n';
            append_uint(out, v.get<Value::Node>().id);
            return;
        case ValueKind::Edge:
            out += 'e';
            append_uint(out, v.get<Value::Edge>().id);
            return;
        case ValueKind::Date:
            append_date(out, v.get<Value::Date>().days);
            return;
        case ValueKind::LocalDatetime:
            append_local_datetime(out, v.get<Value::LocalDatetime>().millis);
            return;
        default:
            throw InternalFault("fmt_scalar: a container");
    }
}

struct FmtVisit {
    std::string& out;
    void open(const Value& c) {
        out += c.is<Value::List>() ? '[' : c.is<Value::Record>() ? '{' : '<';
    }
    void before(size_t i, const std::string* name) {
        // The separator is written in front of every child but the first, so `close` has no
        // trailing comma to remove.
        if (i != 0)
            out += ", ";
        if (name != nullptr) {
            out += *name;
            out += ": ";
        }
    }
    void leaf(const Value& v) { fmt_scalar(v, out); }
    void close(const Value& c) {
        out += c.is<Value::List>() ? ']' : c.is<Value::Record>() ? '}' : '>';
    }
};

// Indexed by the variant index, so the entries must keep the order of ValueKind and of the
// variant's alternatives.
constexpr std::string_view kKindNames[] = {"Null", "Int",  "Float",  "Str",
                                           "Bool", "List", "Record", "Node",
                                           "Edge", "Path", "Date",   "LocalDatetime"};

void debug_scalar(const Value& v, std::string& out) {
    out += kKindNames[v.data.index()];
    // Null carries no payload and prints without parentheses, which is why the switch below has no
    // case for it.
    if (v.kind() == ValueKind::Null)
        return;
    out += '(';
    switch (v.kind()) {
        case ValueKind::Int:
            append_int(out, v.get<Value::Int>().value);
            break;
        case ValueKind::Float:
            append_float_debug(out, v.get<Value::Float>().value);
            break;
        case ValueKind::Str:
            append_debug_quoted(out, v.get<Value::Str>().value);
            break;
        case ValueKind::Bool:
            out += v.get<Value::Bool>().value ? "true" : "false";
            break;
        case ValueKind::Node:
            append_uint(out, v.get<Value::Node>().id);
            break;
        case ValueKind::Edge:
            append_uint(out, v.get<Value::Edge>().id);
            break;
        case ValueKind::Date:
            // Dates and datetimes appear as raw counts here, not as calendar text: the day after
            // the epoch is Date(1).
            append_int(out, v.get<Value::Date>().days);
            break;
        case ValueKind::LocalDatetime:
            append_int(out, v.get<Value::LocalDatetime>().millis);
            break;
        default:
            throw InternalFault("debug_scalar: a container");
    }
    out += ')';
}

struct DebugVisit {
    std::string& out;
    void open(const Value& c) {
        out += kKindNames[c.data.index()];
        // These brackets must mirror the ones in `close`; a path uses the list form and differs
        // from a list only by its kind name.
        out += c.is<Value::Record>() ? "({" : "([";
    }
    void before(size_t i, const std::string* name) {
        if (i != 0)
            out += ", ";
        if (name != nullptr) {
            append_debug_quoted(out, *name);
            out += ": ";
        }
    }
    void leaf(const Value& v) { debug_scalar(v, out); }
    void close(const Value& c) { out += c.is<Value::Record>() ? "})" : "])"; }
};

bool is_numeric(const Value& v) {
    return v.is<Value::Int>() || v.is<Value::Float>();
}

// Requires a numeric value; another kind makes `get` throw. Integers beyond 2^53 may round, so
// 9007199254740993 becomes 9007199254740992.0 and compares equal to that float.
double as_double(const Value& v) {
    if (const auto* i = v.get_if<Value::Int>())
        return static_cast<double>(i->value);
    return v.get<Value::Float>().value;
}

// Le and Ge are tested as "not greater" and "not less", which would also accept an unordered
// result. This works because `ordered` replaces NaN by "equivalent" and so never hands over an
// unordered one.
bool apply_order(std::partial_ordering ord, BinOp op) {
    switch (op) {
        case BinOp::Lt:
            return ord == std::partial_ordering::less;
        case BinOp::Gt:
            return ord == std::partial_ordering::greater;
        case BinOp::Le:
            return ord != std::partial_ordering::greater;
        case BinOp::Ge:
            return ord != std::partial_ordering::less;
        case BinOp::Eq:
            return ord == std::partial_ordering::equivalent;
        case BinOp::Ne:
            return ord != std::partial_ordering::equivalent;
        default:
            return false;
    }
}

// The ordering of two values of ordered kinds, or nullopt when the pair is not ordered.
// A NaN makes the ordering "equivalent" for the order operators.
std::optional<std::partial_ordering> ordered(const Value& a, const Value& b) {
    if (is_numeric(a) && is_numeric(b)) {
        // Two integers are compared as integers, since going through double would make 2^53 and
        // 2^53 + 1 equal.
        if (a.is<Value::Int>() && b.is<Value::Int>()) {
            return a.get<Value::Int>().value <=> b.get<Value::Int>().value;
        }
        double x = as_double(a), y = as_double(b);
        // As a result NaN <= 1.0 and NaN >= 1.0 hold while NaN < 1.0 and NaN > 1.0 do not. Eq and
        // Ne do not use this ordering in compare_values.
        if (x != x || y != y)
            return std::partial_ordering::equivalent;
        return x <=> y;
    }
    if (a.kind() != b.kind())
        return std::nullopt;
    switch (a.kind()) {
        case ValueKind::Str:
            // string_view compares characters as unsigned bytes, so bytes from 0x80 up sort after
            // ASCII even where char is signed.
            return std::string_view(a.get<Value::Str>().value) <=>
                   std::string_view(b.get<Value::Str>().value);
        case ValueKind::Bool:
            return a.get<Value::Bool>().value <=> b.get<Value::Bool>().value;
        case ValueKind::Date:
            return a.get<Value::Date>().days <=> b.get<Value::Date>().days;
        case ValueKind::LocalDatetime:
            return a.get<Value::LocalDatetime>().millis <=> b.get<Value::LocalDatetime>().millis;
        default:
            return std::nullopt;
    }
}

bool is_element(const Value& v) {
    return v.is<Value::Node>() || v.is<Value::Edge>();
}

}  // namespace

// The operator's integer value selects the name, so the table has to follow the order in which
// BinOp declares its members.
std::string_view binop_name(BinOp op) {
    static constexpr std::string_view kNames[] = {"Add", "Sub", "Mul", "Div", "Mod", "Lt",
                                                  "Gt",  "Le",  "Ge",  "Eq",  "Ne",  "And",
                                                  "Or",  "Is",  "As",  "In"};
    auto i = static_cast<size_t>(op);
    if (i >= std::size(kNames))
        throw InternalFault("binary operator out of range");
    return kNames[i];
}

bool Value::eq(const Value& other) const {
    return equal_impl<false>(*this, other);
}

bool Value::key_eq(const Value& other) const {
    return equal_impl<true>(*this, other);
}

PartialOrdering Value::partial_cmp(const Value& other) const {
    std::partial_ordering ord = std::partial_ordering::unordered;
    // Numbers are compared here and not through `ordered`, because that helper reports NaN as
    // equivalent and sorting needs it unordered. Int 1 and Float 1.0 come out Equal here although
    // key_eq separates them.
    if (is_numeric(*this) && is_numeric(other)) {
        if (is<Int>() && other.is<Int>()) {
            ord = get<Int>().value <=> other.get<Int>().value;
        } else {
            ord = as_double(*this) <=> as_double(other);  // NaN gives unordered
        }
    } else if (auto o = ordered(*this, other)) {
        ord = *o;
    }
    if (ord == std::partial_ordering::less)
        return PartialOrdering::Less;
    if (ord == std::partial_ordering::greater)
        return PartialOrdering::Greater;
    if (ord == std::partial_ordering::equivalent)
        return PartialOrdering::Equal;
    return PartialOrdering::Unordered;
}

void Value::hash(SipHasher13& h) const {
    // A scalar needs no visitor; walk would reach the same hash_scalar call through `leaf`, so the
    // shortcut does not change the hash.
    if (!is_container(*this))
        return hash_scalar(*this, h);
    HashVisit visit{h};
    walk(*this, visit);
}

void Value::fmt(std::string& out) const {
    FmtVisit visit{out};
    walk(*this, visit);
}

std::string Value::to_string() const {
    std::string s;
    fmt(s);
    return s;
}

void Value::debug(std::string& out) const {
    DebugVisit visit{out};
    walk(*this, visit);
}

std::string Value::debug_text() const {
    std::string s;
    debug(s);
    return s;
}

std::vector<std::string> values_to_strings(const std::vector<Value>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& v : values)
        out.push_back(v.to_string());
    return out;
}

namespace {

bool same_kind_containers(const Value& a, const Value& b) {
    return a.kind() == b.kind() && is_container(a);
}

// The outcome of a pair that is not two lists, two records or two paths.
EqOutcome ternary_flat(const Value& a, const Value& b) {
    // Null is tested before the same-kind branch; otherwise two nulls would reach scalars_equal
    // and count as True instead of Unknown.
    if (a.is_null() || b.is_null())
        return EqOutcome::Unknown;
    if (is_numeric(a) && is_numeric(b) && a.kind() != b.kind())
        return as_double(a) == as_double(b) ? EqOutcome::True : EqOutcome::False;
    // Callers must already have diverted two containers of one kind, because scalars_equal throws
    // on them. NaN against NaN gives False here.
    if (a.kind() == b.kind())
        return scalars_equal<false>(a, b) ? EqOutcome::True : EqOutcome::False;
    // Only a node beside an edge is left at this point. They count as comparable but different,
    // even when their ids are the same number.
    if (is_element(a) && is_element(b))
        return EqOutcome::False;
    return EqOutcome::Incomparable;
}

EqOutcome ternary_containers(const Value& a, const Value& b);

}  // namespace

// Applies the same rules as ternary_flat but sends two containers of one kind to the pairwise
// walk. [1, null] against [1, null] is therefore Unknown, not True.
EqOutcome ternary_equals(const Value& a, const Value& b) {
    if (a.is_null() || b.is_null())
        return EqOutcome::Unknown;
    if (a.kind() == b.kind()) {
        if (is_container(a))
            return ternary_containers(a, b);
        return scalars_equal<false>(a, b) ? EqOutcome::True : EqOutcome::False;
    }
    if (is_numeric(a) && is_numeric(b))
        return as_double(a) == as_double(b) ? EqOutcome::True : EqOutcome::False;
    if (is_element(a) && is_element(b))
        return EqOutcome::False;
    return EqOutcome::Incomparable;
}

namespace {

// Requires both arguments to be containers of the same kind. [null, 1] against [null, 2] is False
// because a definite difference outweighs the earlier null, while [null, 1] against [5, 1] stays
// Unknown.
EqOutcome ternary_containers(const Value& a, const Value& b) {
    // Two containers are False when their shapes differ or some pair of children is False or
    // Incomparable, else Unknown when some pair is Unknown, else True; a nested pair of
    // containers is never Incomparable, so this holds at every depth and the pairs may be taken
    // in any order. Nested containers wait on a stack: any depth compares without recursion.
    bool unknown = false;
    boost::container::small_vector<std::pair<const Value*, const Value*>, 8> pending;
    // False when the pair decides the whole comparison.
    const auto child = [&](const Value& x, const Value& y) {
        if (same_kind_containers(x, y)) {
            pending.emplace_back(&x, &y);
            return true;
        }
        switch (ternary_flat(x, y)) {
            case EqOutcome::False:
            // An incomparable pair of children makes the containers plainly unequal: [1] against
            // ["a"] is False, although 1 against "a" on its own is Incomparable.
            case EqOutcome::Incomparable:
                return false;
            case EqOutcome::Unknown:
                unknown = true;
                return true;
            case EqOutcome::True:
                return true;
        }
        return true;
    };
    const Value* x = &a;
    const Value* y = &b;
    for (;;) {
        if (const auto* rx = x->get_if<Value::Record>()) {
            const ValueRecord& fx = rx->fields;
            const ValueRecord& fy = y->get<Value::Record>().fields;
            if (fx.size() != fy.size())
                return EqOutcome::False;
            // The names are checked in a pass of their own, so records of different shape are
            // rejected before any value is compared or queued.
            for (auto ix = fx.begin(), iy = fy.begin(); ix != fx.end(); ++ix, ++iy) {
                if (ix->first != iy->first)
                    return EqOutcome::False;
            }
            for (auto ix = fx.begin(), iy = fy.begin(); ix != fx.end(); ++ix, ++iy) {
                if (!child(ix->second, iy->second))
                    return EqOutcome::False;
            }
        } else {
            const auto& ix = items_of(*x);
            const auto& iy = items_of(*y);
            if (ix.size() != iy.size())
                return EqOutcome::False;
            for (size_t i = 0; i < ix.size(); ++i) {
                if (!child(ix[i], iy[i]))
                    return EqOutcome::False;
            }
        }
        // Unknown may be reported only after the last pending pair, since a later one could still
        // turn the result into False.
        if (pending.empty())
            return unknown ? EqOutcome::Unknown : EqOutcome::True;
        std::tie(x, y) = pending.back();
        pending.pop_back();
    }
}

}  // namespace

bool compare_values(const Value& a, BinOp op, const Value& b) {
    // A null operand fails Ne as well as Eq, so the negation of one operator is not the other.
    if (a.is_null() || b.is_null())
        return false;
    bool equality = op == BinOp::Eq || op == BinOp::Ne;
    if (auto ord = ordered(a, b)) {
        // Eq and Ne follow three-valued equality, so a NaN is unequal to everything here too.
        if (equality) {
            // The ordering only showed that the kinds compare; the verdict comes from ternary
            // equality. For NaN against NaN that is False, so Eq fails and Ne holds, where the
            // ordering would have said equivalent.
            EqOutcome e = ternary_equals(a, b);
            return op == BinOp::Eq ? e == EqOutcome::True : e == EqOutcome::False;
        }
        return apply_order(*ord, op);
    }
    if ((a.is<Value::List>() && b.is<Value::List>()) ||
        (a.is<Value::Record>() && b.is<Value::Record>())) {
        if (!equality)
            return false;
        // An Unknown outcome satisfies neither operator: [null] against [1] is false for Eq and
        // also for Ne.
        EqOutcome e = ternary_equals(a, b);
        if (op == BinOp::Eq)
            return e == EqOutcome::True;
        return e == EqOutcome::False || e == EqOutcome::Incomparable;
    }
    // Elements support equality but no order. `eq` compares kind and id, so node 3 and edge 3
    // satisfy Ne.
    if (is_element(a) && is_element(b)) {
        if (op == BinOp::Eq)
            return a.eq(b);
        if (op == BinOp::Ne)
            return !a.eq(b);
        return false;
    }
    return false;
}

BindingPath concat_path(const BindingPath& first, const BindingPath& second) {
    // The check comes first because the size computation subtracts one and the copy starts at
    // begin() + 1, neither of which is valid for an empty path.
    if (second.empty())
        throw InternalFault("concat_path: the second path is empty");
    BindingPath out;
    out.reserve(first.size() + second.size() - 1);
    out.insert(out.end(), first.begin(), first.end());
    // Joining [n0, e5, n1] and [n1, e6, n2] reserves 3 + 3 - 1 = 5 slots and yields [n0, e5, n1,
    // e6, n2]. The two junction elements are not compared, so the caller has to make sure that
    // they match.
    out.insert(out.end(), second.begin() + 1, second.end());
    return out;
}

// Each call starts a fresh hasher from the instance's key, so one instance gives repeatable
// results, but hashes from instances with different keys must not be compared or stored together.
size_t ValueKeyHash::operator()(const Value& v) const {
    SipHasher13 h(key);
    v.hash(h);
    return static_cast<size_t>(h.finish());
}

size_t ValuesKeyHash::operator()(const std::vector<Value>& vs) const {
    SipHasher13 h(key);
    // The count separates rows of different length before their values are fed in, matching the
    // size check in values_key_eq.
    h.write_u64(vs.size());
    for (const auto& v : vs)
        v.hash(h);
    return static_cast<size_t>(h.finish());
}

// Uses key_eq for each position, so two rows holding NaN in the same column fall into one group,
// in agreement with ValuesKeyHash.
bool values_key_eq(const std::vector<Value>& a, const std::vector<Value>& b) {
    return lists_equal(a, b, [](const Value& x, const Value& y) { return x.key_eq(y); });
}

bool ValuesKeyEqual::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    return values_key_eq(a, b);
}

}  // namespace mirelo
