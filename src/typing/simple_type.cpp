/*
 * Implements the algebra of value types: copying, comparing, printing, uniting, intersecting,
 * testing for emptiness or conformance, and deriving a type from a runtime value. Types are trees
 * that can be as deep as the data they describe, so most operations walk them with an explicit
 * stack; meet is the exception, recursing into nesting but looping along the left spine of a
 * union. Conformance and emptiness share one and/or evaluator and differ in how they expand a
 * question. Unions are built as left-leaning chains by the uniting functions, which is the shape
 * that meet handles with a loop. Operations that push two children push the second first, so that
 * members are visited first to last.
 */
#include "typing/simple_type.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "base/result.h"
#include "base/text_stack.h"
#include "model/value.h"

namespace mirelo {

namespace {

// A record without fields counts as childless, so the destructor has nothing to detach from it.
bool has_children(const SimpleType& t) {
    if (auto* r = t.get_if<SimpleType::Record>())
        return !r->fields.empty();
    return t.is<SimpleType::Union>() || t.is<SimpleType::Group>() || t.is<SimpleType::List>();
}

// Detaches the subtrees that have children of their own and leaves plain leaves in place, since
// destroying a leaf cannot recurse.
void take_children(SimpleType& t, std::vector<std::unique_ptr<SimpleType>>& stack) {
    auto take = [&](Box<SimpleType>& b) {
        // The null test matters: a node taken off the destructor's stack has its boxes released
        // here, then runs its own destructor, which comes through here again and must find nothing
        // left to take.
        if (b && has_children(*b))
            stack.push_back(b.release());
    };
    if (auto* u = t.get_if<SimpleType::Union>()) {
        take(u->first);
        take(u->second);
    } else if (auto* g = t.get_if<SimpleType::Group>()) {
        take(g->inner);
    } else if (auto* l = t.get_if<SimpleType::List>()) {
        take(l->element);
    } else if (auto* r = t.get_if<SimpleType::Record>()) {
        for (auto& [name, field] : r->fields) {
            // A field lives inside the map and cannot be released like a box, so its content is
            // moved into a node of its own.
            if (has_children(field))
                stack.push_back(std::make_unique<SimpleType>(std::move(field)));
        }
    }
}

std::string_view leaf_text(const SimpleType& t) {
    // The cases are positions in SimpleType's variant, so they must follow any reordering of its
    // alternatives. Tags 7 to 10 are the compound types, which fmt prints before it gets here.
    switch (t.tag()) {
        case 0:
            return "int";
        case 1:
            return "float";
        case 2:
            return "bool";
        case 3:
            return "str";
        case 4:
            return "*";
        case 5:
            return "null";
        case 6:
            return "⊥";
        case 11:
            return "node";
        case 12:
            return "edge";
        case 13:
            return "path";
        case 14:
            return "date";
        case 15:
            return "local datetime";
        default:
            return {};
    }
}

// Indexed by tag(), so the order must match the variant's alternatives, and a new alternative
// needs an entry here.
constexpr std::string_view kVariantNames[] = {
    "Z",     "F",    "B",      "S",    "Star", "Null", "Zero", "Union",
    "Group", "List", "Record", "Node", "Edge", "Path", "Date", "LocalDatetime"};

// Iterative, like fmt: pending pieces, each a literal or a subtree still to print.
void debug_into(const SimpleType& root, std::string& out) {
    TextStack<SimpleType> stack(root);
    // A deque, because adding at its end leaves the existing strings where they are while the text
    // stack still refers to them; a growing vector would move them.
    std::deque<std::string> names;  // quoted field names, kept in place until printed
    while (const SimpleType* node = stack.next(out)) {
        const SimpleType& t = *node;
        out += kVariantNames[t.tag()];
        if (auto* u = t.get_if<SimpleType::Union>()) {
            out += "(";
            stack.push(")");
            stack.push(u->second.get());
            stack.push(", ");
            stack.push(u->first.get());
        } else if (auto* g = t.get_if<SimpleType::Group>()) {
            out += "(";
            stack.push(")");
            stack.push(g->inner.get());
        } else if (auto* l = t.get_if<SimpleType::List>()) {
            out += "(";
            stack.push(")");
            stack.push(l->element.get());
        } else if (auto* r = t.get_if<SimpleType::Record>()) {
            out += "({";
            stack.push("})");
            // Pieces come off the stack in reverse, so fields are pushed last to first and each
            // one as type, colon, name. The separator goes on top of every field but the first, so
            // it prints just before that field.
            for (auto it = r->fields.rbegin(); it != r->fields.rend(); ++it) {
                stack.push(&it->second);
                stack.push(": ");
                stack.push(names.emplace_back(type_debug_quote(it->first)));
                if (std::next(it) != r->fields.rend())
                    stack.push(", ");
            }
        }
    }
}

// The left spine of a union chain, outermost first, and the first non-union member under it.
std::vector<const SimpleType::Union*> left_spine(const SimpleType& t, const SimpleType*& base) {
    // For ((A | B) | C) the spine is the outer union, then the inner one, and base is A. Walking
    // the spine backwards and taking each second child gives B, then C, so a fold keeps the member
    // order. A type that is no union gives an empty spine and itself as base.
    std::vector<const SimpleType::Union*> spine;
    const SimpleType* x = &t;
    while (auto* u = x->get_if<SimpleType::Union>()) {
        spine.push_back(u);
        x = u->first.get();
    }
    base = x;
    return spine;
}

// Whether f holds for some non-union member of t, first members first.
template <class F>
bool any_member(const SimpleType& t, F f) {
    std::vector<const SimpleType*> stack{&t};
    while (!stack.empty()) {
        const SimpleType* x = stack.back();
        stack.pop_back();
        if (auto* u = x->get_if<SimpleType::Union>()) {
            stack.push_back(u->second.get());
            stack.push_back(u->first.get());
        } else if (f(*x)) {
            return true;
        }
    }
    return false;
}

// An and/or tree of questions about types, answered on an explicit stack so that types as deep
// as the data they describe need no recursion. `expand(q, parts)` answers q at once (True or
// False) or puts its sub-questions in `parts` (empty on entry) and says how they combine; they
// are answered in order and the answer stops at the first that decides it. A question with one
// part takes its parent's place, so a chain of lists costs no stack.
enum class Answer : uint8_t { False, True, All, Any };

template <class Question, class Expand>
bool answer(const Question& root, Expand expand) {
    using Parts = boost::container::small_vector<Question, 8>;
    // An undecided question: its parts, how they combine, and the index of the next part to ask.
    struct Frame {
        bool any;
        Parts parts;
        std::size_t next = 0;
    };
    // Inline room for the usual shallow questions: most are answered without an allocation.
    boost::container::small_vector<Frame, 4> stack;
    Parts parts;
    Question q = root;
    bool value = false;
    for (;;) {
        parts.clear();
        Answer a = expand(q, parts);
        // All or Any of a single part equals that part, so it replaces the question and no frame
        // is pushed.
        while ((a == Answer::All || a == Answer::Any) && parts.size() == 1) {
            q = parts.front();
            parts.clear();
            a = expand(q, parts);
        }
        if (a == Answer::All || a == Answer::Any) {
            if (parts.empty()) {
                // With no parts, All is true and Any is false. Hence two records without fields
                // conform to each other, and a record without fields is not empty.
                value = a == Answer::All;
            } else {
                stack.push_back(Frame{a == Answer::Any, std::move(parts)});
                // The parts were moved into the frame, so the scratch list is reset before it is
                // used again.
                parts = {};
                q = stack.back().parts[stack.back().next++];
                continue;
            }
        } else {
            value = a == Answer::True;
        }
        // Hand the value up until a frame has a question left that could change its answer.
        for (;;) {
            if (stack.empty())
                return value;
            Frame& f = stack.back();
            // A true part settles Any and a false one settles All. If the parts have run out
            // instead, none of the earlier ones settled it, so the last value is the frame's own
            // answer. Either way the value goes up unchanged: Any over (False, True, x) yields
            // true without asking x.
            if (value == f.any || f.next == f.parts.size()) {
                stack.pop_back();
                continue;
            }
            q = f.parts[f.next++];
            break;
        }
    }
}

// Whether some value of type x may also be of type y; `members` asks it of x's members first.
struct ConformQuestion {
    // Both pointers refer into the types passed to may_conform_to and own nothing, so those types
    // must outlive the evaluation.
    const SimpleType* x;
    const SimpleType* y;
    // How far the pair has been taken apart: at Whole either side may be a union, at Member x no
    // longer is one, and at Leaf neither is.
    enum class Step : uint8_t { Whole, Member, Leaf } step;
};

// Takes a pair from Whole through Member to Leaf, then goes back to Whole for nested types. For
// int | str against str, Whole yields the pairs (int, str) and (str, str); the first fails, the
// second succeeds, and Any makes the answer true.
template <class Parts>
Answer expand_conform(const ConformQuestion& q, Parts& parts) {
    using Step = ConformQuestion::Step;
    const SimpleType& x = *q.x;
    const SimpleType& y = *q.y;
    // Flattens nested unions into their non-union members, first to last, so that neither side
    // reaches Leaf as a union.
    const auto of_members = [&](const SimpleType& t, auto&& each) {
        boost::container::small_vector<const SimpleType*, 8> stack{&t};
        while (!stack.empty()) {
            const SimpleType* m = stack.back();
            stack.pop_back();
            if (auto* u = m->get_if<SimpleType::Union>()) {
                stack.push_back(u->second.get());
                stack.push_back(u->first.get());
            } else {
                each(*m);
            }
        }
    };
    switch (q.step) {
        case Step::Whole:
            if (x.is<SimpleType::Star>() || y.is<SimpleType::Star>())
                return Answer::True;
            // A union conforms when one member does; members are tried first to last.
            if (x.is<SimpleType::Union>()) {
                of_members(x, [&](const SimpleType& m) {
                    parts.push_back({&m, &y, Step::Member});
                });
                return Answer::Any;
            }
            // A single part takes this question's place in answer(), so the extra step costs no
            // frame.
            parts.push_back({&x, &y, Step::Member});
            return Answer::Any;
        case Step::Member:
            // x is not a union.
            if (x.is<SimpleType::Star>() || y.is<SimpleType::Star>() || x.is<SimpleType::Zero>())
                return Answer::True;
            if (y.is<SimpleType::Union>()) {
                of_members(y, [&](const SimpleType& m) { parts.push_back({&x, &m, Step::Leaf}); });
                return Answer::Any;
            }
            parts.push_back({&x, &y, Step::Leaf});
            return Answer::Any;
        case Step::Leaf:
            break;
    }
    // Neither x nor y is a union, and x is neither Star nor Zero.
    if (y.is<SimpleType::Star>())
        return Answer::True;
    if (auto* g = y.get_if<SimpleType::Group>()) {
        auto* h = x.get_if<SimpleType::Group>();
        if (h == nullptr)
            return Answer::False;
        // The inner types may be unions or Star again, so the pair starts over at Whole.
        parts.push_back({h->inner.get(), g->inner.get(), Step::Whole});
        return Answer::All;
    }
    if (auto* l = y.get_if<SimpleType::List>()) {
        auto* m = x.get_if<SimpleType::List>();
        if (m == nullptr)
            return Answer::False;
        parts.push_back({m->element.get(), l->element.get(), Step::Whole});
        return Answer::All;
    }
    auto* rx = x.get_if<SimpleType::Record>();
    auto* ry = y.get_if<SimpleType::Record>();
    if (rx != nullptr && ry != nullptr) {
        // Equal sizes plus every name of x found in y means the same set of names; the fields are
        // then compared by name.
        if (rx->fields.size() != ry->fields.size())
            return Answer::False;
        for (const auto& [name, field] : rx->fields) {
            auto it = ry->fields.find(name);
            // Parts gathered before this return do no harm, because answer() ignores them on False
            // and clears the list before the next expansion.
            if (it == ry->fields.end())
                return Answer::False;
            parts.push_back({&field, &it->second, Step::Whole});
        }
        return Answer::All;
    }
    // What remains are leaves or types of different kinds, which match only when equal. int does
    // not conform to float, for instance.
    return x == y ? Answer::True : Answer::False;
}

template <class Parts>
Answer expand_empty(const SimpleType* const& t, Parts& parts) {
    if (t->is<SimpleType::Zero>())
        return Answer::True;
    // A union is empty only if both sides are, so int | ⊥ is not empty.
    if (auto* u = t->get_if<SimpleType::Union>()) {
        parts.push_back(u->first.get());
        parts.push_back(u->second.get());
        return Answer::All;
    }
    // Emptiness passes through groups and lists: [⊥] counts as empty, just as ⊥ does.
    if (auto* g = t->get_if<SimpleType::Group>()) {
        parts.push_back(g->inner.get());
        return Answer::All;
    }
    if (auto* l = t->get_if<SimpleType::List>()) {
        parts.push_back(l->element.get());
        return Answer::All;
    }
    if (auto* r = t->get_if<SimpleType::Record>()) {
        // A single empty field makes the record empty, because no value could fill that field.
        for (const auto& [name, field] : r->fields)
            parts.push_back(&field);
        return Answer::Any;
    }
    return Answer::False;
}

}  // namespace

// Tears the tree down without deep recursion. Each node loses its nested subtrees to the stack
// before it is destroyed, so the destructor that runs for it finds leaves and null boxes at most.
SimpleType::~SimpleType() {
    if (!has_children(*this))
        return;
    std::vector<std::unique_ptr<SimpleType>> stack;
    take_children(*this, stack);
    while (!stack.empty()) {
        std::unique_ptr<SimpleType> node = std::move(stack.back());
        stack.pop_back();
        take_children(*node, stack);
    }
}

// Builds the union exactly as given: unlike union_, it keeps Zero members and equal members.
SimpleType SimpleType::make_union(SimpleType first, SimpleType second) {
    return Union{std::move(first), std::move(second)};
}
SimpleType SimpleType::group(SimpleType inner) {
    return Group{std::move(inner)};
}
SimpleType SimpleType::list(SimpleType element) {
    return List{std::move(element)};
}
SimpleType SimpleType::record(TypeMap fields) {
    return Record{std::move(fields)};
}

// Copies without recursion: long union chains and types nested as deep as the data they
// describe. Each job fills one destination whose children are placeholders until their jobs run.
SimpleType::SimpleType(const SimpleType& other) : v(Star{}) {
    // Destinations are raw pointers into the tree under construction. They stay valid because
    // children sit in boxes and a job only ever replaces its own placeholder.
    std::vector<std::pair<const SimpleType*, SimpleType*>> jobs{{&other, this}};
    while (!jobs.empty()) {
        auto [src, dst] = jobs.back();
        jobs.pop_back();
        if (auto* u = src->get_if<Union>()) {
            dst->v = Union{SimpleType(Star{}), SimpleType(Star{})};
            auto* d = dst->get_if<Union>();
            jobs.emplace_back(u->second.get(), d->second.get());
            jobs.emplace_back(u->first.get(), d->first.get());
        } else if (auto* g = src->get_if<Group>()) {
            dst->v = Group{SimpleType(Star{})};
            jobs.emplace_back(g->inner.get(), dst->get_if<Group>()->inner.get());
        } else if (auto* l = src->get_if<List>()) {
            dst->v = List{SimpleType(Star{})};
            jobs.emplace_back(l->element.get(), dst->get_if<List>()->element.get());
        } else if (auto* r = src->get_if<Record>()) {
            dst->v = Record{};
            TypeMap& out = dst->get_if<Record>()->fields;
            for (const auto& [name, field] : r->fields) {
                // The address of each field is queued while later fields are still being added, so
                // this relies on TypeMap keeping its entries in place as it grows.
                auto it = out.emplace_hint(out.end(), name, SimpleType(Star{}));
                jobs.emplace_back(&field, &it->second);
            }
        } else {
            // Only childless types get here, so the variant's own copy does not recurse.
            dst->v = src->v;
        }
    }
}
SimpleType::SimpleType(SimpleType&&) noexcept = default;
// The copy is complete before the old content goes away, so other may be a subtree of this type,
// and a copy that throws leaves this type unchanged.
SimpleType& SimpleType::operator=(const SimpleType& other) {
    if (this != &other)
        *this = SimpleType(other);
    return *this;
}
SimpleType& SimpleType::operator=(SimpleType&&) noexcept = default;

// Equality is structural, so member order and nesting count: int | str differs from str | int,
// although both describe the same values.
bool SimpleType::operator==(const SimpleType& other) const {
    std::vector<std::pair<const SimpleType*, const SimpleType*>> stack{{this, &other}};
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        if (a->tag() != b->tag())
            return false;
        if (auto* u = a->get_if<Union>()) {
            auto* w = b->get_if<Union>();
            stack.emplace_back(u->second.get(), w->second.get());
            stack.emplace_back(u->first.get(), w->first.get());
        } else if (auto* g = a->get_if<Group>()) {
            stack.emplace_back(g->inner.get(), b->get_if<Group>()->inner.get());
        } else if (auto* l = a->get_if<List>()) {
            stack.emplace_back(l->element.get(), b->get_if<List>()->element.get());
        } else if (auto* r = a->get_if<Record>()) {
            const TypeMap& x = r->fields;
            const TypeMap& y = b->get_if<Record>()->fields;
            // Equal sizes keep j in range while both maps are walked in step.
            if (x.size() != y.size())
                return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first)
                    return false;
                stack.emplace_back(&i->second, &j->second);
            }
        }
    }
    return true;
}

void SimpleType::fmt(std::string& out) const {
    // Pending pieces: a literal, or a subtree still to print. Iterative, so that long union
    // chains print without deep recursion.
    TextStack<SimpleType> stack(*this);
    while (const SimpleType* node = stack.next(out)) {
        const SimpleType& t = *node;
        // No parentheses are written, so unions that are nested differently but list the same
        // members in the same order print alike.
        if (auto* u = t.get_if<Union>()) {
            stack.push(u->second.get());
            stack.push(" | ");
            stack.push(u->first.get());
        } else if (auto* g = t.get_if<Group>()) {
            out += "group<";
            stack.push(">");
            stack.push(g->inner.get());
        } else if (auto* l = t.get_if<List>()) {
            out += "[";
            stack.push("]");
            stack.push(l->element.get());
        } else if (auto* r = t.get_if<Record>()) {
            out += "{";
            stack.push("}");
            for (auto it = r->fields.rbegin(); it != r->fields.rend(); ++it) {
                stack.push(&it->second);
                stack.push(" ");
                stack.push(it->first);
                if (std::next(it) != r->fields.rend())
                    stack.push(", ");
            }
        } else {
            out += leaf_text(t);
        }
    }
}

std::string SimpleType::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

std::string SimpleType::debug() const {
    std::string out;
    debug_into(*this, out);
    return out;
}

// Compares a and b only as wholes and does not look inside a union: uniting int | str with str
// gives int | str | str. unite_distinct is the variant that drops such repeats.
SimpleType SimpleType::union_(SimpleType a, SimpleType b) {
    if (a.is<Zero>())
        return b;
    if (b.is<Zero>())
        return a;
    if (a == b)
        return a;
    return Union{std::move(a), std::move(b)};
}

namespace {

// The non-union members of a union chain, first to last; the type itself when not a union.
template <class T>
void members_of(T& t, std::vector<T*>& out) {
    // The collected pointers refer into t, so they hold only as long as t is not changed.
    std::vector<T*> stack{&t};
    while (!stack.empty()) {
        T* x = stack.back();
        stack.pop_back();
        if (auto* u = x->template get_if<SimpleType::Union>()) {
            stack.push_back(u->second.get());
            stack.push_back(u->first.get());
        } else {
            out.push_back(x);
        }
    }
}

}  // namespace

// Appends to a those members of b that neither a nor the earlier part of b contains. With a = int
// | str and b = str | null | null, just one null is fresh and the result is int | str | null.
// Repeats already inside a are kept.
SimpleType SimpleType::unite_distinct(SimpleType a, SimpleType b) {
    if (b.is<Zero>())
        return a;
    // Two plain types need no member lists, which spares the usual case their allocations.
    if (!a.is<Union>() && !b.is<Union>()) {
        if (a.is<Zero>())
            return b;
        if (a == b)
            return a;
        return Union{std::move(a), std::move(b)};
    }
    std::vector<const SimpleType*> have;
    members_of(std::as_const(a), have);
    std::vector<SimpleType*> added;
    members_of(b, added);
    std::vector<SimpleType*> fresh;
    const auto among = [](const auto& list, const SimpleType* m) {
        return std::any_of(list.begin(), list.end(), [&](const SimpleType* x) { return *x == *m; });
    };
    for (SimpleType* m : added) {
        if (m->is<Zero>() || among(have, m) || among(fresh, m))
            continue;
        fresh.push_back(m);
    }
    // All comparisons are finished by now. The pointers in have must not be used after this move,
    // while those in fresh point into b, which stays alive until the return.
    SimpleType acc = std::move(a);
    for (SimpleType* m : fresh) {
        // When a is Zero and b is a union, the first fresh member replaces the Zero instead of
        // being joined to it. Later members extend the chain on its left side.
        acc = acc.is<Zero>() ? std::move(*m) : SimpleType(Union{std::move(acc), std::move(*m)});
    }
    return acc;
}

// Star leaves the other side as it is, unions distribute, and compound types of the same kind are
// met part by part. For int | str met with str | null, the int member gives Zero twice, which
// union_ drops, and the str member gives str, so the result is str.
SimpleType SimpleType::meet(const SimpleType& a, const SimpleType& b) {
    if (a.is<Star>())
        return b;
    if (b.is<Star>())
        return a;
    // A union distributes over its members; folded up the left spine, so that long chains
    // need no recursion per member.
    if (a.is<Union>()) {
        const SimpleType* base = nullptr;
        auto spine = left_spine(a, base);
        SimpleType acc = meet(*base, b);
        for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
            acc = union_(std::move(acc), meet(*(*it)->second, b));
        }
        return acc;
    }
    // a is no union here: if both sides were, a was split first, and each of its members arrives
    // here with the whole of b.
    if (b.is<Union>()) {
        const SimpleType* base = nullptr;
        auto spine = left_spine(b, base);
        SimpleType acc = meet(a, *base);
        for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
            acc = union_(std::move(acc), meet(a, *(*it)->second));
        }
        return acc;
    }
    if (auto* g = a.get_if<Group>()) {
        if (auto* h = b.get_if<Group>())
            return Group{meet(*g->inner, *h->inner)};
    }
    if (auto* l = a.get_if<List>()) {
        // The list is kept even if its element type turns out empty: [int] met with [str] is [⊥].
        // is_empty recognises that result, but a test for Zero does not, so union_ will not drop
        // it.
        if (auto* m = b.get_if<List>())
            return List{meet(*l->element, *m->element)};
    }
    if (auto* r = a.get_if<Record>()) {
        if (auto* s = b.get_if<Record>()) {
            // Sizes must be compared first, because record_keys_differ looks no further than the
            // shorter map. Different names give Zero outright, while clashing field types stay
            // inside the record.
            if (r->fields.size() != s->fields.size() || record_keys_differ(r->fields, s->fields)) {
                return Zero{};
            }
            TypeMap fields;
            for (auto i = r->fields.begin(), j = s->fields.begin(); i != r->fields.end();
                 ++i, ++j) {
                fields.emplace_hint(fields.end(), i->first, meet(i->second, j->second));
            }
            return Record{std::move(fields)};
        }
    }
    // Covers leaves and pairs of different kinds: only equal types have anything in common.
    if (a == b)
        return a;
    return Zero{};
}

// Compares names in step and stops at the end of the shorter map, so {a} and {a, b} do not differ
// here. Callers must check the sizes themselves.
bool record_keys_differ(const TypeMap& first, const TypeMap& second) {
    for (auto i = first.begin(), j = second.begin(); i != first.end() && j != second.end();
         ++i, ++j) {
        if (i->first.size() != j->first.size() || i->first != j->first)
            return true;
    }
    return false;
}

// Looks at every depth, so [int | null] counts, and so does Star, since it admits null.
bool SimpleType::contains_null() const {
    std::vector<const SimpleType*> stack{this};
    while (!stack.empty()) {
        const SimpleType* t = stack.back();
        stack.pop_back();
        if (t->is<Star>() || t->is<Null>())
            return true;
        if (auto* u = t->get_if<Union>()) {
            stack.push_back(u->second.get());
            stack.push_back(u->first.get());
        } else if (auto* g = t->get_if<Group>()) {
            stack.push_back(g->inner.get());
        } else if (auto* l = t->get_if<List>()) {
            stack.push_back(l->element.get());
        } else if (auto* r = t->get_if<Record>()) {
            for (const auto& [name, field] : r->fields)
                stack.push_back(&field);
        }
    }
    return false;
}

bool SimpleType::is_empty() const {
    // The question is just a pointer to a type, so pushing the parts copies no types.
    return answer(this,
                  [](const SimpleType* const& t, auto& parts) { return expand_empty(t, parts); });
}

// Asks whether some value could fit, not whether all do: int | str may conform to int. The order
// of arguments matters, since ⊥ conforms to int but int does not conform to ⊥.
bool SimpleType::may_conform_to(const SimpleType& x, const SimpleType& y) {
    return answer(ConformQuestion{&x, &y, ConformQuestion::Step::Whole},
                  [](const ConformQuestion& q, auto& parts) { return expand_conform(q, parts); });
}

std::vector<std::string> simple_type_record_entry_texts(const TypeMap& fields) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& [name, type] : fields) {
        std::string entry = name;
        entry += ' ';
        type.fmt(entry);
        out.push_back(std::move(entry));
    }
    return out;
}

namespace {

// The type of a value other than a non-empty list or a record.
SimpleType flat_type_of_value(const Value& value) {
    switch (value.kind()) {
        case ValueKind::Null:
            return SimpleType::Zero{};
        case ValueKind::Int:
            return SimpleType::Z{};
        case ValueKind::Float:
            return SimpleType::F{};
        case ValueKind::Str:
            return SimpleType::S{};
        case ValueKind::Bool:
            return SimpleType::B{};
        case ValueKind::List:
            // type_of_value sends only empty lists here. With no items to learn from, the element
            // type stays open as Star.
            return SimpleType::list(SimpleType::Star{});
        case ValueKind::Record:
            // A record needs a frame for its fields, which type_of_value sets up, so one arriving
            // here is an internal error.
            throw InternalFault("flat_type_of_value: a record");
        case ValueKind::Node:
        case ValueKind::Edge:
        case ValueKind::Path:
            return SimpleType::Star{};
        case ValueKind::Date:
            return SimpleType::Date{};
        case ValueKind::LocalDatetime:
            return SimpleType::LocalDatetime{};
    }
    return SimpleType::Star{};
}

// Types a value without recursion: a list or record under construction waits on a stack while
// its children are typed one at a time, deepest first. A list's element type folds its items'
// types left to right with `unite` from Zero; `null_type` is the type of a null.
SimpleType type_of_value(const Value& value, const SimpleType& null_type,
                         SimpleType (*unite)(SimpleType, SimpleType)) {
    // A list or record whose children are still being typed. Lists use next and acc, records use
    // fields and field.
    struct Frame {
        const Value* value = nullptr;
        std::size_t next = 0;                 // list: items typed so far
        SimpleType acc = SimpleType::Zero{};  // list: their union
        TypeMap fields;                       // record: fields typed so far
        ValueRecord::const_iterator field{};  // record: the next field
    };
    std::vector<Frame> stack;
    std::optional<SimpleType> done;
    const Value* pending = &value;
    // Each round types the pending value, hands a finished type to the frame on top, then lets
    // that frame request its next child or finish. For [1, "a"] under union_, acc goes from Zero
    // to int to int | str, and the finished type is [int | str].
    for (;;) {
        if (pending != nullptr) {
            const Value& v = *pending;
            pending = nullptr;
            if (auto* l = v.get_if<Value::List>(); l != nullptr && !l->items.empty()) {
                stack.emplace_back().value = &v;
            } else if (auto* r = v.get_if<Value::Record>()) {
                Frame& f = stack.emplace_back();
                f.value = &v;
                f.field = r->fields.begin();
            } else {
                // Nulls are settled here with the caller's null_type, which is the difference
                // between a null that vanishes from a list's type and one that shows in it.
                done = v.is_null() ? null_type : flat_type_of_value(v);
            }
        }
        if (done) {
            // A finished type with no frame waiting for it belongs to the root value.
            if (stack.empty())
                return std::move(*done);
            Frame& parent = stack.back();
            if (parent.value->is<Value::List>()) {
                parent.acc = unite(std::move(parent.acc), std::move(*done));
                ++parent.next;
            } else {
                parent.fields.emplace_hint(parent.fields.end(), parent.field->first,
                                           std::move(*done));
                ++parent.field;
            }
            done.reset();
        }
        // The stack cannot be empty here: either a frame was just pushed, or a finished type was
        // just handed to one.
        Frame& top = stack.back();
        if (auto* l = top.value->get_if<Value::List>()) {
            if (top.next < l->items.size()) {
                pending = &l->items[top.next];
                continue;
            }
            done = SimpleType::list(std::move(top.acc));
        } else {
            if (top.field != top.value->get<Value::Record>().fields.end()) {
                pending = &top.field->second;
                continue;
            }
            done = SimpleType::record(std::move(top.fields));
        }
        // The frame goes only after its result has been moved into done, because top refers into
        // the stack. The next round passes done to the frame below.
        stack.pop_back();
    }
}

}  // namespace

// Nulls add nothing to the type: [1, null] gives [int], and a lone null gives ⊥.
SimpleType simple_type_of_value(const Value& value) {
    // union_ from Zero gives the first item's type first, then folds in the rest in order.
    return type_of_value(value, SimpleType::Zero{}, SimpleType::union_);
}

// Keeps nulls visible and drops repeats: [1, "a", "a", null] gives [int | str | null], where
// simple_type_of_value would give [int | str | str].
SimpleType data_type_of_value(const Value& value) {
    return type_of_value(value, SimpleType::Null{}, SimpleType::unite_distinct);
}

// Without values the result is start itself. Null values leave it unchanged, and a repeat is
// dropped only when it equals the whole union so far: from Zero, the values 1, 1 give int, but 1,
// "a", 1 give int | str | int.
SimpleType union_of_value_types(std::span<const Value> values, SimpleType start) {
    SimpleType acc = std::move(start);
    for (const Value& v : values)
        acc = SimpleType::union_(std::move(acc), simple_type_of_value(v));
    return acc;
}

}  // namespace mirelo
