// Label types: one value for a pattern's label expression and for the label set of an element
// or element type. Plain trees copied whole; operations are pure and apply no algebraic law
// beyond what each states. Light on purpose: the model layer includes it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/box.h"
#include "model/type_debug.h"

namespace mirelo {

struct LabelType {
    struct Label {
        std::string name;
    };
    struct Star {};
    struct Top {};
    struct Empty {};
    struct And {
        Box<LabelType> left;
        Box<LabelType> right;
    };
    struct Or {
        Box<LabelType> left;
        Box<LabelType> right;
    };
    struct Neg {
        Box<LabelType> operand;
    };
    // Alternatives in tag order.
    using Variant = std::variant<Label, Star, Top, Empty, And, Or, Neg>;

    Variant v;

    // The default is Star: any label set.
    LabelType() : v(Star{}) {}
    template <class A>
    requires is_variant_alternative<std::remove_cvref_t<A>, Variant>::value LabelType(A&& alt)
        : v(std::forward<A>(alt)) {}
    // Copies and moves are out of line: inlined variant moves draw false maybe-uninitialized
    // warnings from g++ 12 at -O2.
    LabelType(const LabelType&);
    LabelType(LabelType&&) noexcept;
    LabelType& operator=(const LabelType&);
    LabelType& operator=(LabelType&&) noexcept;
    // Tears long And chains (an element may carry thousands of labels) down without recursion.
    ~LabelType();

    static LabelType label(std::string name) { return Label{std::move(name)}; }
    static LabelType make_and(LabelType left, LabelType right);
    static LabelType make_or(LabelType left, LabelType right);
    static LabelType make_neg(LabelType operand);

    std::size_t tag() const { return v.index(); }
    template <class A>
    bool is() const {
        return std::holds_alternative<A>(v);
    }
    template <class A>
    const A* get_if() const {
        return std::get_if<A>(&v);
    }
    template <class A>
    A* get_if() {
        return std::get_if<A>(&v);
    }

    // Structural equality: same tree, operands in order, names byte-equal.
    bool operator==(const LabelType& other) const;
    bool eq(const LabelType& other) const { return *this == other; }
    LabelType clone() const { return *this; }

    // Text form: name, "*", "⊤", "ε", "({} & {})", "({} | {})", "!({})".
    void fmt(std::string& out) const;
    std::string fmt() const;
    // Developer dump of the tree; nothing depends on its layout.
    std::string debug() const;

    // Whether the element label type x satisfies the label expression y.
    static bool satisfies(const LabelType& x, const LabelType& y);
    // Conjunction of p and q: Top is neutral, repeated conjuncts are dropped.
    static LabelType meet(const LabelType& p, const LabelType& q);
    // Appends the operands of the top-level And chain (flattened), or the type itself.
    void conjuncts(std::vector<const LabelType*>& out) const;

    // The label set of an element: a right-nested And chain of Labels in the order given.
    // requires: names is not empty (an element without labels is Star); an empty list is an
    // internal fault.
    static LabelType from_labels(std::span<const std::string> names);
    static LabelType from_labels(std::span<const std::string_view> names);
    static LabelType from_labels(std::initializer_list<std::string_view> names);

    // Names of a pure conjunction of Labels; other forms contribute nothing.
    std::vector<std::string_view> conjunct_label_refs() const;
    std::vector<std::string> conjunct_labels() const;
    // Names of a pure disjunction of Labels, or nothing when any part is not a Label or Or.
    std::optional<std::vector<std::string_view>> disjunct_label_refs() const;
};

}  // namespace mirelo

template <>
struct fmt::formatter<mirelo::LabelType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mirelo::LabelType& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.fmt(), ctx);
    }
};
