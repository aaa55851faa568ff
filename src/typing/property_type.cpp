/*
 * Compares, intersects, prints and edits records of named property types that are open, closed or
 * impossible. The binary operations settle Zero first, then branch on which sides are Open,
 * because an Open side tolerates names it does not list and a Closed side does not. Shared fields
 * are handed to SimpleType, and the record result is assembled from those answers. A meet can
 * leave an impossible type inside a field without turning the record into Zero, so is_empty,
 * rather than a test for Zero, tells whether a record can exist.
 */
#include "typing/property_type.h"

#include <utility>

namespace mirelo {

namespace {

// Every field of `required` must be listed by `other` with a conforming type; the comparison
// is always (x's type, y's type), whichever side is required.
bool required_fields_conform(const TypeMap& required, const TypeMap& other, bool required_is_x) {
    for (const auto& [name, type] : required) {
        auto it = other.find(name);
        if (it == other.end())
            return false;
        // SimpleType::may_conform_to is not symmetric (⊥ conforms to int, int does not conform to
        // ⊥), so the operands are swapped back when the required side is y.
        bool ok = required_is_x ? SimpleType::may_conform_to(type, it->second)
                                : SimpleType::may_conform_to(it->second, type);
        if (!ok)
            return false;
    }
    return true;
}

void debug_map(const TypeMap& m, std::string& out) {
    out += "({";
    bool first = true;
    for (const auto& [name, type] : m) {
        if (!first)
            out += ", ";
        first = false;
        out += type_debug_quote(name);
        out += ": ";
        out += type.debug();
    }
    out += "})";
}

// Open o met with closed c: o may not list a field that c lacks; o's type is met first.
PropertyType meet_open_closed(const TypeMap& o, const TypeMap& c) {
    for (const auto& [name, type] : o) {
        if (!c.contains(name))
            return PropertyType::Zero{};
    }
    TypeMap fields;
    for (const auto& [name, type] : c) {
        auto it = o.find(name);
        // Names arrive in c's map order, which makes the end the right hint. A field that only c
        // lists keeps its type: {a:int,*} met with {a:int,b:str} gives {a:int,b:str}.
        fields.emplace_hint(fields.end(), name,
                            it == o.end() ? type : SimpleType::meet(it->second, type));
    }
    return PropertyType::Closed{std::move(fields)};
}

}  // namespace

const TypeMap* PropertyType::fields() const {
    if (auto* o = get_if<Open>())
        return &o->fields;
    if (auto* c = get_if<Closed>())
        return &c->fields;
    return nullptr;
}

TypeMap* PropertyType::fields() {
    if (auto* o = get_if<Open>())
        return &o->fields;
    if (auto* c = get_if<Closed>())
        return &c->fields;
    return nullptr;
}

PropertyType::PropertyType(const PropertyType&) = default;
PropertyType::PropertyType(PropertyType&&) noexcept = default;
PropertyType& PropertyType::operator=(const PropertyType&) = default;
PropertyType& PropertyType::operator=(PropertyType&&) noexcept = default;
PropertyType::~PropertyType() = default;

bool PropertyType::operator==(const PropertyType& other) const {
    if (tag() != other.tag())
        return false;
    const TypeMap* a = fields();
    // Equal tags mean that both sides have a field map or neither has, so the second map is
    // dereferenced only when it exists.
    return a == nullptr || *a == *other.fields();
}

void PropertyType::fmt(std::string& out) const {
    const TypeMap* m = fields();
    if (m == nullptr) {
        out += "⊥";
        return;
    }
    out += "{";
    bool first = true;
    for (const auto& [name, type] : *m) {
        if (!first)
            out += ",";
        first = false;
        out += name;
        out += ":";
        type.fmt(out);
    }
    if (is<Open>())
        out += m->empty() ? "*" : ",*";
    out += "}";
}

std::string PropertyType::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

std::string PropertyType::debug() const {
    std::string out;
    if (auto* o = get_if<Open>()) {
        out += "Open";
        debug_map(o->fields, out);
    } else if (auto* c = get_if<Closed>()) {
        out += "Closed";
        debug_map(c->fields, out);
    } else {
        out += "Zero";
    }
    return out;
}

bool PropertyType::may_conform_to(const PropertyType& x, const PropertyType& y) {
    if (x.is<Zero>())
        return true;
    if (y.is<Zero>())
        return false;
    auto* xo = x.get_if<Open>();
    auto* yo = y.get_if<Open>();
    if (xo != nullptr && yo != nullptr) {
        // Only a name listed on both sides can rule the match out: {a:int,*} may conform to
        // {b:str,*} but not to {a:str,*}.
        for (const auto& [name, type] : xo->fields) {
            auto it = yo->fields.find(name);
            if (it != yo->fields.end() && !SimpleType::may_conform_to(type, it->second)) {
                return false;
            }
        }
        return true;
    }
    const TypeMap& xf = *x.fields();
    const TypeMap& yf = *y.fields();
    // An Open x may carry y's other fields unlisted, so only x's own fields are checked: {a:int,*}
    // may conform to {a:int,b:str} but not to {b:str}.
    if (xo != nullptr)
        return required_fields_conform(xf, yf, true);
    if (yo != nullptr)
        return required_fields_conform(yf, xf, false);
    // With equal sizes, finding each name of x in y is enough to show that both list the same
    // names.
    if (xf.size() != yf.size())
        return false;
    return required_fields_conform(xf, yf, true);
}

PropertyType PropertyType::meet(const PropertyType& x, const PropertyType& y) {
    if (x.is<Zero>() || y.is<Zero>())
        return Zero{};
    auto* xo = x.get_if<Open>();
    auto* yo = y.get_if<Open>();
    if (xo != nullptr && yo != nullptr) {
        TypeMap fields;
        for (const auto& [name, type] : xo->fields) {
            auto it = yo->fields.find(name);
            fields.emplace_hint(fields.end(), name,
                                it == yo->fields.end() ? type : SimpleType::meet(type, it->second));
        }
        // The result already holds all of x's names, so this adds just the fields that y alone
        // lists, with their types unchanged.
        for (const auto& [name, type] : yo->fields) {
            if (!fields.contains(name))
                fields.emplace(name, type);
        }
        return Open{std::move(fields)};
    }
    if (xo != nullptr)
        return meet_open_closed(xo->fields, *y.fields());
    if (yo != nullptr)
        return meet_open_closed(yo->fields, *x.fields());
    const TypeMap& xf = *x.fields();
    const TypeMap& yf = *y.fields();
    // Equal sizes keep j in range during the lockstep walk below, where the first differing name
    // ends the meet.
    if (xf.size() != yf.size())
        return Zero{};
    TypeMap fields;
    for (auto i = xf.begin(), j = yf.begin(); i != xf.end(); ++i, ++j) {
        if (i->first != j->first)
            return Zero{};
        // {a:int} met with {a:str} becomes the Closed record {a:⊥}, not Zero.
        fields.emplace_hint(fields.end(), i->first, SimpleType::meet(i->second, j->second));
    }
    return Closed{std::move(fields)};
}

SimpleType PropertyType::lookup(std::string_view name) const {
    if (auto* o = get_if<Open>()) {
        auto it = o->fields.find(name);
        return it == o->fields.end() ? SimpleType(SimpleType::Star{}) : it->second;
    }
    if (auto* c = get_if<Closed>()) {
        auto it = c->fields.find(name);
        return it == c->fields.end() ? SimpleType(SimpleType::Null{}) : it->second;
    }
    return SimpleType::Zero{};
}

void PropertyType::insert(std::string name, SimpleType type) {
    if (TypeMap* m = fields())
        m->insert_or_assign(std::move(name), std::move(type));
}

bool PropertyType::is_empty() const {
    const TypeMap* m = fields();
    if (m == nullptr)
        return true;
    // One impossible field rules out the whole record, even an Open one. A record without fields
    // is not empty.
    for (const auto& [name, type] : *m) {
        if (type.is_empty())
            return true;
    }
    return false;
}

std::vector<std::string> property_type_entry_texts(const TypeMap& fields) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& [name, type] : fields) {
        std::string entry = name;
        entry += ':';
        type.fmt(entry);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace mirelo
