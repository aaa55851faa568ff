/*
 * Compares, converts and hashes a binding according to which alternative its `data` variant holds.
 * Groups and paths contain further bindings, so all three operations recurse through their items
 * in order. Inequality and hashing read the same inputs, the variant index plus ids or items, so
 * bindings that compare equal also hash equally; a change to one must be mirrored in the other.
 */
#include "model/element_binding.h"

#include "base/siphash.h"
#include "model/value.h"

namespace mirelo {

namespace {

bool lists_differ(const std::vector<ElementBinding>& a, const std::vector<ElementBinding>& b) {
    // Equal sizes also keep `b[i]` in range below.
    if (a.size() != b.size())
        return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].ne(b[i]))
            return true;
    }
    return false;
}

std::vector<Value> member_values(const std::vector<ElementBinding>& items) {
    std::vector<Value> out;
    out.reserve(items.size());
    for (const ElementBinding& b : items)
        out.push_back(b.to_value());
    return out;
}

}  // namespace

bool ElementBinding::ne(const ElementBinding& other) const {
    // Node 7 and edge 7 already differ here; past this check, `std::get` on `other` matches the
    // alternative it holds.
    if (data.index() != other.data.index())
        return true;
    switch (data.index()) {
        case 0:
            return std::get<Node>(data).id != std::get<Node>(other.data).id;
        case 1:
            return std::get<Edge>(data).id != std::get<Edge>(other.data).id;
        case 2:
            return std::get<UndirectedEdge>(data).id != std::get<UndirectedEdge>(other.data).id;
        // No payload is compared, so two bindings of this alternative are equal.
        case 3:
            return false;
        case 4:
            return lists_differ(std::get<Group>(data).items, std::get<Group>(other.data).items);
        default:
            return lists_differ(std::get<Path>(data).items, std::get<Path>(other.data).items);
    }
}

Value ElementBinding::to_value() const {
    switch (data.index()) {
        case 0:
            return Value::Node{std::get<Node>(data).id};
        case 1:
            return Value::Edge{std::get<Edge>(data).id};
        case 2:
            // Direction is lost: edge 5 and undirected edge 5 differ under `ne`, yet both become
            // `Value::Edge{5}`.
            return Value::Edge{std::get<UndirectedEdge>(data).id};
        case 3:
            return Value{};
        case 4:
            return Value::List{member_values(std::get<Group>(data).items)};
        default:
            return Value::Path{member_values(std::get<Path>(data).items)};
    }
}

void ElementBinding::hash(SipHasher13& h) const {
    h.write_u8(static_cast<uint8_t>(data.index()));
    switch (data.index()) {
        case 0:
            h.write_u32(std::get<Node>(data).id);
            return;
        case 1:
            h.write_u32(std::get<Edge>(data).id);
            return;
        case 2:
            h.write_u32(std::get<UndirectedEdge>(data).id);
            return;
        case 3:
            return;
        default: {
            const auto& items =
                data.index() == 4 ? std::get<Group>(data).items : std::get<Path>(data).items;
            // The count delimits nested lists: groups [[a], b] and [[a, b]] write 2, 1 and 1, 2 as
            // their sizes.
            h.write_u64(items.size());
            for (const ElementBinding& b : items)
                b.hash(h);
        }
    }
}

}  // namespace mirelo
