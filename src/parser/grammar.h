// The entries of the query-language parser. Parsing is a pure function of the text: one
// statement, optionally followed by one semicolon, becomes a tree or the first error's message.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "syntax/query.h"

namespace mirelo {

// Any of the twelve statement kinds.
Result<Statement, std::string> parse_statement(std::string_view text);

// A read query only; a text that parse_statement reads as a query gives the same Query here.
Result<Query, std::string> parse_query(std::string_view text);

}  // namespace mirelo
