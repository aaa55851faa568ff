// A fixture owning a fresh database file in a private temporary directory, opened by a pager
// with a 2000-page cache; the directory is removed after each test. Derived fixtures that
// extend SetUp call it first and stop on a fatal failure.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pager/pager.h"

namespace mirelo {

class ScratchPagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "mirelo_pager_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        auto p = Pager::create(db_path(), 2000);
        ASSERT_TRUE(p.ok()) << p.error().message;
        pager_.emplace(std::move(p).value());
    }
    void TearDown() override {
        pager_.reset();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    Pager& pager() { return *pager_; }
    Page page(uint32_t n) { return pager_->read_page(n).value(); }
    std::string db_path() const { return (dir_ / "db").string(); }
    // The file as a fresh reader sees it.
    Pager reopen() const { return std::move(Pager::open(db_path(), 10)).value(); }

    std::filesystem::path dir_;
    std::optional<Pager> pager_;
};

}  // namespace mirelo
