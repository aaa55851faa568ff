// The catalog of graph types of one database: named schemas, the active name and the last
// VALIDATE result per name. Operations never persist anything; a refused operation leaves the
// catalog unchanged. Names compare bytewise; only create and drop apply the reserved-name rule.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "typing/variable_type.h"

namespace mirelo {

// The reserved graph type inferred from the data.
inline constexpr std::string_view kDefaultGraphType = "DEFAULT";

// Exactly 7 bytes equal to "default" after folding ASCII A-Z; no other spelling matches.
bool is_reserved_graph_type_name(std::string_view name);

// The last VALIDATE of one graph type.
struct ValidationStatus {
    uint32_t against_node_count = 0;
    uint32_t against_edge_count = 0;
    uint32_t violations = 0;         // node violations plus edge violations
    uint64_t validated_at_unix = 0;  // whole seconds since 1970; 0 for a clock before that

    bool operator==(const ValidationStatus&) const = default;
};

struct GraphTypeEntry {
    const std::string* name;
    bool active;
};

struct GraphTypeCatalog {
    uint32_t version = 1;  // kept as loaded, written back unchanged
    std::map<std::string, SchemaRef, std::less<>> types;
    // May name a type `types` lacks (DEFAULT before its first inference, or a name from a file).
    std::optional<std::string> active;
    std::map<std::string, ValidationStatus, std::less<>> validations;
    // DEFAULT must be inferred again before its schema is used; never persisted.
    bool default_pending = false;

    // Inserts or silently replaces the type and drops its validation; `active` is untouched.
    Status<std::string> create_graph_type(std::string name, std::vector<VariableType> nodes,
                                          std::vector<VariableType> edges);
    Status<std::string> drop_graph_type(std::string_view name);
    Status<std::string> set_active(std::string_view name);
    // Stores the inferred DEFAULT, makes it active and clears `default_pending`.
    void install_default(SchemaRef schema);
    // Makes DEFAULT active; marks it pending when it has never been inferred.
    void activate_default();
    void record_validation(std::string_view name, ValidationStatus status);
    std::optional<ValidationStatus> validation(std::string_view name) const;
    // One entry per type in ascending byte order of the names.
    std::vector<GraphTypeEntry> entries() const;
    // The schema stored under exactly `name`, if any.
    SchemaRef find(std::string_view name) const;
};

}  // namespace mirelo
