// Runs query texts end to end over a store written from a JSON graph: compile_query against the
// store's active graph type, then the executor. Results are compared as text, one bracketed
// list per row ("[\"Ann\", 30]"), binding rows as their sorted "name=value" bindings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "optimizer/compile.h"
#include "runtime/engine.h"
#include "runtime/executor.h"
#include "store_file_fixture.h"

namespace mirelo::executor_test {

inline std::string row_text(const std::vector<Value>& row) {
    std::string out = "[";
    for (size_t i = 0; i < row.size(); ++i) {
        if (i)
            out += ", ";
        out += row[i].to_string();
    }
    return out + "]";
}

inline std::string result_text(const QueryResult& result) {
    std::string out;
    if (result.has_rows()) {
        for (const auto& row : result.output_rows())
            out += row_text(row);
        return out;
    }
    for (const BindingRow& row : result.binding_rows()) {
        std::vector<std::string> parts;
        for (const auto& e : row.env.elements())
            parts.push_back(e.name + "=" + e.binding.to_value().to_string());
        for (const auto& v : row.env.values())
            parts.push_back(v.name + "=" + v.value.to_string());
        std::sort(parts.begin(), parts.end());
        out += "{";
        for (size_t i = 0; i < parts.size(); ++i)
            out += (i ? " " : "") + parts[i];
        out += "}";
    }
    return out;
}

// The result text of one query, or "error: " and the compile message.
inline std::string run_query_text(LazyGraphStore& store, std::string_view text,
                                  uint64_t caller_limit = 0) {
    auto compiled = compile_query(store.active_graph_type(), text);
    if (!compiled)
        return "error: " + compiled.error().fmt();
    EngineContext ctx(store);
    return result_text(execute_compiled(ctx, *compiled, caller_limit));
}

struct QueryCase {
    std::string_view query;
    std::string_view expected;
    uint64_t caller_limit = 0;
};

inline void run_cases(LazyGraphStore& store, const std::vector<QueryCase>& cases) {
    for (const QueryCase& c : cases)
        EXPECT_EQ(run_query_text(store, c.query, c.caller_limit), c.expected) << c.query;
}

}  // namespace mirelo::executor_test
