// Table runner of the checker tests: each case is a query with the errors, warnings and
// certainly-empty finding the checker gives it under the declared or the permissive schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_fixture.h"
#include "elaborate/elaborate.h"
#include "typing/checker/checker.h"

namespace mirelo::analysis_fixture {

struct Outcome {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    bool certainly_empty = false;
};

inline Outcome check(const SchemaRef& schema, std::string_view text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error());
    if (!q.ok())
        return {};
    Query e = elaborate_query(std::move(q).value());
    Checker checker(schema);
    CheckResult r = checker.check_query(e);
    EXPECT_EQ(r.ok, checker.errors.empty());
    return {checker.errors, checker.warnings, r.certainly_empty};
}

using Texts = std::vector<std::string>;

struct Case {
    const char* query;
    Texts errors;
    Texts warnings;
    bool certainly_empty = false;
    bool declared = true;  // the declared graph type, else the permissive schema
};

inline void run(const std::vector<Case>& cases) {
    SchemaRef declared = declared_schema();
    SchemaRef permissive = Schema::permissive();
    for (const Case& c : cases) {
        Outcome o = check(c.declared ? declared : permissive, c.query);
        EXPECT_EQ(o.errors, c.errors) << c.query;
        EXPECT_EQ(o.warnings, c.warnings) << c.query;
        EXPECT_EQ(o.certainly_empty, c.certainly_empty) << c.query;
    }
}

}  // namespace mirelo::analysis_fixture
