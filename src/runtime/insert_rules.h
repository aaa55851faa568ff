// The shape rules of INSERT path patterns: a pattern is reduced to a flat list of node and edge
// elements, alternating from a node to a node, and label expressions to a definite label set.
// The parser has refused most other constructs already; these rules hold for any tree. They
// change nothing; their messages fail the statement.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/label_type.h"
#include "syntax/pattern.h"

namespace mirelo {

enum class InsertDirection : uint8_t { Right, Left, Undirected };

struct InsertElement {
    bool is_edge = false;
    InsertDirection direction = InsertDirection::Right;  // edges only
    std::optional<Descriptor> desc;
};

Result<std::vector<InsertElement>, std::string> check_insert_pattern(const PathPattern& pattern);
// Appends the elements of `pattern` to `out`; iterative, so a long chain stays off the stack.
Status<std::string> check_insert_construct(const PathPattern& pattern,
                                           std::vector<InsertElement>& out);
// The labels an element gets: a label or a conjunction as written, Star for none.
Result<LabelType, std::string> check_insert_labels(const LabelType& labels);

}  // namespace mirelo
