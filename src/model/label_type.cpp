#include "model/label_type.h"

#include <memory>
#include <unordered_set>

#include <boost/container/small_vector.hpp>

#include "base/result.h"
#include "base/text_stack.h"

namespace mirelo {

namespace {

// Moves the operand boxes of t onto the stack, leaving t without children.
void take_operands(LabelType& t, std::vector<std::unique_ptr<LabelType>>& stack) {
    auto take = [&](Box<LabelType>& b) {
        if (b)
            stack.push_back(b.release());
    };
    if (auto* a = t.get_if<LabelType::And>()) {
        take(a->left);
        take(a->right);
    } else if (auto* o = t.get_if<LabelType::Or>()) {
        take(o->left);
        take(o->right);
    } else if (auto* n = t.get_if<LabelType::Neg>()) {
        take(n->operand);
    }
}

bool has_operands(const LabelType& t) {
    return t.is<LabelType::And>() || t.is<LabelType::Or>() || t.is<LabelType::Neg>();
}

// Rule for a single label (or Empty) on the pattern side, walking the element's chain.
bool has_label(const LabelType* x, const LabelType& y) {
    for (;;) {
        if (x->is<LabelType::Star>())
            return true;
        const LabelType* l = nullptr;
        const LabelType* r = nullptr;
        if (auto* a = x->get_if<LabelType::And>()) {
            l = a->left.get();
            r = a->right.get();
        } else if (auto* o = x->get_if<LabelType::Or>()) {
            l = o->left.get();
            r = o->right.get();
        }
        if (l != nullptr) {
            if (has_label(l, y))
                return true;
            x = r;
            continue;
        }
        auto* xl = x->get_if<LabelType::Label>();
        auto* yl = y.get_if<LabelType::Label>();
        if (xl != nullptr && yl != nullptr)
            return xl->name == yl->name;
        return x->is<LabelType::Empty>();
    }
}

template <class Names>
LabelType chain_from(const Names& names) {
    if (names.size() == 0)
        throw InternalFault("label list must be non-empty");
    // Built from the back so that long label lists need no recursion.
    auto it = std::end(names);
    --it;
    LabelType result = LabelType::label(std::string(*it));
    while (it != std::begin(names)) {
        --it;
        result = LabelType::And{LabelType::label(std::string(*it)), std::move(result)};
    }
    return result;
}

// Iterative, like fmt: a stack of pending pieces, each a literal or a subtree still to print.
void debug_into(const LabelType& root, std::string& out) {
    TextStack<LabelType> stack(root);
    while (const LabelType* node = stack.next(out)) {
        const LabelType& t = *node;
        if (auto* l = t.get_if<LabelType::Label>()) {
            out += "Label(" + type_debug_quote(l->name) + ")";
        } else if (t.is<LabelType::Star>()) {
            out += "Star";
        } else if (t.is<LabelType::Top>()) {
            out += "Top";
        } else if (t.is<LabelType::Empty>()) {
            out += "Empty";
        } else if (auto* n = t.get_if<LabelType::Neg>()) {
            out += "Neg(";
            stack.push(")");
            stack.push(n->operand.get());
        } else {
            const auto* a = t.get_if<LabelType::And>();
            const auto* o = t.get_if<LabelType::Or>();
            out += a != nullptr ? "And(" : "Or(";
            stack.push(")");
            stack.push(a != nullptr ? a->right.get() : o->right.get());
            stack.push(", ");
            stack.push(a != nullptr ? a->left.get() : o->left.get());
        }
    }
}

// The names of x when it is a chain of And over Labels only (an element's label set).
bool pure_label_names(const LabelType& x, std::unordered_set<std::string_view>& out) {
    const LabelType* t = &x;
    for (;;) {
        if (auto* a = t->get_if<LabelType::And>()) {
            auto* l = a->left->get_if<LabelType::Label>();
            if (l == nullptr)
                return false;
            out.insert(l->name);
            t = a->right.get();
        } else if (auto* l = t->get_if<LabelType::Label>()) {
            out.insert(l->name);
            return true;
        } else {
            return false;
        }
    }
}

// Tests of single labels against one element label type x. A long label set is put in a hash
// set once, so an expression of n labels against a set of m costs n + m, not n * m.
class LabelLookup {
  public:
    explicit LabelLookup(const LabelType& x) : x_(x) {}

    bool has(const LabelType& y) {
        if (!indexed_) {
            indexed_ = true;
            size_t chain = 0;
            for (const LabelType* t = &x_; t->is<LabelType::And>();
                 t = t->get_if<LabelType::And>()->right.get()) {
                ++chain;
            }
            if (chain >= kIndexFrom && !pure_label_names(x_, names_))
                names_.clear();
            use_names_ = !names_.empty();
        }
        if (!use_names_)
            return has_label(&x_, y);
        // A pure label set holds no Star or Empty, so only a Label can be found in it.
        auto* l = y.get_if<LabelType::Label>();
        return l != nullptr && names_.contains(l->name);
    }

  private:
    static constexpr size_t kIndexFrom = 16;
    const LabelType& x_;
    bool indexed_ = false;
    bool use_names_ = false;
    std::unordered_set<std::string_view> names_;
};

}  // namespace

LabelType::~LabelType() {
    if (!has_operands(*this))
        return;
    std::vector<std::unique_ptr<LabelType>> stack;
    take_operands(*this, stack);
    while (!stack.empty()) {
        std::unique_ptr<LabelType> node = std::move(stack.back());
        stack.pop_back();
        take_operands(*node, stack);
    }
}

LabelType LabelType::make_and(LabelType left, LabelType right) {
    return And{std::move(left), std::move(right)};
}
LabelType LabelType::make_or(LabelType left, LabelType right) {
    return Or{std::move(left), std::move(right)};
}
LabelType LabelType::make_neg(LabelType operand) {
    return Neg{std::move(operand)};
}

// Copies along the right operand of And and Or iteratively: label sets are long
// right-nested chains.
LabelType::LabelType(const LabelType& other) : v(Star{}) {
    LabelType* dst = this;
    const LabelType* src = &other;
    for (;;) {
        if (auto* a = src->get_if<And>()) {
            dst->v = And{*a->left, LabelType(Star{})};
            dst = dst->get_if<And>()->right.get();
            src = a->right.get();
        } else if (auto* o = src->get_if<Or>()) {
            dst->v = Or{*o->left, LabelType(Star{})};
            dst = dst->get_if<Or>()->right.get();
            src = o->right.get();
        } else {
            dst->v = src->v;
            return;
        }
    }
}
LabelType::LabelType(LabelType&&) noexcept = default;
LabelType& LabelType::operator=(const LabelType& other) {
    if (this != &other)
        *this = LabelType(other);
    return *this;
}
LabelType& LabelType::operator=(LabelType&&) noexcept = default;

bool LabelType::operator==(const LabelType& other) const {
    const LabelType* a = this;
    const LabelType* b = &other;
    // Loops down the right operand, so right-nested chains need no recursion.
    for (;;) {
        if (a->tag() != b->tag())
            return false;
        if (auto* la = a->get_if<Label>())
            return la->name == b->get_if<Label>()->name;
        if (auto* na = a->get_if<Neg>()) {
            a = na->operand.get();
            b = b->get_if<Neg>()->operand.get();
            continue;
        }
        const LabelType *al = nullptr, *ar = nullptr, *bl = nullptr, *br = nullptr;
        if (auto* x = a->get_if<And>()) {
            auto* y = b->get_if<And>();
            al = x->left.get(), ar = x->right.get(), bl = y->left.get(), br = y->right.get();
        } else if (auto* x = a->get_if<Or>()) {
            auto* y = b->get_if<Or>();
            al = x->left.get(), ar = x->right.get(), bl = y->left.get(), br = y->right.get();
        } else {
            return true;  // Star, Top, Empty
        }
        if (!(*al == *bl))
            return false;
        a = ar;
        b = br;
    }
}

void LabelType::fmt(std::string& out) const {
    // An explicit stack of pending pieces: either a literal or a subtree still to print.
    TextStack<LabelType> stack(*this);
    while (const LabelType* node = stack.next(out)) {
        const LabelType& t = *node;
        if (auto* l = t.get_if<Label>()) {
            out += l->name;
        } else if (t.is<Star>()) {
            out += "*";
        } else if (t.is<Top>()) {
            out += "⊤";
        } else if (t.is<Empty>()) {
            out += "ε";
        } else if (auto* n = t.get_if<Neg>()) {
            stack.push(")");
            stack.push(n->operand.get());
            out += "!(";
        } else {
            const LabelType* l = nullptr;
            const LabelType* r = nullptr;
            std::string_view op;
            if (auto* a = t.get_if<And>()) {
                l = a->left.get(), r = a->right.get(), op = " & ";
            } else {
                auto* o = t.get_if<Or>();
                l = o->left.get(), r = o->right.get(), op = " | ";
            }
            stack.push(")");
            stack.push(r);
            stack.push(op);
            stack.push(l);
            out += "(";
        }
    }
}

std::string LabelType::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

std::string LabelType::debug() const {
    std::string out;
    debug_into(*this, out);
    return out;
}

bool LabelType::satisfies(const LabelType& x, const LabelType& y) {
    if (x.is<Star>())
        return true;
    // The expression y is evaluated on an explicit stack (it may be a chain of thousands of
    // labels), with the same short cuts as the rules: And stops at the first false operand, Or at
    // the first true one. The right operand of And and Or takes its parent's place, so a
    // right-nested chain needs no stack at all.
    struct Step {
        const LabelType* expr;
        bool operand_done;
    };
    LabelLookup lookup(x);
    boost::container::small_vector<Step, 16> stack{{&y, false}};
    bool value = false;
    while (!stack.empty()) {
        Step& step = stack.back();
        const LabelType& t = *step.expr;
        const LabelType* left = nullptr;
        const LabelType* right = nullptr;
        if (auto* a = t.get_if<And>()) {
            left = a->left.get(), right = a->right.get();
        } else if (auto* o = t.get_if<Or>()) {
            left = o->left.get(), right = o->right.get();
        }
        if (!step.operand_done) {
            if (t.is<Star>() || t.is<Top>()) {
                value = true;
            } else if (auto* n = t.get_if<Neg>()) {
                step.operand_done = true;
                stack.push_back({n->operand.get(), false});
                continue;
            } else if (left != nullptr) {
                step.operand_done = true;
                stack.push_back({left, false});
                continue;
            } else {
                value = lookup.has(t);
            }
            stack.pop_back();
            continue;
        }
        if (t.is<Neg>()) {
            value = !value;
            stack.pop_back();
        } else if (value == t.is<Or>()) {
            stack.pop_back();  // decided by the left operand
        } else {
            step = {right, false};
        }
    }
    return value;
}

void LabelType::conjuncts(std::vector<const LabelType*>& out) const {
    const LabelType* t = this;
    while (auto* a = t->get_if<And>()) {
        a->left->conjuncts(out);
        t = a->right.get();
    }
    out.push_back(t);
}

LabelType LabelType::meet(const LabelType& p, const LabelType& q) {
    if (p.is<Top>())
        return q;
    if (q.is<Top>())
        return p;
    std::vector<const LabelType*> all;
    p.conjuncts(all);
    q.conjuncts(all);
    // Label conjuncts are told apart by name through a set: label sets may hold thousands of
    // names. The few other conjuncts are compared structurally.
    std::vector<const LabelType*> kept;
    std::unordered_set<std::string_view> names;
    std::vector<const LabelType*> others;
    for (const LabelType* c : all) {
        if (auto* l = c->get_if<Label>()) {
            if (names.insert(l->name).second)
                kept.push_back(c);
            continue;
        }
        bool seen = false;
        for (const LabelType* k : others) {
            if (*k == *c) {
                seen = true;
                break;
            }
        }
        if (!seen) {
            others.push_back(c);
            kept.push_back(c);
        }
    }
    if (kept.empty())
        throw InternalFault("meet operands contribute a conjunct");
    LabelType result = *kept.back();
    for (std::size_t i = kept.size() - 1; i-- > 0;)
        result = And{*kept[i], std::move(result)};
    return result;
}

LabelType LabelType::from_labels(std::span<const std::string> names) {
    return chain_from(names);
}
LabelType LabelType::from_labels(std::span<const std::string_view> names) {
    return chain_from(names);
}
LabelType LabelType::from_labels(std::initializer_list<std::string_view> names) {
    return chain_from(names);
}

std::vector<std::string_view> LabelType::conjunct_label_refs() const {
    std::vector<std::string_view> out;
    // Walks the And chain; an operand that is neither Label nor And adds nothing.
    std::vector<const LabelType*> stack{this};
    while (!stack.empty()) {
        const LabelType* t = stack.back();
        stack.pop_back();
        if (auto* l = t->get_if<Label>()) {
            out.push_back(l->name);
        } else if (auto* a = t->get_if<And>()) {
            stack.push_back(a->right.get());
            stack.push_back(a->left.get());
        }
    }
    return out;
}

std::vector<std::string> LabelType::conjunct_labels() const {
    std::vector<std::string> out;
    for (std::string_view s : conjunct_label_refs())
        out.emplace_back(s);
    return out;
}

std::optional<std::vector<std::string_view>> LabelType::disjunct_label_refs() const {
    std::vector<std::string_view> out;
    std::vector<const LabelType*> stack{this};
    while (!stack.empty()) {
        const LabelType* t = stack.back();
        stack.pop_back();
        if (auto* l = t->get_if<Label>()) {
            out.push_back(l->name);
        } else if (auto* o = t->get_if<Or>()) {
            stack.push_back(o->right.get());
            stack.push_back(o->left.get());
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace mirelo
