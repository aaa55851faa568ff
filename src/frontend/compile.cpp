/*
 * Runs the stages in a fixed order and stops at the first that fails: parsing, then type checking.
 * compile_query only adds the parser in front of compile_parsed_query, so both entries share
 * everything after it.
 */
#include "frontend/compile.h"

#include "elaborate/elaborate.h"
#include "optimizer/optimize.h"
#include "parser/grammar.h"
#include "syntax/subquery_ids.h"
#include "typing/checker/checker.h"

namespace mirelo {

std::string CompileError::fmt() const {
    if (const auto* p = std::get_if<Parse>(&v))
        return "Parse error: " + p->message;
    std::string out = "Type error: ";
    const auto& messages = std::get<Type>(v).messages;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i > 0)
            out += "; ";
        out += messages[i];
    }
    return out;
}

Result<CompiledQuery, CompileError> compile_query(const SchemaRef& schema, std::string_view text) {
    auto parsed = parse_query(text);
    if (!parsed.ok())
        return Err{CompileError{CompileError::Parse{std::move(parsed).error()}}};
    return compile_parsed_query(schema, std::move(parsed).value());
}

Result<CompiledQuery, CompileError> compile_parsed_query(const SchemaRef& schema, Query parsed) {
    Query query = elaborate_query(std::move(parsed));
    // The checker collects errors and warnings in its own fields, so it must outlive the check;
    // they are moved out afterwards.
    Checker checker(schema);
    CheckResult result = checker.check_query(query);
    if (!result.ok)
        return Err{CompileError{CompileError::Type{std::move(checker.errors)}}};
    CompiledQuery out;
    out.query = optimize_query(std::move(query), schema);
    // Numbering follows optimization so that the numbers belong to the tree that is returned, not
    // to one still to be rewritten.
    number_subqueries(out.query);
    out.warnings = std::move(checker.warnings);
    out.certainly_empty = result.certainly_empty;
    return out;
}

}  // namespace mirelo
