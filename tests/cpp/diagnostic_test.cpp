// Diagnostics reach standard error when it is open and are dropped, without failing anything,
// when it is closed.
#include "base/diagnostic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "store_file_fixture.h"

namespace mirelo {
namespace {

// Runs `body` with file descriptor 2 replaced by `fd`, then restores it. A closed stream is
// stood in for by a read-only descriptor: closing 2 itself would let the next file opened take
// its number.
template <class F>
void with_stderr(int fd, F body) {
    int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(fd, STDERR_FILENO);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
}

TEST(Diagnostic, LinesReachStandardError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    with_stderr(fds[1], [] {
        write_stderr_line("first line");
        write_stderr("raw ");
        write_stderr("");
        write_stderr_line("");
    });
    ::close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, "first line\nraw \n");
}

TEST(Diagnostic, ClosedStandardErrorIsIgnored) {
    ::setenv("MIRELO_TRACE_OPEN", "", 1);
    ::setenv("MIRELO_DEBUG_INDEXES", "", 1);
    int unwritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(unwritable, 0);
    with_stderr(unwritable, [] {
        EXPECT_NO_THROW(write_stderr_line("nobody reads this"));
        // Opening a store traces every stage; the trace must not turn into a failure.
        EXPECT_NO_THROW({
            store_test::StoreFile store(
                R"({"nodes": [{"id": "a", "labels": ["P"], "props": {"k": 1}}], "edges": []})");
            EXPECT_EQ(store->node_count, 1u);
        });
    });
    ::close(unwritable);
    ::unsetenv("MIRELO_TRACE_OPEN");
    ::unsetenv("MIRELO_DEBUG_INDEXES");
}

}  // namespace
}  // namespace mirelo
