// The result of one query: its binding rows when the query has no RETURN, else one list of
// values per output row in RETURN item order. Column names are the binding's business.
#pragma once

#include <variant>
#include <vector>

#include "model/value.h"
#include "runtime/binding.h"

namespace mirelo {

// One projected row: one value per RETURN item.
using OutputRow = std::vector<Value>;
using OutputRows = std::vector<OutputRow>;

struct QueryResult {
    struct Bindings {
        BindingRows rows;
    };
    struct Rows {
        OutputRows rows;
    };
    // Alternatives in variant order.
    std::variant<Bindings, Rows> v;

    static QueryResult bindings(BindingRows rows) { return {Bindings{std::move(rows)}}; }
    static QueryResult projected(OutputRows rows) { return {Rows{std::move(rows)}}; }
    bool has_rows() const { return std::holds_alternative<Rows>(v); }
    // requires: the matching alternative (std::bad_variant_access otherwise)
    const BindingRows& binding_rows() const { return std::get<Bindings>(v).rows; }
    const OutputRows& output_rows() const { return std::get<Rows>(v).rows; }
    size_t size() const { return has_rows() ? output_rows().size() : binding_rows().size(); }
};

}  // namespace mirelo
