// A database file written from a JSON graph document and opened as a store, removed again when
// the test ends; shared by the store tests that check reads of whole graphs.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"

namespace mirelo::store_test {

namespace fs = std::filesystem;

// The JSON importer wants labels on every node; "_" stands for none in these fixtures.
inline void unlabel_placeholders(MemoryGraphStore& graph) {
    for (size_t i = 0; i < graph.node_labels.size(); ++i)
        if (graph.node_labels[i] == LabelType::label("_"))
            graph.node_labels.mutable_at(i) = LabelType::Star{};
}

class StoreFile {
  public:
    explicit StoreFile(const std::string& json) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ =
            (fs::path(::testing::TempDir()) / fmt::format("mirelo_store_{}_{}_{}.db", ::getpid(),
                                                          info->test_suite_name(), info->name()))
                .string();
        std::error_code ec;
        fs::remove(path_, ec);
        auto graph = MemoryGraphStore::from_json_str(json);
        if (!graph)
            throw std::runtime_error(graph.error().to_string());
        unlabel_placeholders(*graph);
        if (auto w = write_graph_file(*graph, path_); !w)
            throw std::runtime_error(w.error().message);
        auto opened = LazyGraphStore::open(path_);
        if (!opened)
            throw std::runtime_error(opened.error().message);
        store_ = std::move(opened).value();
    }
    ~StoreFile() {
        store_.reset();
        std::error_code ec;
        fs::remove(path_, ec);
    }
    LazyGraphStore& operator*() { return *store_; }
    LazyGraphStore* operator->() const { return store_.get(); }

  private:
    std::string path_;
    std::unique_ptr<LazyGraphStore> store_;
};

}  // namespace mirelo::store_test
