// The open sequence: pager, string tables, store shell, topology, overlay, catalog, automatic
// indexes, replay of declared indexes, vector sidecars, DEFAULT. Timing lines go to standard
// error under MIRELO_TRACE_OPEN; the switches are read at every open.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/diagnostic.h"
#include "base/env.h"
#include "model/graph.h"
#include "store/catalog_io.h"
#include "store/io.h"
#include "store/secondary_index_io.h"
#include "store/vector_sidecar.h"

#include "store/lazy.h"

namespace mirelo {

namespace {

// Holds the start instant of one stage of the open, so a timer is declared right before the work
// it measures. steady_clock keeps a change of the system time from bending the result.
class StageTimer {
  public:
    StageTimer() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        const auto d = std::chrono::steady_clock::now() - start_;
        return std::chrono::duration<double>(d).count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

// Tests the switch after its arguments are built, so callers pay for fmt::format even when tracing
// is off; just the write is skipped.
void trace_line(bool on, std::string_view line) {
    if (on)
        write_stderr_line(line);
}

}  // namespace

Result<std::unique_ptr<LazyGraphStore>> LazyGraphStore::open_or_create(const std::string& path) {
    struct stat st;
    // When stat finds the path, nothing is written and the existing file is opened as it stands.
    // Otherwise an empty graph is written first, so that open_with_cache has a complete file to
    // read.
    if (::stat(path.c_str(), &st) != 0) {
        MemoryGraphStore empty = GraphBuilder().finish();
        MIRELO_TRY_STATUS(write_graph_file(empty, path));
    }
    return open_with_cache(path, kStorePageCache);
}

Result<std::unique_ptr<LazyGraphStore>> LazyGraphStore::open(const std::string& path) {
    return open_with_cache(path, kStorePageCache);
}

// Opens the pager with the given number of cached pages and hands it to load, which does the rest.
// The timer covers the pager alone, because load starts its own timers.
Result<std::unique_ptr<LazyGraphStore>> LazyGraphStore::open_with_cache(const std::string& path,
                                                                        std::size_t cache_pages) {
    const bool trace = env_flag("MIRELO_TRACE_OPEN");
    StageTimer timer;
    MIRELO_TRY(Pager pg, Pager::open(path, cache_pages));
    trace_line(trace, fmt::format("  pager open:           {:.3f}s", timer.seconds()));
    return load(std::move(pg), path);
}

Result<std::unique_ptr<LazyGraphStore>> LazyGraphStore::load(Pager pg, std::string db_path) {
    const bool trace = env_flag("MIRELO_TRACE_OPEN");

    StageTimer strings_timer;
    // The strings are read while pg is still a local; a few lines down it is moved into the store
    // and can no longer be used here.
    MIRELO_TRY(BaseStrings base_strings, load_strings(pg));
    trace_line(trace, fmt::format("  string table load:    {:.3f}s", strings_timer.seconds()));

    // A copy of the header, taken before pg is moved away, because take_header_roots needs it once
    // the store exists.
    const FileHeader header = pg.header();
    std::unique_ptr<LazyGraphStore> store(new LazyGraphStore(std::move(pg), std::move(db_path)));
    store->strings = std::move(base_strings.strings);
    store->external_id_pages = std::move(base_strings.external_id_pages);
    // Must come before load_stored_catalog and load_index_specs, which start from the catalog_root
    // and index_spec_root set here.
    store->take_header_roots(header);

    StageTimer topology_timer;
    // Has to succeed before the overlay is made, since the overlay's id bases are node_count and
    // edge_count. With 10 stored nodes, ids 0 to 9 belong to the file and the first new node gets
    // id 10.
    MIRELO_TRY_STATUS(store->load_topology());
    trace_line(trace, fmt::format("  topology + indexes:   {:.3f}s  ({} nodes, {} edges)",
                                  topology_timer.seconds(), store->node_count, store->edge_count));

    *store->overlay.borrow_mut() =
        GraphOverlay::with_id_bases(store->node_count, store->edge_count);

    StageTimer catalog_timer;
    MIRELO_TRY_STATUS(store->load_stored_catalog());
    trace_line(trace, fmt::format("  catalog load:         {:.3f}s", catalog_timer.seconds()));

    StageTimer auto_timer;
    // With automatic indexes disabled, the registry keeps its initial contents and
    // MIRELO_DEBUG_INDEXES is not consulted. A build that fails ends the whole open with its
    // error.
    if (!env_flag("MIRELO_DISABLE_AUTO_INDEXES")) {
        MIRELO_TRY(SecondaryIndexes built, store->build_auto_indexes());
        if (env_flag("MIRELO_DEBUG_INDEXES")) {
            std::string listing =
                fmt::format("auto-built {} secondary indexes:\n", built.infos.size());
            for (const IndexInfo& info : built.infos) {
                // The doubled braces print literal ones, so label Person, property age and 42
                // entries give "on (:Person {age}) — 42 entries".
                listing += fmt::format("  {} on (:{} {{{}}}) — {} entries\n", info.name, info.label,
                                       info.prop, info.entries);
            }
            write_stderr(listing);
        }
        *store->registry_cell.borrow_mut() = std::move(built);
    }
    trace_line(trace,
               fmt::format("  secondary index auto-build: {:.3f}s  ({} indexes)",
                           auto_timer.seconds(), store->registry_cell.borrow()->infos.size()));

    StageTimer replay_timer;
    std::vector<PersistedSpec> specs;
    {
        // The pager's exclusive borrow ends with this block, before the replay, which is handed
        // the whole store and could need the pager itself.
        auto p = store->pager.borrow_mut();
        // Failing to read the list of definitions fails the open, unlike a single definition
        // refused during the replay below.
        MIRELO_TRY(specs, load_index_specs(*p, store->index_spec_root));
    }
    {
        auto registry = store->registry_cell.borrow_mut();
        // Replays into the registry that already holds the automatic indexes, which is why the
        // trace line that follows reports a total. The name is moved out of spec, so specs is not
        // reused after the loop.
        for (PersistedSpec& spec : specs) {
            // A refused definition is skipped; the next save no longer writes it.
            (void)replay_ddl_index(*registry, *store, std::move(spec.name), spec.label, spec.prop,
                                   index_kind_from_code(spec.kind));
        }
    }
    trace_line(trace,
               fmt::format("  secondary index DDL replay:  {:.3f}s  ({} indexes total)",
                           replay_timer.seconds(), store->registry_cell.borrow()->infos.size()));

    StageTimer vector_timer;
    // A store without a path has no place to look for sidecars. The fingerprint comes from the
    // stored node and edge counts, so it describes the file and not any later overlay.
    if (!store->path.empty()) {
        VectorSidecarLoad vectors = load_vector_sidecars(
            store->path, graph_fingerprint(store->node_count, store->edge_count));
        // Written whatever the trace switch; a failed write to standard error is ignored.
        for (const std::string& warning : vectors.warnings)
            (void)std::fputs(fmt::format("warning: {}\n", warning).c_str(), stderr);
        // emplace leaves an entry already filed under the same name in place.
        for (auto& [name, vs] : vectors.stores)
            store->vector_stores.emplace(name, std::move(vs));
    }
    // The switch does not stop the sidecars from loading; vector_store tests this flag at each
    // lookup and answers null when it is off.
    store->vectors_enabled = !env_flag("MIRELO_DISABLE_VECTORS");
    if (trace && !store->vector_stores.empty()) {
        std::vector<std::string_view> names;
        // These are views of the map's own keys, so vector_stores must not change until the line
        // is printed.
        for (const auto& [name, _] : store->vector_stores)
            names.push_back(name);
        // Sorted so that the line lists the attributes the same way whatever order the map walks
        // them in.
        std::sort(names.begin(), names.end());
        trace_line(trace,
                   fmt::format("  vector sidecars:      {:.3f}s  ({} attributes: {})",
                               vector_timer.seconds(), names.size(), fmt::join(names, ", ")));
    }

    // Runs after the catalog load, so a graph type that was stored as active is kept.
    store->activate_default_if_none();
    return store;
}

// Takes just the header and catalog steps of load. String table, topology, indexes and vector
// sidecars stay unloaded, so the result serves catalog work and not graph reads.
Result<std::unique_ptr<LazyGraphStore>> LazyGraphStore::open_catalog_only(const std::string& path) {
    MIRELO_TRY(Pager pg, Pager::open(path, kStorePageCache));
    const FileHeader header = pg.header();
    std::unique_ptr<LazyGraphStore> store(new LazyGraphStore(std::move(pg), path));
    store->take_header_roots(header);
    MIRELO_TRY_STATUS(store->load_stored_catalog());
    store->activate_default_if_none();
    return store;
}

void LazyGraphStore::take_header_roots(const FileHeader& header) {
    file_identity = header.file_identity;
    catalog_root = header.catalog_root;
    index_spec_root = header.index_specs_root;
}

Status<> LazyGraphStore::load_stored_catalog() {
    // Root 0 means the file holds no catalog. That counts as success, and activate_default_if_none
    // then supplies DEFAULT.
    if (catalog_root == 0)
        return {};
    // The catalog is loaded into a local first: the pager's borrow is over before catalog_cell is
    // borrowed, and a failed load leaves the current catalog untouched.
    std::optional<GraphTypeCatalog> loaded;
    {
        auto p = pager.borrow_mut();
        MIRELO_TRY(GraphTypeCatalog catalog, load_catalog(*p, catalog_root));
        loaded = std::move(catalog);
    }
    *catalog_cell.borrow_mut() = std::move(*loaded);
    return {};
}

// Calling this again changes nothing once a graph type is active.
void LazyGraphStore::activate_default_if_none() {
    auto catalog = catalog_cell.borrow_mut();
    if (!catalog->active)
        catalog->activate_default();
}

}  // namespace mirelo
