// Feeds arbitrary text to the statement parser. Beyond not crashing, it checks that a query
// statement parses to the same tree through both entry points, that a copy of any statement
// compares equal to it, and that every parsed tree can be printed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser/grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto stmt = mirelo::parse_statement(text);
    if (!stmt.ok())
        return 0;
    if (!(stmt->clone() == *stmt))
        std::abort();
    (void)stmt->debug();
    if (const auto* q = stmt->get_if<mirelo::Statement::Query>()) {
        auto again = mirelo::parse_query(text);
        if (!again.ok() || !(*again == q->query))
            std::abort();
        for (const auto& m : q->query.matches)
            (void)m.pattern.fmt();
    }
    return 0;
}
