/*
 * Flattens an INSERT path pattern into its elements in written order and reduces a label
 * expression to one an element can be created with. The pattern check runs the tree walk into its
 * own list, then tests the ends of that list; labels are checked separately. Failures come back as
 * message strings.
 */
#include "runtime/insert_rules.h"

namespace mirelo {

Status<std::string> check_insert_construct(const PathPattern& pattern,
                                           std::vector<InsertElement>& out) {
    std::vector<const PathPattern*> stack{&pattern};
    while (!stack.empty()) {
        const PathPattern* p = stack.back();
        stack.pop_back();
        if (const auto* n = p->get_if<PathPattern::Node>()) {
            out.push_back(InsertElement{false, InsertDirection::Right, n->desc});
        } else if (const auto* r = p->get_if<PathPattern::EdgeRight>()) {
            out.push_back(InsertElement{true, InsertDirection::Right, r->desc});
        } else if (const auto* l = p->get_if<PathPattern::EdgeLeft>()) {
            // Elements keep their written order, so for (a)<-[e]-(b) the list is a, e, b and only
            // this tag records that the edge points back.
            out.push_back(InsertElement{true, InsertDirection::Left, l->desc});
        } else if (const auto* u = p->get_if<PathPattern::EdgeUndirected>()) {
            out.push_back(InsertElement{true, InsertDirection::Undirected, u->desc});
        } else if (const auto* c = p->get_if<PathPattern::Concat>()) {
            // The stack pops last in, first out: pushing the right side first makes the left side
            // come out first, which keeps `out` in path order.
            stack.push_back(&*c->right);
            stack.push_back(&*c->left);
        } else {
            // Elements appended before the failure stay in `out`.
            return Err{"INSERT path pattern contains an unsupported construct: " + p->debug()};
        }
    }
    return {};
}

Result<std::vector<InsertElement>, std::string> check_insert_pattern(const PathPattern& pattern) {
    std::vector<InsertElement> elements;
    MIRELO_TRY_STATUS(check_insert_construct(pattern, elements));
    // Must precede the end checks, since front() and back() are undefined on an empty vector.
    if (elements.empty())
        return Err{std::string("empty INSERT path pattern")};
    if (elements.front().is_edge || elements.back().is_edge)
        return Err{std::string("INSERT path pattern must start and end with a node")};
    return elements;
}

Result<LabelType, std::string> check_insert_labels(const LabelType& labels) {
    if (labels.is<LabelType::Label>() || labels.is<LabelType::And>())
        return labels;
    // Both kinds collapse to Star, so callers see a single form for no labels.
    if (labels.is<LabelType::Star>() || labels.is<LabelType::Top>())
        return LabelType{LabelType::Star{}};
    if (labels.is<LabelType::Empty>())
        return Err{std::string("INSERT: empty label set rejected")};
    if (labels.is<LabelType::Or>())
        return Err{std::string(
            "INSERT: label union (A | B) is not allowed in element creation; pick one label")};
    // Any kind not matched above ends here.
    return Err{std::string("INSERT: negated labels (!:L) are not allowed in element creation")};
}

}  // namespace mirelo
