// Two stores on one file: every write locks the file and first checks that the file is still the
// one the store last read, so a write after another connection's write is refused (and nothing
// is lost) instead of overwriting it or going into a replaced file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "store/catalog_io.h"
#include "store/lazy.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

class TwoConnections : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = temp_path("two_connections",
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        auto created = LazyGraphStore::open_or_create(path_);
        ASSERT_TRUE(created.ok());
        ASSERT_TRUE((*created)->insert_node(labels({"A"}), props({{"k", vi(1)}})).ok());
        ASSERT_TRUE((*created)->save(path_).ok());
    }
    void TearDown() override { ::unlink(path_.c_str()); }

    std::unique_ptr<LazyGraphStore> open() {
        auto s = LazyGraphStore::open(path_);
        EXPECT_TRUE(s.ok());
        return std::move(s).value();
    }
    static Status<> create_type(LazyGraphStore& s, const std::string& name) {
        EXPECT_TRUE(s.catalog_mut()->create_graph_type(name, {}, {}).ok());
        return s.persist_catalog();
    }
    static void expect_refused(const Status<>& st, const char* what) {
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message.find(std::string("was ") + what + " by another connection"),
                  std::string::npos)
            << st.error().message;
        EXPECT_NE(st.error().message.find("reopen"), std::string::npos) << st.error().message;
    }
    // The graph types stored in the file, as a fresh connection finds them.
    std::string stored_types() {
        auto s = open();
        std::string names;
        for (const auto& [name, schema] : s->catalog()->types)
            names += name + " ";
        return names;
    }

    std::string path_;
};

TEST_F(TwoConnections, ACatalogWriteAfterAnotherConnectionsWriteIsRefused) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(create_type(*a, "TA").ok());
    expect_refused(create_type(*b, "TB"), "changed");
    expect_refused(b->save(path_), "changed");
    EXPECT_EQ(stored_types(), "DEFAULT TA ");
    // A connection opened after the write sees it and writes on top of it.
    auto c = open();
    ASSERT_TRUE(create_type(*c, "TC").ok());
    EXPECT_EQ(stored_types(), "DEFAULT TA TC ");
}

TEST_F(TwoConnections, WritesAfterAnotherConnectionsSaveAreRefused) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a->insert_node(labels({"B"}), {}).ok());
    ASSERT_TRUE(a->save(path_).ok());
    // b still reads the file it opened, which is no longer at the path.
    EXPECT_EQ(b->node_ids().size(), 1u);
    expect_refused(create_type(*b, "TB"), "replaced");
    ASSERT_TRUE(b->insert_node(labels({"C"}), {}).ok());
    expect_refused(b->save(path_), "replaced");
    EXPECT_EQ(open()->node_ids().size(), 2u);
    // The saving connection goes on writing its new file.
    ASSERT_TRUE(create_type(*a, "TA").ok());
    EXPECT_EQ(stored_types(), "DEFAULT TA ");
}

TEST_F(TwoConnections, ReadersAndSuccessiveConnectionsWorkAsBefore) {
    {
        auto a = open();
        auto b = open();
        EXPECT_EQ(a->node_properties(0).at("k"), vi(1));
        EXPECT_EQ(b->node_properties(0).at("k"), vi(1));
        ASSERT_TRUE(create_type(*a, "TA").ok());
        ASSERT_TRUE(create_type(*a, "TA2").ok());  // its own writes do not refuse it
    }
    auto c = open();
    ASSERT_TRUE(c->insert_node(labels({"B"}), {}).ok());
    ASSERT_TRUE(c->save(path_).ok());
    ASSERT_TRUE(create_type(*c, "TC").ok());
    EXPECT_EQ(stored_types(), "DEFAULT TA TA2 TC ");
}

TEST_F(TwoConnections, TheWriteLockExcludesOtherOpenFileDescriptions) {
    auto a = open();
    const int other = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    {
        auto lock = a->pager.borrow_mut()->lock_for_write();
        ASSERT_TRUE(lock.ok());
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

}  // namespace
}  // namespace mirelo
