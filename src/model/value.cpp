#include "model/value.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>

#include "base/result.h"
#include "base/text.h"
#include "model/temporal.h"

namespace mirelo {
namespace {

// The children of a list, path or record, or null for any other value.
std::vector<Value>* items_of(Value& v) {
    if (auto* l = v.get_if<Value::List>()) return &l->items;
    if (auto* p = v.get_if<Value::Path>()) return &p->items;
    return nullptr;
}

bool has_nested(const Value& v) {
    const auto nested = [](const Value& c) {
        if (auto* l = c.get_if<Value::List>()) return !l->items.empty();
        if (auto* p = c.get_if<Value::Path>()) return !p->items.empty();
        if (auto* r = c.get_if<Value::Record>()) return !r->fields.empty();
        return false;
    };
    if (auto* l = v.get_if<Value::List>()) return std::any_of(l->items.begin(), l->items.end(), nested);
    if (auto* p = v.get_if<Value::Path>()) return std::any_of(p->items.begin(), p->items.end(), nested);
    if (auto* r = v.get_if<Value::Record>()) {
        return std::any_of(r->fields.begin(), r->fields.end(), [&](const auto& f) { return nested(f.second); });
    }
    return false;
}

// Moves every child out of `v` onto `stack`; `v` is then flat and drops without recursing.
void take_children(Value& v, std::vector<Value>& stack) {
    if (auto* items = items_of(v)) {
        for (Value& c : *items) stack.push_back(std::move(c));
        items->clear();
    } else if (auto* r = v.get_if<Value::Record>()) {
        for (auto& [name, c] : r->fields) stack.push_back(std::move(c));
        r->fields.clear();
    }
}

}  // namespace

Value::~Value() {
    if (!has_nested(*this)) return;
    std::vector<Value> stack;
    take_children(*this, stack);
    while (!stack.empty()) {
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
        auto [src, dst] = jobs.back();
        jobs.pop_back();
        if (auto* l = src->get_if<List>()) {
            dst->data = List{std::vector<Value>(l->items.size())};
            auto& out = dst->get<List>().items;
            for (size_t i = 0; i < out.size(); ++i) jobs.emplace_back(&l->items[i], &out[i]);
        } else if (auto* p = src->get_if<Path>()) {
            dst->data = Path{std::vector<Value>(p->items.size())};
            auto& out = dst->get<Path>().items;
            for (size_t i = 0; i < out.size(); ++i) jobs.emplace_back(&p->items[i], &out[i]);
        } else if (auto* r = src->get_if<Record>()) {
            dst->data = Record{};
            auto& out = dst->get<Record>().fields;
            for (const auto& [name, field] : r->fields) {
                auto it = out.emplace_hint(out.end(), name, Value());
                jobs.emplace_back(&field, &it->second);
            }
        } else {
            dst->data = src->data;
        }
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

namespace {

constexpr uint64_t kCanonicalNan = 0x7FF8000000000000ULL;

uint64_t canonical_float_bits(double v) {
    if (v != v) return kCanonicalNan;
    if (v == 0.0) return 0;  // -0.0 as 0.0
    return std::bit_cast<uint64_t>(v);
}

template <class Eq>
bool lists_equal(const std::vector<Value>& a, const std::vector<Value>& b, Eq eq) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!eq(a[i], b[i])) return false;
    }
    return true;
}

template <class Eq>
bool records_equal(const ValueRecord& a, const ValueRecord& b, Eq eq) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !eq(ia->second, ib->second)) return false;
    }
    return true;
}

// Shared by `eq` and `key_eq`, which differ only in how two floats compare.
template <bool Key>
bool equal_impl(const Value& a, const Value& b) {
    if (a.data.index() != b.data.index()) return false;
    auto eq = [](const Value& x, const Value& y) { return equal_impl<Key>(x, y); };
    switch (a.kind()) {
        case ValueKind::Null: return true;
        case ValueKind::Int: return a.get<Value::Int>().value == b.get<Value::Int>().value;
        case ValueKind::Float: {
            double x = a.get<Value::Float>().value, y = b.get<Value::Float>().value;
            if constexpr (Key) {
                return canonical_float_bits(x) == canonical_float_bits(y);
            } else {
                return x == y;
            }
        }
        case ValueKind::Str: return a.get<Value::Str>().value == b.get<Value::Str>().value;
        case ValueKind::Bool: return a.get<Value::Bool>().value == b.get<Value::Bool>().value;
        case ValueKind::List: return lists_equal(a.get<Value::List>().items, b.get<Value::List>().items, eq);
        case ValueKind::Record:
            return records_equal(a.get<Value::Record>().fields, b.get<Value::Record>().fields, eq);
        case ValueKind::Node: return a.get<Value::Node>().id == b.get<Value::Node>().id;
        case ValueKind::Edge: return a.get<Value::Edge>().id == b.get<Value::Edge>().id;
        case ValueKind::Path: return lists_equal(a.get<Value::Path>().items, b.get<Value::Path>().items, eq);
        case ValueKind::Date: return a.get<Value::Date>().days == b.get<Value::Date>().days;
        case ValueKind::LocalDatetime:
            return a.get<Value::LocalDatetime>().millis == b.get<Value::LocalDatetime>().millis;
    }
    throw InternalFault("value of unknown kind");
}

void fmt_joined(std::string& out, const std::vector<Value>& items, char open, char close) {
    out += open;
    bool first = true;
    for (const auto& s : values_to_strings(items)) {
        if (!first) out += ", ";
        first = false;
        out += s;
    }
    out += close;
}

void debug_joined(std::string& out, const std::vector<Value>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        items[i].debug(out);
    }
    out += ']';
}

// The list rule of three-valued equality: a False or Incomparable pair decides at once, an
// Unknown pair only if no later pair decides.
template <class It, class Pair>
EqOutcome ternary_walk(It a, It a_end, It b, Pair pair_outcome) {
    bool unknown = false;
    for (; a != a_end; ++a, ++b) {
        switch (pair_outcome(*a, *b)) {
            case EqOutcome::False:
            case EqOutcome::Incomparable: return EqOutcome::False;
            case EqOutcome::Unknown: unknown = true; break;
            case EqOutcome::True: break;
        }
    }
    return unknown ? EqOutcome::Unknown : EqOutcome::True;
}

EqOutcome ternary_lists(const std::vector<Value>& a, const std::vector<Value>& b) {
    if (a.size() != b.size()) return EqOutcome::False;
    return ternary_walk(a.begin(), a.end(), b.begin(), ternary_equals);
}

bool is_numeric(const Value& v) { return v.is<Value::Int>() || v.is<Value::Float>(); }

double as_double(const Value& v) {
    if (const auto* i = v.get_if<Value::Int>()) return static_cast<double>(i->value);
    return v.get<Value::Float>().value;
}

bool apply_order(std::partial_ordering ord, BinOp op) {
    switch (op) {
        case BinOp::Lt: return ord == std::partial_ordering::less;
        case BinOp::Gt: return ord == std::partial_ordering::greater;
        case BinOp::Le: return ord != std::partial_ordering::greater;
        case BinOp::Ge: return ord != std::partial_ordering::less;
        case BinOp::Eq: return ord == std::partial_ordering::equivalent;
        case BinOp::Ne: return ord != std::partial_ordering::equivalent;
        default: return false;
    }
}

// The ordering of two values of ordered kinds, or nullopt when the pair is not ordered.
// A NaN makes the ordering "equivalent" for the order operators.
std::optional<std::partial_ordering> ordered(const Value& a, const Value& b) {
    if (is_numeric(a) && is_numeric(b)) {
        if (a.is<Value::Int>() && b.is<Value::Int>()) {
            return a.get<Value::Int>().value <=> b.get<Value::Int>().value;
        }
        double x = as_double(a), y = as_double(b);
        if (x != x || y != y) return std::partial_ordering::equivalent;
        return x <=> y;
    }
    if (a.kind() != b.kind()) return std::nullopt;
    switch (a.kind()) {
        case ValueKind::Str:
            return std::string_view(a.get<Value::Str>().value) <=> std::string_view(b.get<Value::Str>().value);
        case ValueKind::Bool: return a.get<Value::Bool>().value <=> b.get<Value::Bool>().value;
        case ValueKind::Date: return a.get<Value::Date>().days <=> b.get<Value::Date>().days;
        case ValueKind::LocalDatetime:
            return a.get<Value::LocalDatetime>().millis <=> b.get<Value::LocalDatetime>().millis;
        default: return std::nullopt;
    }
}

bool is_element(const Value& v) { return v.is<Value::Node>() || v.is<Value::Edge>(); }

}  // namespace

std::string_view binop_name(BinOp op) {
    static constexpr std::string_view kNames[] = {"Add", "Sub", "Mul", "Div", "Mod", "Lt", "Gt", "Le",
                                                  "Ge",  "Eq",  "Ne",  "And", "Or",  "Is", "As", "In"};
    auto i = static_cast<size_t>(op);
    if (i >= std::size(kNames)) throw InternalFault("binary operator out of range");
    return kNames[i];
}

bool Value::eq(const Value& other) const { return equal_impl<false>(*this, other); }

bool Value::key_eq(const Value& other) const { return equal_impl<true>(*this, other); }

PartialOrdering Value::partial_cmp(const Value& other) const {
    std::partial_ordering ord = std::partial_ordering::unordered;
    if (is_numeric(*this) && is_numeric(other)) {
        if (is<Int>() && other.is<Int>()) {
            ord = get<Int>().value <=> other.get<Int>().value;
        } else {
            ord = as_double(*this) <=> as_double(other);  // NaN gives unordered
        }
    } else if (auto o = ordered(*this, other)) {
        ord = *o;
    }
    if (ord == std::partial_ordering::less) return PartialOrdering::Less;
    if (ord == std::partial_ordering::greater) return PartialOrdering::Greater;
    if (ord == std::partial_ordering::equivalent) return PartialOrdering::Equal;
    return PartialOrdering::Unordered;
}

void Value::hash(SipHasher13& h) const {
    h.write_u64(static_cast<uint64_t>(kind()));
    switch (kind()) {
        case ValueKind::Null: return;
        case ValueKind::Int: h.write_u64(static_cast<uint64_t>(get<Int>().value)); return;
        case ValueKind::Float: h.write_u64(canonical_float_bits(get<Float>().value)); return;
        case ValueKind::Str:
            h.write(get<Str>().value);
            h.write_u8(0xFF);
            return;
        case ValueKind::Bool: h.write_u8(get<Bool>().value ? 1 : 0); return;
        case ValueKind::List:
        case ValueKind::Path: {
            const auto& items = kind() == ValueKind::List ? get<List>().items : get<Path>().items;
            h.write_u64(items.size());
            for (const auto& v : items) v.hash(h);
            return;
        }
        case ValueKind::Record: {
            const auto& fields = get<Record>().fields;
            h.write_u64(fields.size());
            for (const auto& [name, v] : fields) {
                h.write(name);
                h.write_u8(0xFF);
                v.hash(h);
            }
            return;
        }
        case ValueKind::Node: h.write_u32(get<Node>().id); return;
        case ValueKind::Edge: h.write_u32(get<Edge>().id); return;
        case ValueKind::Date: h.write_u32(static_cast<uint32_t>(get<Date>().days)); return;
        case ValueKind::LocalDatetime: h.write_u64(static_cast<uint64_t>(get<LocalDatetime>().millis)); return;
    }
}

void Value::fmt(std::string& out) const {
    switch (kind()) {
        case ValueKind::Null: out += "NULL"; return;
        case ValueKind::Int: append_int(out, get<Int>().value); return;
        case ValueKind::Float: append_float_display(out, get<Float>().value); return;
        case ValueKind::Str:
            out += '"';
            out += get<Str>().value;
            out += '"';
            return;
        case ValueKind::Bool: out += get<Bool>().value ? "true" : "false"; return;
        case ValueKind::List: fmt_joined(out, get<List>().items, '[', ']'); return;
        case ValueKind::Record: {
            out += '{';
            bool first = true;
            for (const auto& [name, v] : get<Record>().fields) {
                if (!first) out += ", ";
                first = false;
                out += name;
                out += ": ";
                v.fmt(out);
            }
            out += '}';
            return;
        }
        case ValueKind::Node:
            out += 'n';
            append_uint(out, get<Node>().id);
            return;
        case ValueKind::Edge:
            out += 'e';
            append_uint(out, get<Edge>().id);
            return;
        case ValueKind::Path: fmt_joined(out, get<Path>().items, '<', '>'); return;
        case ValueKind::Date: append_date(out, get<Date>().days); return;
        case ValueKind::LocalDatetime: append_local_datetime(out, get<LocalDatetime>().millis); return;
    }
}

std::string Value::to_string() const {
    std::string s;
    fmt(s);
    return s;
}

void Value::debug(std::string& out) const {
    static constexpr std::string_view kNames[] = {"Null", "Int",    "Float", "Str",  "Bool", "List",
                                                  "Record", "Node", "Edge",  "Path", "Date", "LocalDatetime"};
    out += kNames[data.index()];
    if (kind() == ValueKind::Null) return;
    out += '(';
    switch (kind()) {
        case ValueKind::Null: break;
        case ValueKind::Int: append_int(out, get<Int>().value); break;
        case ValueKind::Float: append_float_debug(out, get<Float>().value); break;
        case ValueKind::Str: append_debug_quoted(out, get<Str>().value); break;
        case ValueKind::Bool: out += get<Bool>().value ? "true" : "false"; break;
        case ValueKind::List: debug_joined(out, get<List>().items); break;
        case ValueKind::Record: {
            out += '{';
            bool first = true;
            for (const auto& [name, v] : get<Record>().fields) {
                if (!first) out += ", ";
                first = false;
                append_debug_quoted(out, name);
                out += ": ";
                v.debug(out);
            }
            out += '}';
            break;
        }
        case ValueKind::Node: append_uint(out, get<Node>().id); break;
        case ValueKind::Edge: append_uint(out, get<Edge>().id); break;
        case ValueKind::Path: debug_joined(out, get<Path>().items); break;
        case ValueKind::Date: append_int(out, get<Date>().days); break;
        case ValueKind::LocalDatetime: append_int(out, get<LocalDatetime>().millis); break;
    }
    out += ')';
}

std::string Value::debug_text() const {
    std::string s;
    debug(s);
    return s;
}

std::vector<std::string> values_to_strings(const std::vector<Value>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(v.to_string());
    return out;
}

EqOutcome ternary_equals(const Value& a, const Value& b) {
    if (a.is_null() || b.is_null()) return EqOutcome::Unknown;
    if (is_numeric(a) && is_numeric(b) && a.kind() != b.kind()) {
        return as_double(a) == as_double(b) ? EqOutcome::True : EqOutcome::False;
    }
    if (a.kind() == b.kind()) {
        switch (a.kind()) {
            case ValueKind::List: return ternary_lists(a.get<Value::List>().items, b.get<Value::List>().items);
            case ValueKind::Path: return ternary_lists(a.get<Value::Path>().items, b.get<Value::Path>().items);
            case ValueKind::Record: {
                const auto& x = a.get<Value::Record>().fields;
                const auto& y = b.get<Value::Record>().fields;
                if (x.size() != y.size()) return EqOutcome::False;
                for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
                    if (ix->first != iy->first) return EqOutcome::False;
                }
                return ternary_walk(x.begin(), x.end(), y.begin(),
                                    [](const auto& p, const auto& q) { return ternary_equals(p.second, q.second); });
            }
            default: return a.eq(b) ? EqOutcome::True : EqOutcome::False;
        }
    }
    if (is_element(a) && is_element(b)) return EqOutcome::False;
    return EqOutcome::Incomparable;
}

bool compare_values(const Value& a, BinOp op, const Value& b) {
    if (a.is_null() || b.is_null()) return false;
    bool equality = op == BinOp::Eq || op == BinOp::Ne;
    if (auto ord = ordered(a, b)) {
        // Eq and Ne follow three-valued equality, so a NaN is unequal to everything here too.
        if (equality) {
            EqOutcome e = ternary_equals(a, b);
            return op == BinOp::Eq ? e == EqOutcome::True : e == EqOutcome::False;
        }
        return apply_order(*ord, op);
    }
    if ((a.is<Value::List>() && b.is<Value::List>()) || (a.is<Value::Record>() && b.is<Value::Record>())) {
        if (!equality) return false;
        EqOutcome e = ternary_equals(a, b);
        if (op == BinOp::Eq) return e == EqOutcome::True;
        return e == EqOutcome::False || e == EqOutcome::Incomparable;
    }
    if (is_element(a) && is_element(b)) {
        if (op == BinOp::Eq) return a.eq(b);
        if (op == BinOp::Ne) return !a.eq(b);
        return false;
    }
    return false;
}

BindingPath concat_path(const BindingPath& first, const BindingPath& second) {
    if (second.empty()) throw InternalFault("concat_path: the second path is empty");
    BindingPath out;
    out.reserve(first.size() + second.size() - 1);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin() + 1, second.end());
    return out;
}

size_t ValueKeyHash::operator()(const Value& v) const {
    SipHasher13 h(key);
    v.hash(h);
    return static_cast<size_t>(h.finish());
}

size_t ValuesKeyHash::operator()(const std::vector<Value>& vs) const {
    SipHasher13 h(key);
    h.write_u64(vs.size());
    for (const auto& v : vs) v.hash(h);
    return static_cast<size_t>(h.finish());
}

bool values_key_eq(const std::vector<Value>& a, const std::vector<Value>& b) {
    return lists_equal(a, b, [](const Value& x, const Value& y) { return x.key_eq(y); });
}

bool ValuesKeyEqual::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    return values_key_eq(a, b);
}

}  // namespace mirelo
