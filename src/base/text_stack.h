// Writing the text of a tree of any depth without recursion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirelo {

// The pieces of a text still to write, last pushed first: a literal, or a subtree that the
// caller prints when `next` hands it back. A node pushes what follows its own text in reverse:
// its closing literal first, then its last child, and so on.
template <class Node>
class TextStack {
  public:
    explicit TextStack(const Node& root) { items_.push_back({&root, {}}); }

    void push(const Node* node) { items_.push_back({node, {}}); }
    void push(std::string_view text) { items_.push_back({nullptr, text}); }

    // Appends the literals on top to `out` and gives the next subtree; null once all is written.
    const Node* next(std::string& out) {
        while (!items_.empty()) {
            const Item item = items_.back();
            items_.pop_back();
            if (item.node != nullptr)
                return item.node;
            out += item.text;
        }
        return nullptr;
    }

  private:
    struct Item {
        const Node* node;
        std::string_view text;
    };
    std::vector<Item> items_;
};

}  // namespace mirelo
