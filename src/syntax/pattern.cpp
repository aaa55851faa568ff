#include "syntax/pattern.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/overloaded.h"

namespace mirelo {

namespace {

constexpr uint64_t kMaxLength = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxLength - b ? kMaxLength : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kMaxLength / b ? kMaxLength : a * b;
}

void element_fmt(std::string& out, const std::optional<Descriptor>& desc, std::string_view open,
                 std::string_view close, std::string_view bare) {
    if (!desc) {
        out += bare;
        return;
    }
    out += open;
    desc->fmt(out);
    out += close;
}

}  // namespace

void Descriptor::fmt(std::string& out) const {
    if (var) {
        out += *var;
        out += ": ";
    }
    dtype.fmt(out);
}

std::string Descriptor::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

std::string_view path_mode_text(PathMode mode) {
    switch (mode) {
        case PathMode::Walk: return "WALK";
        case PathMode::Trail: return "TRAIL";
        case PathMode::Simple: return "SIMPLE";
        case PathMode::Acyclic: return "ACYCLIC";
    }
    return "WALK";
}

void PathPrefix::fmt(std::string& out) const {
    std::string m = mode == PathMode::Walk ? "" : fmt::format(" {}", path_mode_text(mode));
    std::visit(Overloaded{
                   [&](const SearchPrefix::All&) { out += path_mode_text(mode); },
                   [&](const SearchPrefix::Any& a) { out += fmt::format("ANY {}{}", a.count, m); },
                   [&](const SearchPrefix::ShortestPaths& s) {
                       out += fmt::format("SHORTEST {}{} PATHS", s.count, m);
                   },
                   [&](const SearchPrefix::ShortestGroups& s) {
                       out += fmt::format("SHORTEST {}{} GROUPS", s.count, m);
                   },
               },
               search.v);
}

std::string PathPrefix::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

PathPattern::PathPattern(const PathPattern&) = default;
PathPattern::PathPattern(PathPattern&&) noexcept = default;
PathPattern& PathPattern::operator=(const PathPattern&) = default;
PathPattern& PathPattern::operator=(PathPattern&&) noexcept = default;
PathPattern::~PathPattern() = default;

bool PathPattern::operator==(const PathPattern& other) const { return v == other.v; }

PathPattern PathPattern::concat(PathPattern left, PathPattern right) {
    return Concat{Box<PathPattern>(std::move(left)), Box<PathPattern>(std::move(right))};
}
PathPattern PathPattern::union_(PathPattern left, PathPattern right) {
    return Union{Box<PathPattern>(std::move(left)), Box<PathPattern>(std::move(right))};
}
PathPattern PathPattern::join(PathPattern left, PathPattern right) {
    return Join{Box<PathPattern>(std::move(left)), Box<PathPattern>(std::move(right))};
}
PathPattern PathPattern::filter(PathPattern pattern, Expr condition) {
    return Filter{Box<PathPattern>(std::move(pattern)), std::move(condition)};
}

const Descriptor* PathPattern::descriptor() const {
    return const_cast<PathPattern*>(this)->descriptor();
}

Descriptor* PathPattern::descriptor() {
    return std::visit(Overloaded{
                          [](Node& x) { return x.desc ? &*x.desc : nullptr; },
                          [](EdgeRight& x) { return x.desc ? &*x.desc : nullptr; },
                          [](EdgeLeft& x) { return x.desc ? &*x.desc : nullptr; },
                          [](EdgeUndirected& x) { return x.desc ? &*x.desc : nullptr; },
                          [](EdgeAnyDirection& x) { return x.desc ? &*x.desc : nullptr; },
                          [](auto&) -> Descriptor* { return nullptr; },
                      },
                      v);
}

void PathPattern::fmt(std::string& out) const {
    std::visit(Overloaded{
                   [&](const Node& x) { element_fmt(out, x.desc, "(", ")", "()"); },
                   [&](const EdgeRight& x) { element_fmt(out, x.desc, "-[", "]->", "-->"); },
                   [&](const EdgeLeft& x) { element_fmt(out, x.desc, "<-[", "]-", "<--"); },
                   [&](const EdgeUndirected& x) { element_fmt(out, x.desc, "~[", "]~", "~~"); },
                   [&](const EdgeAnyDirection& x) { element_fmt(out, x.desc, "-[", "]-", "--"); },
                   [&](const Concat& x) {
                       x.left->fmt(out);
                       out += ' ';
                       x.right->fmt(out);
                   },
                   [&](const Union& x) {
                       out += '(';
                       x.left->fmt(out);
                       out += " | ";
                       x.right->fmt(out);
                       out += ')';
                   },
                   [&](const Filter& x) {
                       x.pattern->fmt(out);
                       out += " WHERE ";
                       x.condition.fmt(out);
                   },
                   [&](const Repeat& x) {
                       out += '(';
                       x.pattern->fmt(out);
                       if (x.ub) {
                           out += fmt::format("){{{},{}}}", x.lb, *x.ub);
                       } else {
                           out += fmt::format("){{{},}}", x.lb);
                       }
                   },
                   [&](const Questioned& x) {
                       out += '(';
                       x.pattern->fmt(out);
                       out += ")?";
                   },
                   [&](const Join& x) {
                       x.left->fmt(out);
                       out += ", ";
                       x.right->fmt(out);
                   },
                   [&](const Selected& x) {
                       x.prefix.fmt(out);
                       out += ' ';
                       x.pattern->fmt(out);
                   },
                   [&](const Named& x) {
                       out += x.var;
                       out += " = ";
                       x.pattern->fmt(out);
                   },
               },
               v);
}

std::string PathPattern::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

bool PathPattern::contains_selected() const {
    return std::visit(Overloaded{
                          [](const Concat& x) { return x.left->contains_selected() || x.right->contains_selected(); },
                          [](const Union& x) { return x.left->contains_selected() || x.right->contains_selected(); },
                          [](const Join& x) { return x.left->contains_selected() || x.right->contains_selected(); },
                          [](const Filter& x) { return x.pattern->contains_selected(); },
                          [](const Repeat& x) { return x.pattern->contains_selected(); },
                          [](const Questioned& x) { return x.pattern->contains_selected(); },
                          [](const Selected&) { return true; },
                          [](const Named& x) { return x.pattern->contains_selected(); },
                          [](const auto&) { return false; },
                      },
                      v);
}

bool PathPattern::contains_filter() const {
    return std::visit(Overloaded{
                          [](const Concat& x) { return x.left->contains_filter() || x.right->contains_filter(); },
                          [](const Union& x) { return x.left->contains_filter() || x.right->contains_filter(); },
                          [](const Join& x) { return x.left->contains_filter() || x.right->contains_filter(); },
                          [](const Filter&) { return true; },
                          [](const Repeat& x) { return x.pattern->contains_filter(); },
                          [](const Questioned& x) { return x.pattern->contains_filter(); },
                          [](const Selected& x) { return x.pattern->contains_filter(); },
                          [](const Named& x) { return x.pattern->contains_filter(); },
                          [](const auto&) { return false; },
                      },
                      v);
}

bool PathPattern::contains_undirected() const {
    return std::visit(Overloaded{
                          [](const EdgeUndirected&) { return true; },
                          [](const Concat& x) { return x.left->contains_undirected() || x.right->contains_undirected(); },
                          [](const Union& x) { return x.left->contains_undirected() || x.right->contains_undirected(); },
                          [](const Join& x) { return x.left->contains_undirected() || x.right->contains_undirected(); },
                          [](const Filter& x) { return x.pattern->contains_undirected(); },
                          [](const Repeat& x) { return x.pattern->contains_undirected(); },
                          [](const Questioned& x) { return x.pattern->contains_undirected(); },
                          [](const Selected& x) { return x.pattern->contains_undirected(); },
                          [](const Named& x) { return x.pattern->contains_undirected(); },
                          [](const auto&) { return false; },
                      },
                      v);
}

uint64_t PathPattern::min_length() const {
    return std::visit(Overloaded{
                          [](const Node&) -> uint64_t { return 0; },
                          [](const EdgeRight&) -> uint64_t { return 1; },
                          [](const EdgeLeft&) -> uint64_t { return 1; },
                          [](const EdgeUndirected&) -> uint64_t { return 1; },
                          [](const EdgeAnyDirection&) -> uint64_t { return 1; },
                          [](const Concat& x) { return saturating_add(x.left->min_length(), x.right->min_length()); },
                          [](const Union& x) { return std::min(x.left->min_length(), x.right->min_length()); },
                          [](const Join& x) { return std::min(x.left->min_length(), x.right->min_length()); },
                          [](const Filter& x) { return x.pattern->min_length(); },
                          [](const Repeat& x) { return saturating_mul(x.lb, x.pattern->min_length()); },
                          [](const Questioned&) -> uint64_t { return 0; },
                          [](const Selected& x) { return x.pattern->min_length(); },
                          [](const Named& x) { return x.pattern->min_length(); },
                      },
                      v);
}

namespace {

void collect_element_variables(const PathPattern& p, std::set<std::string>& out, bool in_repeat,
                               bool only_groups) {
    if (const Descriptor* d = p.descriptor()) {
        if (d->var && (!only_groups || in_repeat)) out.insert(*d->var);
        return;
    }
    std::visit(Overloaded{
                   [&](const PathPattern::Concat& x) {
                       collect_element_variables(*x.left, out, in_repeat, only_groups);
                       collect_element_variables(*x.right, out, in_repeat, only_groups);
                   },
                   [&](const PathPattern::Union& x) {
                       collect_element_variables(*x.left, out, in_repeat, only_groups);
                       collect_element_variables(*x.right, out, in_repeat, only_groups);
                   },
                   [&](const PathPattern::Join& x) {
                       collect_element_variables(*x.left, out, in_repeat, only_groups);
                       collect_element_variables(*x.right, out, in_repeat, only_groups);
                   },
                   [&](const PathPattern::Filter& x) {
                       collect_element_variables(*x.pattern, out, in_repeat, only_groups);
                   },
                   [&](const PathPattern::Repeat& x) {
                       collect_element_variables(*x.pattern, out, true, only_groups);
                   },
                   [&](const PathPattern::Questioned& x) {
                       collect_element_variables(*x.pattern, out, in_repeat, only_groups);
                   },
                   [&](const PathPattern::Selected& x) {
                       collect_element_variables(*x.pattern, out, in_repeat, only_groups);
                   },
                   [&](const PathPattern::Named& x) {
                       collect_element_variables(*x.pattern, out, in_repeat, only_groups);
                   },
                   [&](const auto&) {},
               },
               p.v);
}

}  // namespace

std::set<std::string> PathPattern::element_variables() const {
    std::set<std::string> out;
    collect_element_variables(*this, out, false, false);
    return out;
}

std::set<std::string> PathPattern::group_variables() const {
    std::set<std::string> out;
    collect_element_variables(*this, out, false, true);
    return out;
}

}  // namespace mirelo
