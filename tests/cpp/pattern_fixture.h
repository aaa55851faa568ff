// Shared by the pattern interpreter tests: a store opened from an in-memory graph written to a
// scratch file, queries compiled against the permissive schema, and rows as short texts
// ("n0 e1 n2 | a=n0 e=e1", undirected edges as "u3", null as "null").
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "frontend/compile.h"
#include "model/graph.h"
#include "runtime/binding.h"
#include "store/io.h"
#include "store/lazy.h"

namespace mirelo::pattern_test {

inline void binding_text(const ElementBinding& b, std::string& out) {
    if (const auto* n = b.get_if<ElementBinding::Node>())
        out += fmt::format("n{}", n->id);
    else if (const auto* e = b.get_if<ElementBinding::Edge>())
        out += fmt::format("e{}", e->id);
    else if (const auto* u = b.get_if<ElementBinding::UndirectedEdge>())
        out += fmt::format("u{}", u->id);
    else if (b.is<ElementBinding::Null>())
        out += "null";
    else {
        const auto& items = b.is<ElementBinding::Group>() ? b.get_if<ElementBinding::Group>()->items
                                                          : b.get_if<ElementBinding::Path>()->items;
        out += b.is<ElementBinding::Group>() ? "[" : "<";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += ' ';
            binding_text(items[i], out);
        }
        out += b.is<ElementBinding::Group>() ? "]" : ">";
    }
}

// Paths (separated by " ; "), then the element bindings sorted by name.
inline std::string row_text(const BindingRow& row) {
    std::string out;
    for (size_t p = 0; p < row.paths.size(); ++p) {
        if (p > 0)
            out += " ; ";
        for (size_t i = 0; i < row.paths[p].size(); ++i) {
            if (i > 0)
                out += ' ';
            binding_text(row.paths[p][i], out);
        }
    }
    std::vector<std::string> env;
    for (const auto& entry : row.env.elements()) {
        std::string b = entry.name + "=";
        binding_text(entry.binding, b);
        env.push_back(std::move(b));
    }
    std::sort(env.begin(), env.end());
    out += " |";
    for (const std::string& b : env)
        out += " " + b;
    return out;
}

inline std::vector<std::string> rows_text(const BindingRows& rows) {
    std::vector<std::string> out;
    for (const BindingRow& r : rows)
        out.push_back(row_text(r));
    return out;
}

// A database file holding `graph`, opened as a store; removed when the object goes.
class GraphFile {
  public:
    GraphFile(const MemoryGraphStore& graph, const std::string& name) {
        path_ = (std::filesystem::path(::testing::TempDir()) /
                 fmt::format("mirelo_{}_{}.db", name, ::getpid()))
                    .string();
        std::filesystem::remove(path_);
        if (auto w = write_graph_file(graph, path_); !w)
            throw std::runtime_error(w.error().message);
        auto opened = LazyGraphStore::open(path_);
        if (!opened)
            throw std::runtime_error(opened.error().message);
        store_ = std::move(opened).value();
    }
    ~GraphFile() {
        store_.reset();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    LazyGraphStore& store() { return *store_; }

  private:
    std::string path_;
    std::unique_ptr<LazyGraphStore> store_;
};

// The joined MATCH pattern of a query text, compiled (elaborated, pushed down) against the
// permissive schema.
inline PathPattern compile_pattern(const std::string& text) {
    auto compiled = compile_query(Schema::permissive(), text);
    if (!compiled)
        throw std::runtime_error(compiled.error().fmt() + " in " + text);
    return compiled->query.joined_pattern();
}

}  // namespace mirelo::pattern_test
