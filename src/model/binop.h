// The binary operators of the query language. They sit here, below the syntax tree, because
// value comparison takes one; the tree's text forms (symbols) belong to the syntax module.
#pragma once

#include <cstdint>
#include <string_view>

namespace mirelo {

enum class BinOp : uint8_t { Add, Sub, Mul, Div, Mod, Lt, Gt, Le, Ge, Eq, Ne, And, Or, Is, As, In };

// The form name ("Add" ... "In"), also the operator's debug text in messages.
std::string_view binop_name(BinOp op);

}  // namespace mirelo
