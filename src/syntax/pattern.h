// Path patterns: the tree of MATCH clauses, subquery bodies and INSERT statements, the element
// descriptor and the path prefix, their text forms and the read-only tree queries the later
// passes and the engine ask. Every sub-pattern is owned by its parent; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "syntax/expr.h"
#include "typing/variable_type.h"

namespace mirelo {

// A constant property predicate that filter push-down attaches to a descriptor.
struct ValuePred {
    std::string prop;
    BinOp op;
    Value value;
    bool operator==(const ValuePred&) const = default;
};

// The inside of a node or edge pattern.
struct Descriptor {
    std::optional<std::string> var;
    DescriptorType dtype;                  // label Star and empty open properties by default
    std::vector<ExprField> value_filters;  // «{k: expr}» entries, moved out by elaboration
    std::vector<ValuePred> value_preds;    // empty when parsed

    bool operator==(const Descriptor&) const = default;
    Descriptor clone() const { return *this; }
    // "a: *", "a: Person {name:str,*}", or the type text alone without a variable.
    void fmt(std::string& out) const;
    std::string fmt() const;
};

enum class PathMode : uint8_t { Walk, Trail, Simple, Acyclic };
// "WALK", "TRAIL", "SIMPLE", "ACYCLIC".
std::string_view path_mode_text(PathMode mode);

struct SearchPrefix {
    struct All {
        bool operator==(const All&) const = default;
    };
    struct Any {
        uint64_t count;
        bool operator==(const Any&) const = default;
    };
    struct ShortestPaths {
        uint64_t count;
        bool operator==(const ShortestPaths&) const = default;
    };
    struct ShortestGroups {
        uint64_t count;
        bool operator==(const ShortestGroups&) const = default;
    };
    using Variant = std::variant<All, Any, ShortestPaths, ShortestGroups>;
    Variant v;
    bool operator==(const SearchPrefix&) const = default;
};

struct PathPrefix {
    PathMode mode = PathMode::Walk;
    SearchPrefix search{SearchPrefix::All{}};
    bool operator==(const PathPrefix&) const = default;
    // "TRAIL", "ANY 2 TRAIL", "SHORTEST 1 PATHS", "SHORTEST 3 ACYCLIC GROUPS".
    void fmt(std::string& out) const;
    std::string fmt() const;
};

struct PathPattern {
    struct Node {
        std::optional<Descriptor> desc;
        bool operator==(const Node&) const = default;
    };
    struct EdgeRight {
        std::optional<Descriptor> desc;
        bool operator==(const EdgeRight&) const = default;
    };
    struct EdgeLeft {
        std::optional<Descriptor> desc;
        bool operator==(const EdgeLeft&) const = default;
    };
    struct EdgeUndirected {
        std::optional<Descriptor> desc;
        bool operator==(const EdgeUndirected&) const = default;
    };
    struct EdgeAnyDirection {
        std::optional<Descriptor> desc;
        bool operator==(const EdgeAnyDirection&) const = default;
    };
    struct Concat {
        Box<PathPattern> left;
        Box<PathPattern> right;
        bool operator==(const Concat&) const = default;
    };
    struct Union {
        Box<PathPattern> left;
        Box<PathPattern> right;
        bool operator==(const Union&) const = default;
    };
    struct Filter {
        Box<PathPattern> pattern;
        Expr condition;
        bool operator==(const Filter&) const = default;
    };
    struct Repeat {
        Box<PathPattern> pattern;
        uint64_t lb = 0;
        std::optional<uint64_t> ub;  // absent: unbounded
        bool operator==(const Repeat&) const = default;
    };
    struct Questioned {
        Box<PathPattern> pattern;
        bool operator==(const Questioned&) const = default;
    };
    struct Join {
        Box<PathPattern> left;
        Box<PathPattern> right;
        bool operator==(const Join&) const = default;
    };
    struct Selected {
        PathPrefix prefix;
        Box<PathPattern> pattern;
        bool operator==(const Selected&) const = default;
    };
    struct Named {
        std::string var;
        Box<PathPattern> pattern;
        bool operator==(const Named&) const = default;
    };
    // Alternatives in variant order; the engine has one operator per alternative.
    using Variant = std::variant<Node, EdgeRight, EdgeLeft, EdgeUndirected, EdgeAnyDirection,
                                 Concat, Union, Filter, Repeat, Questioned, Join, Selected, Named>;

    Variant v;

    template <class A>
    requires is_variant_alternative<std::remove_cvref_t<A>, Variant>::value PathPattern(A&& alt)
        : v(std::forward<A>(alt)) {}
    PathPattern(const PathPattern&);
    PathPattern(PathPattern&&) noexcept;
    PathPattern& operator=(const PathPattern&);
    PathPattern& operator=(PathPattern&&) noexcept;
    ~PathPattern();

    static PathPattern concat(PathPattern left, PathPattern right);
    static PathPattern union_(PathPattern left, PathPattern right);
    static PathPattern join(PathPattern left, PathPattern right);
    static PathPattern filter(PathPattern pattern, Expr condition);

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
    // The descriptor of a node or edge pattern, or null for other variants or an absent one.
    const Descriptor* descriptor() const;
    Descriptor* descriptor();

    bool operator==(const PathPattern& other) const;
    bool eq(const PathPattern& other) const { return *this == other; }
    PathPattern clone() const { return *this; }

    // "(a: *) -[*]-> (b: *)", "((a: *) | (b: *))", "((a: *)){2,}"; see the header of each form.
    void fmt(std::string& out) const;
    std::string fmt() const;
    std::string debug() const;

    // Tree queries; the condition of a Filter is never searched.
    bool contains_selected() const;
    bool contains_filter() const;
    bool contains_undirected() const;
    // The fewest edges a match can have; saturates at the top of the range.
    uint64_t min_length() const;
    // Variables declared by node and edge patterns (not path variables).
    std::set<std::string> element_variables() const;
    // Element variables declared inside a repetition.
    std::set<std::string> group_variables() const;
};

}  // namespace mirelo

template <>
struct fmt::formatter<mirelo::PathPattern> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mirelo::PathPattern& p, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(p.fmt(), ctx);
    }
};
