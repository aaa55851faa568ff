// The graph-type and index statements. Catalog changes are written into the file at once (a
// failed write keeps the change in memory and raises "save catalog: {}"); index changes stay in
// the in-memory registry until the next save.
#include "catalog_statements.h"

#include <chrono>

#include <fmt/format.h>

#include "convert.h"
#include "store/conformance.h"
#include "store/graph_type_text.h"

namespace mirelo {
namespace {

// SHOW and VALIDATE read any seven-letter spelling of "default" as the reserved type.
std::string normalised_name(const std::string& name) {
    // Names that are not reserved pass through unchanged, so their lookup depends on the spelling
    // given.
    return is_reserved_graph_type_name(name) ? std::string(kDefaultGraphType) : name;
}

// The reply is built before the call, so the write is the last step that can fail. An empty reply
// returns nullptr without writing, and the catalog change the caller already made then stays in
// memory only. On success, ownership of the reply passes to the caller.
PyObject* persist_then(LazyGraphStore& store, py::Ref reply) {
    if (!reply)
        return nullptr;
    if (auto written = store.persist_catalog(); !written) {
        return py::raise(PyExc_RuntimeError, "save catalog: " + written.error().message);
    }
    return reply.release();
}

// Callers pass the name as the user typed it, not the normalised one, so the message quotes the
// user's own spelling.
PyObject* graph_type_not_found(const std::string& name) {
    return py::raise(PyExc_ValueError, fmt::format("graph type '{}' not found", name));
}

// nodes, edges, formatted and (when recorded) validation of one stored type.
bool describe_type(PyObject* dict, const GraphTypeCatalog& catalog, const std::string& name,
                   const Schema& schema) {
    // The chain stops at the first failed insertion. Callers turn false into nullptr without
    // raising anything themselves, so they rely on the helper that failed having set the Python
    // exception.
    if (!py::dict_set(dict, "nodes", py::unsigned_integer(schema.nodes.size())) ||
        !py::dict_set(dict, "edges", py::unsigned_integer(schema.edges.size())) ||
        !py::dict_set(dict, "formatted", py::str(format_schema(schema)))) {
        return false;
    }
    // A type without a recorded validation still counts as success, and its dict simply lacks the
    // "validation" key.
    auto validation = catalog.validation(name);
    return !validation || py::dict_set(dict, "validation", validation_status_to_py(*validation));
}

const char* kind_text(IndexKind kind) {
    // Any kind other than BTree is shown as HASH, so a further IndexKind would need its own case
    // here and in the default name built by create_index_statement.
    return kind == IndexKind::BTree ? "BTREE" : "HASH";
}

PyObject* create_graph_type(LazyGraphStore& store, const Statement::CreateGraphType& s) {
    std::vector<VariableType> nodes, edges;
    // The statement mixes node and edge elements in one list. They are split into two here, each
    // keeping the statement's order.
    for (const GraphTypeElement& element : s.elements) {
        if (auto* n = std::get_if<GraphTypeElement::Node>(&element.v)) {
            nodes.push_back(n->type);
        } else {
            edges.push_back(std::get<GraphTypeElement::Edge>(element.v).type);
        }
    }
    // The counts are taken now because both vectors are moved into the catalog below, while the
    // reply still needs their sizes.
    size_t node_count = nodes.size(), edge_count = edges.size();
    if (auto created =
            store.catalog_mut()->create_graph_type(s.name, std::move(nodes), std::move(edges));
        !created) {
        return py::raise(PyExc_ValueError, created.error());
    }
    return persist_then(
        store, ddl_reply(fmt::format("GRAPH TYPE '{}' created ({} node types, {} edge types).",
                                     s.name, node_count, edge_count)));
}

PyObject* use_graph_type(LazyGraphStore& store, const Statement::UseGraphType& s) {
    if (s.is_default) {
        // The default type is inferred from the store's contents each time this statement runs, so
        // repeating it picks up data added since.
        SchemaRef inferred = store.infer_default_graph_type();
        // The sizes must be read before inferred is moved into the catalog, as the reference can't
        // be relied on afterwards.
        size_t nodes = inferred->nodes.size(), edges = inferred->edges.size();
        // No set_active call follows, so the word "activated" in the reply depends on
        // install_default making the type active.
        store.catalog_mut()->install_default(std::move(inferred));
        return persist_then(
            store,
            ddl_reply(fmt::format(
                "GRAPH TYPE 'DEFAULT' refreshed ({} node types, {} edge types) and activated.",
                nodes, edges)));
    }
    // A refused name returns here, before persist_then, so a failed activation writes nothing to
    // the file.
    if (auto set = store.catalog_mut()->set_active(s.name); !set)
        return py::raise(PyExc_ValueError, set.error());
    return persist_then(store, ddl_reply(fmt::format("Active GRAPH TYPE: {}.", s.name)));
}

PyObject* drop_graph_type(LazyGraphStore& store, const Statement::DropGraphType& s) {
    if (auto dropped = store.catalog_mut()->drop_graph_type(s.name); !dropped) {
        return py::raise(PyExc_ValueError, dropped.error());
    }
    return persist_then(store, ddl_reply(fmt::format("GRAPH TYPE '{}' dropped.", s.name)));
}

PyObject* show_graph_type(LazyGraphStore& store, const Statement::ShowGraphType& s) {
    std::string name = normalised_name(s.name);
    // One catalog handle serves the lookup, the active flag and the validation status, instead of
    // asking the store again for each.
    auto catalog = store.catalog();
    SchemaRef schema = catalog->find(name);
    if (!schema)
        return graph_type_not_found(s.name);
    py::Ref dict = py::Ref::steal(PyDict_New());
    // The reply carries the normalised name, which is also what the active name is compared with.
    // The optional is tested before it is dereferenced, so "active" is false when no type is
    // active.
    if (!dict || !py::dict_set(dict.get(), "name", py::str(name)) ||
        !py::dict_set(dict.get(), "active",
                      py::boolean(catalog->active && *catalog->active == name)) ||
        !describe_type(dict.get(), *catalog, name, *schema)) {
        return nullptr;
    }
    return dict.release();
}

PyObject* show_current_graph_type(LazyGraphStore& store) {
    auto catalog = store.catalog();
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    // Having no active type is a normal answer, not an error. The dict then holds None under
    // "active" and has no "nodes" or "edges" keys, so a reader has to check "active" first.
    if (!catalog->active) {
        if (!py::dict_set(dict.get(), "active", py::none()) ||
            !py::dict_set(dict.get(), "formatted", py::str("(none)"))) {
            return nullptr;
        }
        return dict.release();
    }
    // This reference points into the catalog, so the handle above must stay alive until the dict
    // is finished.
    const std::string& name = *catalog->active;
    if (!py::dict_set(dict.get(), "active", py::str(name)))
        return nullptr;
    // If the active name has no stored schema, the reply is just that name, without the counts or
    // the formatted text.
    if (SchemaRef schema = catalog->find(name)) {
        if (!describe_type(dict.get(), *catalog, name, *schema))
            return nullptr;
    }
    return dict.release();
}

uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // unsigned number, so it is stored as 0.
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// An empty Ref signals failure. The caller hands the result straight to list_append, which
// therefore has to report an empty item as a failure too.
py::Ref sample_to_py(const ViolationSample& sample) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    py::Ref labels = py::Ref::steal(PyList_New(0));
    py::Ref props = py::Ref::steal(PyDict_New());
    if (!dict || !labels || !props)
        return py::Ref();
    for (const std::string& label : sample.labels) {
        if (!py::list_append(labels.get(), py::str(label)))
            return py::Ref();
    }
    // Each property name is mapped to the text of its type. The sample carries no property values.
    for (const auto& [name, type] : sample.props) {
        py::Ref key = py::str(name);
        if (!key || !py::dict_set(props.get(), key.get(), py::str(type.fmt())))
            return py::Ref();
    }
    if (!py::dict_set(dict.get(), "kind",
                      py::str(sample.kind == ViolationKind::Node ? "node" : "edge")) ||
        !py::dict_set(dict.get(), "id", py::unsigned_integer(sample.id)) ||
        !py::dict_set(dict.get(), "labels", std::move(labels)) ||
        !py::dict_set(dict.get(), "props", std::move(props))) {
        return py::Ref();
    }
    return dict;
}

PyObject* validate(LazyGraphStore& store, const Statement::ValidateGraphType& s) {
    std::string name = normalised_name(s.name);
    SchemaRef schema = store.catalog()->find(name);
    if (!schema)
        return graph_type_not_found(s.name);
    // The scan finishes before the catalog is opened for change. Violations do not raise: they
    // come back as counts and samples in the reply, and the status is recorded either way.
    ValidationReport report = validate_graph_type(store, *schema);
    // The status keeps one total for both kinds, so 3 node and 2 edge violations are stored as 5,
    // while the reply lists them separately. The initialisers are positional and must follow the
    // field order of ValidationStatus.
    ValidationStatus status{report.nodes_checked, report.edges_checked,
                            report.node_violations + report.edge_violations, unix_seconds_now()};
    // The status is stored under the normalised name, the same key describe_type uses to read it
    // back. This happens before the reply is built, so if building the reply fails the status
    // remains in memory unsaved.
    store.catalog_mut()->record_validation(name, status);

    py::Ref dict = py::Ref::steal(PyDict_New());
    py::Ref samples = py::Ref::steal(PyList_New(0));
    if (!dict || !samples)
        return nullptr;
    for (const ViolationSample& sample : report.samples) {
        if (!py::list_append(samples.get(), sample_to_py(sample)))
            return nullptr;
    }
    if (!py::dict_set(dict.get(), "ok", py::boolean(report.ok())) ||
        !py::dict_set(dict.get(), "name", py::str(name)) ||
        !py::dict_set(dict.get(), "nodes_checked", py::unsigned_integer(report.nodes_checked)) ||
        !py::dict_set(dict.get(), "edges_checked", py::unsigned_integer(report.edges_checked)) ||
        !py::dict_set(dict.get(), "node_violations",
                      py::unsigned_integer(report.node_violations)) ||
        !py::dict_set(dict.get(), "edge_violations",
                      py::unsigned_integer(report.edge_violations)) ||
        !py::dict_set(dict.get(), "samples", std::move(samples))) {
        return nullptr;
    }
    return persist_then(store, std::move(dict));
}

PyObject* create_index_statement(LazyGraphStore& store, const Statement::CreateIndex& s) {
    // Without an explicit name, one is derived from label, property and kind: a BTree index on
    // Person and age becomes Person_age_btree.
    std::string name = s.name ? *s.name
                              : fmt::format("{}_{}_{}", s.label, s.prop,
                                            s.kind == IndexKind::BTree ? "btree" : "hash");
    // The lambda limits the life of the mutable registry handle, which is gone before any Python
    // object is created. The name is moved away inside it, so the reply below must use
    // created->name.
    auto created = [&] {
        auto registry = store.secondary_indexes_mut();
        return create_index(*registry, store, std::move(name), s.label, s.prop, s.kind);
    }();
    if (!created)
        return py::raise(PyExc_ValueError, created.error());
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict || !py::dict_set(dict.get(), "ok", py::boolean(true)) ||
        !py::dict_set(dict.get(), "kind", py::str("index")) ||
        !py::dict_set(dict.get(), "name", py::str(created->name)) ||
        !py::dict_set(dict.get(), "label", py::str(created->label)) ||
        !py::dict_set(dict.get(), "prop", py::str(created->prop)) ||
        !py::dict_set(dict.get(), "index_kind", py::str(kind_text(created->kind))) ||
        !py::dict_set(dict.get(), "entries", py::unsigned_integer(created->entries))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* drop_index_statement(LazyGraphStore& store, const Statement::DropIndex& s) {
    // The temporary registry handle ends with this statement, so it is not held while the reply is
    // built.
    bool dropped = store.secondary_indexes_mut()->drop_index(s.name);
    py::Ref dict = py::Ref::steal(PyDict_New());
    // An unknown index does not raise, unlike an unknown name in drop_graph_type. The caller sees
    // "ok" as False together with an "error" text, so it has to check "ok".
    if (!dict || !py::dict_set(dict.get(), "ok", py::boolean(dropped)) ||
        !py::dict_set(dict.get(), "kind", py::str("index")) ||
        !py::dict_set(dict.get(), "name", py::str(s.name))) {
        return nullptr;
    }
    if (!dropped && !py::dict_set(dict.get(), "error", py::str("index not found")))
        return nullptr;
    return dict.release();
}

PyObject* show_indexes(LazyGraphStore& store) {
    auto registry = store.secondary_indexes();
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    // Each dict is appended only after its last key is set, so the list never holds a partly
    // filled entry, and an empty registry gives an empty list. Here "kind" holds BTREE or HASH,
    // whereas the create reply puts that under "index_kind" and uses "kind" for the word "index".
    for (const IndexInfo& info : registry->infos) {
        py::Ref dict = py::Ref::steal(PyDict_New());
        if (!dict || !py::dict_set(dict.get(), "name", py::str(info.name)) ||
            !py::dict_set(dict.get(), "label", py::str(info.label)) ||
            !py::dict_set(dict.get(), "prop", py::str(info.prop)) ||
            !py::dict_set(dict.get(), "kind", py::str(kind_text(info.kind))) ||
            !py::dict_set(dict.get(), "auto", py::boolean(info.is_auto)) ||
            !py::dict_set(dict.get(), "entries", py::unsigned_integer(info.entries)) ||
            !py::list_append(list.get(), std::move(dict))) {
            return nullptr;
        }
    }
    return list.release();
}

}  // namespace

// Returns a new reference, or nullptr when a handler fails. The lambda spells out its PyObject*
// return type because the last branch only throws and would otherwise deduce void, which
// std::visit rejects among differing results.
PyObject* run_catalog_statement(LazyGraphStore& store, const Statement& statement) {
    return std::visit(
        [&](const auto& s) -> PyObject* {
            using S = std::decay_t<decltype(s)>;
            // The branch is chosen at compile time for each alternative, but one without a branch
            // still compiles and reaches the throw only when run. A new catalog statement
            // therefore needs its own branch here.
            if constexpr (std::is_same_v<S, Statement::CreateGraphType>)
                return create_graph_type(store, s);
            else if constexpr (std::is_same_v<S, Statement::UseGraphType>)
                return use_graph_type(store, s);
            else if constexpr (std::is_same_v<S, Statement::DropGraphType>)
                return drop_graph_type(store, s);
            else if constexpr (std::is_same_v<S, Statement::ShowGraphTypes>)
                return graph_types_list(store).release();
            else if constexpr (std::is_same_v<S, Statement::ShowGraphType>)
                return show_graph_type(store, s);
            else if constexpr (std::is_same_v<S, Statement::ShowCurrentGraphType>)
                return show_current_graph_type(store);
            else if constexpr (std::is_same_v<S, Statement::ValidateGraphType>)
                return validate(store, s);
            else if constexpr (std::is_same_v<S, Statement::CreateIndex>)
                return create_index_statement(store, s);
            else if constexpr (std::is_same_v<S, Statement::DropIndex>)
                return drop_index_statement(store, s);
            else if constexpr (std::is_same_v<S, Statement::ShowIndexes>)
                return show_indexes(store);
            else
                throw InternalFault("run_catalog_statement: not a catalog statement");
        },
        statement.v);
}

}  // namespace mirelo
