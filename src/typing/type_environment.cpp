/*
 * Maps variable names to shared immutable types and combines such maps when query parts meet.
 * Combining reads its inputs and builds a new environment, passing an unchanged type on by pointer
 * and wrapping a newly computed one through share. The combinations differ in how they treat a
 * name bound on both sides (intersect or unite) and a name bound on one side (keep as is or add
 * Null). Just reconcile can fail, and it reports the conflict as text.
 */
#include "typing/type_environment.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace mirelo {

namespace {

// The pointee is const, so several environments can hold the same type object; changing a
// variable's type means storing a new pointer, which leaves the other holders unaffected.
TypeEnvironment::TypeRef share(VariableType t) {
    return std::make_shared<const VariableType>(std::move(t));
}

}  // namespace

// Without a variable name the type is dropped and the environment is empty.
TypeEnvironment TypeEnvironment::for_element(const std::optional<std::string>& var, VariableType t) {
    TypeEnvironment env;
    if (var) env.bind(*var, std::move(t));
    return env;
}

// An existing binding of the name is replaced, not combined with the new type.
void TypeEnvironment::bind(std::string name, VariableType t) {
    map_.insert_or_assign(std::move(name), share(std::move(t)));
}

// Stores the caller's pointer without copying the type. It must not be null, because comparison,
// debug and the combining functions dereference it unchecked.
void TypeEnvironment::bind(std::string name, TypeRef t) {
    map_.insert_or_assign(std::move(name), std::move(t));
}

// The returned pointer is borrowed: rebinding the name can destroy the type behind it. Use
// get_shared to keep the type alive beyond that.
const VariableType* TypeEnvironment::get(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second.get();
}

TypeEnvironment::TypeRef TypeEnvironment::get_shared(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
}

std::vector<std::string> TypeEnvironment::sorted_names() const {
    std::vector<std::string> names;
    names.reserve(map_.size());
    for (const auto& [name, type] : map_) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// With equal sizes and unique names, finding each name of this map in the other proves that the
// name sets match, so no reverse pass is needed. Types are compared by value, not by pointer.
bool TypeEnvironment::operator==(const TypeEnvironment& other) const {
    if (map_.size() != other.map_.size()) return false;
    for (const auto& [name, type] : map_) {
        const VariableType* t = other.get(name);
        if (t == nullptr || !(*t == *type)) return false;
    }
    return true;
}

std::string TypeEnvironment::debug() const {
    std::string out = "{";
    bool first = true;
    // Sorted names make the dump independent of the map's iteration order.
    for (const std::string& name : sorted_names()) {
        if (!first) out += ", ";
        first = false;
        out += type_debug_quote(name);
        out += ": ";
        out += get(name)->debug();
    }
    out += "}";
    return out;
}

Result<TypeEnvironment, std::string> TypeEnvironment::reconcile(const Schema& schema,
                                                                const TypeEnvironment& a,
                                                                const TypeEnvironment& b) {
    TypeEnvironment r = a;
    for (const auto& [name, tb] : b.map_) {
        auto it = r.map_.find(name);
        if (it == r.map_.end()) {
            r.map_.emplace(name, tb);
            continue;
        }
        const TypeRef& ta = it->second;
        VariableType m = VariableType::meet(*ta, *tb);
        // An empty intersection is a conflict only if both inputs were non-empty; a type that was
        // already empty is carried on. The test precedes the schema restriction, so a type emptied
        // by the schema alone raises no error here.
        if (m.is<VariableType::Zero>() && !ta->is_empty() && !tb->is_empty()) {
            return Err{fmt::format("Cannot reconcile types for variable {}: {} and {}", name,
                                   ta->fmt(), tb->fmt())};
        }
        it->second = share(VariableType::restrict_to_schema(schema, m));
    }
    return r;
}

namespace {

// A type that a merge already made nullable stays as it is (shared, not copied): a chain of
// alternatives with distinct variables would otherwise add one more Null per branch to every
// variable and grow cubically.
bool nullable(const VariableType& t) {
    if (t.is<VariableType::Null>()) return true;
    const auto* u = t.get_if<VariableType::Union>();
    return u && (u->first->is<VariableType::Null>() || u->second->is<VariableType::Null>());
}

}  // namespace

TypeEnvironment TypeEnvironment::merge_all(const std::vector<const TypeEnvironment*>& alternatives) {
    // Per variable: its type so far and the last alternative that bound it. The alternatives
    // between two that bind it (and after the last one) lack it, which adds Null once.
    struct Entry {
        TypeRef type;
        std::size_t last;
    };
    // The keys are views of names owned by the input maps, which must stay unchanged until the
    // result has copied them.
    boost::unordered_flat_map<std::string_view, Entry, StringHash, std::equal_to<>> acc;
    auto with_null = [](const TypeRef& t) {
        return nullable(*t) ? t : share(VariableType::union_(*t, VariableType::Null{}));
    };
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        for (const auto& [name, t] : alternatives[i]->map_) {
            auto it = acc.find(std::string_view(name));
            if (it == acc.end()) {
                // A variable first seen after alternative 0 was missing from the earlier ones, so
                // Null goes in front.
                TypeRef first = i == 0 || nullable(*t)
                                    ? t
                                    : share(VariableType::union_(VariableType::Null{}, *t));
                acc.emplace(std::string_view(name), Entry{std::move(first), i});
                continue;
            }
            Entry& e = it->second;
            // A gap since the last binding adds Null before the new type is joined. Bound in
            // alternatives 0 and 2, x has last = 0 at i = 2, and 2 > 1, so the result is (T0 |
            // Null) | T2.
            TypeRef so_far = i > e.last + 1 ? with_null(e.type) : e.type;
            e.type = share(VariableType::union_(*so_far, *t));
            e.last = i;
        }
    }
    TypeEnvironment r;
    r.map_.reserve(acc.size());
    for (auto& [name, e] : acc) {
        // With three alternatives and last = 1, 2 < 3 shows that the final one lacks the variable,
        // so Null is added unless the type is already nullable.
        r.map_.emplace(std::string(name), e.last + 1 < alternatives.size() ? with_null(e.type) : e.type);
    }
    return r;
}

TypeEnvironment TypeEnvironment::merge(const TypeEnvironment& a, const TypeEnvironment& b) {
    boost::unordered_flat_map<std::string_view, bool, StringHash, std::equal_to<>> names;
    names.reserve(a.map_.size() + b.map_.size());
    for (const auto& [name, t] : a.map_) names.emplace(name, true);
    for (const auto& [name, t] : b.map_) names.emplace(name, true);
    TypeEnvironment r;
    r.map_.reserve(names.size());
    // Each name came from at least one side, so the last branch can rely on tb being set. Null
    // takes the place of the side that lacks the name, which keeps a's part before b's.
    for (const auto& [name, unused] : names) {
        TypeRef ta = a.get_shared(name);
        TypeRef tb = b.get_shared(name);
        if (ta != nullptr && tb != nullptr) {
            r.map_.emplace(std::string(name), share(VariableType::union_(*ta, *tb)));
        } else if (ta != nullptr) {
            r.map_.emplace(std::string(name),
                           nullable(*ta) ? ta : share(VariableType::union_(*ta, VariableType::Null{})));
        } else {
            r.map_.emplace(std::string(name),
                           nullable(*tb) ? tb : share(VariableType::union_(VariableType::Null{}, *tb)));
        }
    }
    return r;
}

TypeEnvironment TypeEnvironment::concat_optional(const Schema& schema, const TypeEnvironment& a,
                                                 const TypeEnvironment& b) {
    TypeEnvironment r;
    r.map_.reserve(a.map_.size() + b.map_.size());
    for (const auto& [name, ta] : a.map_) {
        const VariableType* tb = b.get(name);
        if (tb == nullptr) {
            r.map_.emplace(name, ta);
            continue;
        }
        // The optional side may not match, so the type from a stays in the union beside the
        // narrowed one. Unlike in reconcile, an empty intersection is not reported as an error.
        VariableType narrowed = VariableType::restrict_to_schema(schema, VariableType::meet(*ta, *tb));
        r.map_.emplace(name, share(VariableType::union_(*ta, std::move(narrowed))));
    }
    for (const auto& [name, tb] : b.map_) {
        if (a.contains(name)) continue;
        // A variable that only b binds is null when the optional part finds nothing.
        r.map_.emplace(name, share(VariableType::union_(*tb, VariableType::Null{})));
    }
    return r;
}

// Each variable keeps its name and has its type wrapped in a group with the same minimum.
TypeEnvironment TypeEnvironment::grouped(const TypeEnvironment& env, uint64_t minimum) {
    TypeEnvironment r;
    r.map_.reserve(env.map_.size());
    for (const auto& [name, t] : env.map_) {
        r.map_.emplace(name, share(VariableType::group(*t, minimum)));
    }
    return r;
}

}  // namespace mirelo
