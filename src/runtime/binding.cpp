/*
 * Keeps the variable bindings of pattern matches and combines them as matches are joined, extended
 * or repeated. An env holds two flat lists, elements and values, and its methods keep names unique
 * by looking a name up before appending, or by copying from a list that is already unique. Rows
 * pair such an env with the matched paths. Before two laps are concatenated, lap_rows wraps their
 * bindings into groups, so that merging can append group to group. The key hash and equality walk
 * a tuple of bindings in order and have to agree with each other.
 */
#include "runtime/binding.h"

#include "base/result.h"

namespace mirelo {

namespace {

// The entry of `name` in a list of element or value entries, or null.
template <class Entries>
auto* find_entry(Entries& entries, std::string_view name) {
    using Entry = std::remove_reference_t<decltype(*entries.data())>;
    // Entry keeps the constness of the list, so one template serves the const and the mutable
    // lookups.
    for (Entry& e : entries) {
        if (e.name == name)
            return &e;
    }
    // A bare nullptr would not deduce to a pointer type for auto*, so the cast names one.
    return static_cast<Entry*>(nullptr);
}

}  // namespace

BindingEnv BindingEnv::single(const std::optional<std::string>& name, ElementBinding binding) {
    BindingEnv env;
    if (name)
        env.elements_.push_back({*name, std::move(binding)});
    return env;
}

BindingEnv BindingEnv::single(std::string_view name, ElementBinding binding) {
    BindingEnv env;
    env.elements_.push_back({std::string(name), std::move(binding)});
    return env;
}

const ElementBinding* BindingEnv::element(std::string_view name) const {
    const ElementEntry* e = find_entry(elements_, name);
    return e ? &e->binding : nullptr;
}

// The pointer aims into the list: a later bind that appends may reallocate the list and leave it
// dangling.
ElementBinding* BindingEnv::element(std::string_view name) {
    ElementEntry* e = find_entry(elements_, name);
    return e ? &e->binding : nullptr;
}

const Value* BindingEnv::value(std::string_view name) const {
    const ValueEntry* e = find_entry(values_, name);
    return e ? &e->value : nullptr;
}

void BindingEnv::bind_element(std::string_view name, ElementBinding binding) {
    if (ElementEntry* e = find_entry(elements_, name)) {
        e->binding = std::move(binding);
    } else {
        elements_.push_back({std::string(name), std::move(binding)});
    }
}

void BindingEnv::bind_value(std::string_view name, Value value) {
    if (ValueEntry* e = find_entry(values_, name)) {
        e->value = std::move(value);
    } else {
        values_.push_back({std::string(name), std::move(value)});
    }
}

// Only the element list is consulted, so a name bound just as a value still gets a Null element
// entry. Appending directly keeps names unique because the set has no duplicates.
void BindingEnv::bind_missing_as_null(const NameSet& names) {
    for (const std::string& n : names) {
        if (!find_entry(elements_, n))
            elements_.push_back({n, ElementBinding::Null{}});
    }
}

void BindingEnv::bind_missing_as_empty_group(const NameSet& names) {
    for (const std::string& n : names) {
        if (!find_entry(elements_, n))
            elements_.push_back({n, ElementBinding::Group{}});
    }
}

// With a = {x: 1, y: 2} and b = {y: 3, z: 4} the result is {x: 1, y: 3, z: 4}.
BindingEnv BindingEnv::merged(const BindingEnv& a, const BindingEnv& b) {
    BindingEnv out = a;
    out.elements_.reserve(a.elements_.size() + b.elements_.size());
    for (const ElementEntry& e : b.elements_)
        out.bind_element(e.name, e.binding);
    for (const ValueEntry& e : b.values_)
        out.bind_value(e.name, e.value);
    return out;
}

// The order of the arguments matters: x = Group[1, 2] in first and Group[3] in second gives
// Group[1, 2, 3]. When either side is not a Group, first's entry is copied unchanged.
BindingEnv BindingEnv::merge(const BindingEnv& first, const BindingEnv& second) {
    BindingEnv out;
    out.elements_.reserve(first.elements_.size());
    for (const ElementEntry& e : first.elements_) {
        const auto* x = e.binding.get_if<ElementBinding::Group>();
        const ElementBinding* y = x ? second.element(e.name) : nullptr;
        const auto* yg = y ? y->get_if<ElementBinding::Group>() : nullptr;
        if (yg) {
            ElementBinding::Group g;
            g.items.reserve(x->items.size() + yg->items.size());
            g.items.insert(g.items.end(), x->items.begin(), x->items.end());
            g.items.insert(g.items.end(), yg->items.begin(), yg->items.end());
            out.elements_.push_back({e.name, std::move(g)});
        } else {
            out.elements_.push_back(e);
        }
    }
    return out;
}

// Walking a alone is enough, since a name missing from b cannot disagree. An empty env is
// therefore compatible with any other.
bool BindingEnv::compatible(const BindingEnv& a, const BindingEnv& b) {
    for (const ElementEntry& e : a.elements_) {
        const ElementBinding* y = b.element(e.name);
        if (y && e.binding.ne(*y))
            return false;
    }
    for (const ValueEntry& e : a.values_) {
        const Value* w = b.value(e.name);
        if (w && !e.value.eq(*w))
            return false;
    }
    return true;
}

NameSet BindingEnv::bound_names() const {
    NameSet out;
    for (const ElementEntry& e : elements_)
        out.insert(e.name);
    for (const ValueEntry& e : values_)
        out.insert(e.name);
    return out;
}

// A second call would nest the groups as Group[Group[b]], so an env should pass through here once
// per lap.
void BindingEnv::wrap_groups() {
    for (ElementEntry& e : elements_) {
        ElementBinding::Group g;
        g.items.push_back(std::move(e.binding));
        e.binding = std::move(g);
    }
}

BindingRow::BindingRow(BindingPath path, BindingEnv env) : env(std::move(env)) {
    paths.push_back(std::move(path));
}

BindingRow BindingRow::with_env(BindingEnv new_env) const {
    BindingRow out;
    out.paths = paths;
    out.env = std::move(new_env);
    return out;
}

BindingRow BindingRow::extend_last_path(const BindingPath& segment, BindingEnv new_env) const {
    BindingRow out;
    out.env = std::move(new_env);
    if (paths.empty())
        return out;
    // The last path is built once, extended, instead of copied and then replaced.
    out.paths.reserve(paths.size());
    // Everything but the last path; end() - 1 is valid because the empty case has returned above.
    out.paths.insert(out.paths.end(), paths.begin(), paths.end() - 1);
    out.paths.push_back(concat_path(paths.back(), segment));
    return out;
}

// Left's earlier paths are kept, and of right's paths only the last is used: [p, q] with [r, s]
// gives [p, q+s]. When left has no path the result has none either, whatever right holds.
BindingRow BindingRow::concat(const BindingRow& left, const BindingRow& right) {
    BindingRow out;
    out.paths = left.paths;
    if (!out.paths.empty()) {
        if (right.paths.empty())
            throw InternalFault("BindingRow::concat: the right row has no path");
        out.paths.back() = concat_path(out.paths.back(), right.paths.back());
    }
    out.env = BindingEnv::merge(left.env, right.env);
    return out;
}

BindingRow BindingRow::join(const BindingRow& left, const BindingRow& right, BindingEnv env) {
    BindingRow out;
    out.paths.reserve(left.paths.size() + right.paths.size());
    out.paths.insert(out.paths.end(), left.paths.begin(), left.paths.end());
    out.paths.insert(out.paths.end(), right.paths.begin(), right.paths.end());
    out.env = std::move(env);
    return out;
}

const BindingPath& BindingRow::last_path() const {
    if (paths.empty())
        throw InternalFault("BindingRow::last_path of a row without paths");
    return paths.back();
}

BindingRows lap_rows(const BindingRows& rows) {
    BindingRows out;
    out.reserve(rows.size());
    for (const BindingRow& r : rows) {
        BindingRow copy = r;
        copy.env.wrap_groups();
        out.push_back(std::move(copy));
    }
    return out;
}

void rows_append(BindingRows& a, BindingRows&& b) {
    if (a.empty()) {
        a = std::move(b);
    } else {
        a.reserve(a.size() + b.size());
        for (BindingRow& r : b)
            a.push_back(std::move(r));
    }
    // The moves leave moved-from rows behind in b, so it is emptied for the caller.
    b.clear();
}

// Keys that BindingKeyEqual calls equal must hash alike, or a lookup would miss a stored key.
size_t BindingKeyHash::operator()(const BindingKey& k) const {
    SipHasher13 h(key);
    h.write_u64(k.size());
    for (const ElementBinding& b : k)
        b.hash(h);
    return static_cast<size_t>(h.finish());
}

bool BindingKeyEqual::operator()(const BindingKey& a, const BindingKey& b) const {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].ne(b[i]))
            return false;
    }
    return true;
}

}  // namespace mirelo
