// The front end's driver, the compile pipeline of a read query: parse, elaborate (with hoisting),
// type-check against the active graph type, optimize. A failure is the parser's message or the
// checker's errors; a success carries the warnings and whether the MATCH part certainly yields no
// row.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "syntax/query.h"
#include "typing/variable_type.h"

namespace mirelo {

struct CompiledQuery {
    Query query;                        // optimized, subqueries numbered
    std::vector<std::string> warnings;  // first occurrence kept, in order
    bool certainly_empty = false;
};

struct CompileError {
    struct Parse {
        std::string message;
    };
    struct Type {
        std::vector<std::string> messages;
    };
    std::variant<Parse, Type> v;

    // "Parse error: {}" or "Type error: " with the messages joined by "; ".
    std::string fmt() const;
};

Result<CompiledQuery, CompileError> compile_query(const SchemaRef& schema, std::string_view text);

// The same pipeline after the parser, for a caller that has parsed the statement already (and
// dispatched on its kind); fails only with CompileError::Type.
Result<CompiledQuery, CompileError> compile_parsed_query(const SchemaRef& schema, Query query);

}  // namespace mirelo
