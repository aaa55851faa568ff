/*
 * Keeps the schemas, the active name and the validation results of a catalog in step as graph
 * types come and go. Creating, installing or dropping a schema also discards the validation kept
 * under its name, because that result was counted against the schema being replaced or removed.
 * The active name is a separate string and not a link into the map, so dropping has to clear it,
 * and activating DEFAULT can run ahead of install_default.
 */
#include "store/graph_type.h"

#include <fmt/format.h>

namespace mirelo {

bool is_reserved_graph_type_name(std::string_view name) {
    static constexpr std::string_view kFolded = "default";
    if (name.size() != kFolded.size())
        return false;
    // Folding by hand keeps the result independent of the process locale: 'D' becomes 'D' - 'A' +
    // 'a' = 'd'.
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kFolded[i])
            return false;
    }
    return true;
}

Status<std::string> GraphTypeCatalog::create_graph_type(std::string name,
                                                        std::vector<VariableType> nodes,
                                                        std::vector<VariableType> edges) {
    if (is_reserved_graph_type_name(name)) {
        return Err{fmt::format(
            "{} is a reserved graph type name and cannot be created with CREATE GRAPH TYPE",
            kDefaultGraphType)};
    }
    // Looked up before the insertion below moves `name` away.
    if (auto it = validations.find(name); it != validations.end())
        validations.erase(it);
    types.insert_or_assign(std::move(name), Schema::create(std::move(nodes), std::move(edges)));
    return {};
}

Status<std::string> GraphTypeCatalog::drop_graph_type(std::string_view name) {
    if (is_reserved_graph_type_name(name)) {
        return Err{
            fmt::format("{} is a reserved graph type and cannot be dropped", kDefaultGraphType)};
    }
    auto it = types.find(name);
    if (it == types.end())
        return Err{fmt::format("graph type '{}' not found", name)};
    types.erase(it);
    if (auto v = validations.find(name); v != validations.end())
        validations.erase(v);
    // No other type takes over, not even DEFAULT; the catalog is left with no active name.
    if (active && *active == name)
        active.reset();
    return {};
}

Status<std::string> GraphTypeCatalog::set_active(std::string_view name) {
    if (!types.contains(name))
        return Err{fmt::format("graph type '{}' not found", name)};
    active = std::string(name);
    return {};
}

void GraphTypeCatalog::install_default(SchemaRef schema) {
    if (auto v = validations.find(kDefaultGraphType); v != validations.end())
        validations.erase(v);
    types.insert_or_assign(std::string(kDefaultGraphType), std::move(schema));
    active = std::string(kDefaultGraphType);
    default_pending = false;
}

void GraphTypeCatalog::activate_default() {
    active = std::string(kDefaultGraphType);
    // A DEFAULT schema already stored is reused, and a pending mark set earlier stays set.
    if (!types.contains(kDefaultGraphType))
        default_pending = true;
}

void GraphTypeCatalog::record_validation(std::string_view name, ValidationStatus status) {
    validations.insert_or_assign(std::string(name), status);
}

std::optional<ValidationStatus> GraphTypeCatalog::validation(std::string_view name) const {
    auto it = validations.find(name);
    if (it == validations.end())
        return std::nullopt;
    return it->second;
}

std::vector<GraphTypeEntry> GraphTypeCatalog::entries() const {
    std::vector<GraphTypeEntry> out;
    out.reserve(types.size());
    // Each entry points at the map's own key, so it holds only while that type stays in the
    // catalog.
    for (const auto& [name, _] : types)
        out.push_back({&name, active && *active == name});
    return out;
}

SchemaRef GraphTypeCatalog::find(std::string_view name) const {
    auto it = types.find(name);
    // Null also comes back for an active name that has no schema yet, so callers have to test the
    // result.
    return it == types.end() ? nullptr : it->second;
}

}  // namespace mirelo
