// Type text forms and conversions of the type checker: the short text of a variable type used
// in collapse warnings, the simple type an expression sees through a variable or a literal,
// and the union-member predicates of expression typing. Pure functions; long union chains are
// walked along their left spine without recursing once per member.
#pragma once

#include <string>

#include "model/value.h"
#include "typing/simple_type.h"
#include "typing/variable_type.h"

namespace mirelo {

// "(:Person)", "-[:KNOWS]->", "~[:KNOWS]~", "{} or {}", "group<{}>", "Null", "path", the
// scalar's text, "⊥". Properties and endpoints are never shown.
std::string describe_variable_type(const VariableType& t);
// What reading a variable gives: node, edge, path, * for groups and nulls, the scalar's type,
// unions member by member, ⊥ for Zero.
SimpleType variable_to_simple_type(const VariableType& t);
// The type of a constant sort key: lists are [*], records typed field by field.
SimpleType simple_type_of_literal(const Value& v);
// Union members (not list elements) that are * or null.
bool includes_any_or_null(const SimpleType& t);
// Union members that are int, float, * or ⊥.
bool may_be_numeric(const SimpleType& t);

}  // namespace mirelo
