/*
 * Exercises positioned file reads and writes and the directory helpers against a real temporary
 * directory, and the retry loops against fake system calls. The fixture gives each test a fresh
 * directory and empties it afterwards, so tests share no files. The loop test needs no disk: its
 * lambdas play the system call, reporting failure through errno and -1 and progress through a byte
 * count. That makes interruptions and partial transfers repeatable, which a real file would rarely
 * produce on demand.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"

namespace mirelo {
namespace {

class FileIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/mirelo_file_io_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the entries go first; a failed listing is
        // tolerated because this is cleanup.
        auto names = list_directory(dir_);
        if (names.ok()) {
            for (const auto& n : *names)
                (void)remove_file(dir_ + "/" + n);
        }
        ::rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// A view, not a copy: the string must outlive the span. Passing a temporary straight into a call
// works because it lives until the end of that full expression.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(FileIoTest, WritesAndReadsAtOffsetsAndRefusesShortReads) {
    auto file = File::create_exclusive(path("db"));
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_TRUE(file->write_all_at(0, bytes("header")).ok());
    // The header fills bytes 0 to 5 and the page 10 to 13, so the size is 14 and bytes 6 to 9 form
    // a gap nobody wrote.
    ASSERT_TRUE(file->write_all_at(10, bytes("page")).ok());
    EXPECT_EQ(file->size().value(), 14u);
    EXPECT_TRUE(file->sync().ok());

    std::vector<uint8_t> buf(4);
    ASSERT_TRUE(file->read_exact_at(10, buf).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "page");
    // The gap reads as zeros; a read past the end is an unexpected end.
    ASSERT_TRUE(file->read_exact_at(6, buf).ok());
    EXPECT_EQ(buf, std::vector<uint8_t>(4, 0));
    // Four bytes are asked for at 12 but only two remain; the call must fail and not hand back a
    // partial buffer as success.
    auto short_read = file->read_exact_at(12, buf);
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error(),
              (IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}));

    auto reopened = File::open(path("db"), false);
    ASSERT_TRUE(reopened.ok());
    // The explicit length 14 keeps the embedded zero bytes; a plain C string would end after
    // "header". The write below fails because the file was reopened with false.
    EXPECT_EQ(read_whole_file(path("db")).value(), std::string("header\0\0\0\0page", 14));
    EXPECT_FALSE(reopened->write_all_at(0, bytes("x")).ok());
}

TEST(FileIoLoops, RetryInterruptedCallsAndContinueAfterPartialTransfers) {
    std::string disk(10, '.');
    std::vector<size_t> calls;
    int step = 0;
    // Interrupted first, then at most three bytes per call.
    auto writer = [&](uint64_t off, const uint8_t* p, size_t n) -> long {
        // The offset is recorded before the interruption is simulated, so a retried call shows up
        // twice.
        calls.push_back(off);
        if (step++ == 0) {
            errno = EINTR;
            return -1;
        }
        const size_t k = std::min<size_t>(n, 3);
        std::memcpy(disk.data() + off, p, k);
        return static_cast<long>(k);
    };
    ASSERT_TRUE(write_all_with(writer, 2, bytes("abcdefg")).ok());
    EXPECT_EQ(disk, "..abcdefg.");
    // Offset 2 is interrupted and retried, then seven bytes go out as 3 at 2, 3 at 5 and 1 at 8.
    EXPECT_EQ(calls, (std::vector<size_t>{2, 2, 5, 8}));

    // Resetting the counter makes the first read an interrupted one too.
    step = 0;
    auto reader = [&](uint64_t off, uint8_t* p, size_t n) -> long {
        if (step++ == 0) {
            errno = EINTR;
            return -1;
        }
        const size_t k = std::min<size_t>({n, 2, disk.size() - off});
        std::memcpy(p, disk.data() + off, k);
        return static_cast<long>(k);
    };
    std::vector<uint8_t> buf(5);
    ASSERT_TRUE(read_exact_with(reader, 3, buf).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "bcdef");
    // From offset 7 only three bytes are left: two arrive, then one, then a count of 0, which the
    // loop must take as the end of the data.
    std::vector<uint8_t> too_long(5);
    EXPECT_EQ(read_exact_with(reader, 7, too_long).error().message, "failed to fill whole buffer");

    // A write that reports 0 makes no progress; retrying it would loop forever, so it has to
    // become an error.
    auto zero_writer = [](uint64_t, const uint8_t*, size_t) -> long { return 0; };
    EXPECT_EQ(write_all_with(zero_writer, 0, bytes("x")).error(),
              (IoError{IoErrorKind::WriteZero, "failed to write whole buffer"}));
    // Unlike EINTR, other errno values end the loop and are passed on.
    auto failing = [](uint64_t, const uint8_t*, size_t) -> long {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(write_all_with(failing, 0, bytes("x")).error(), IoError::from_errno(ENOSPC));
}

TEST_F(FileIoTest, ExclusiveCreateRefusesAnExistingFileAndAnyLink) {
    ASSERT_TRUE(File::create_exclusive(path("a")).ok());
    ASSERT_TRUE(File::open(path("a"), true)->write_all_at(0, bytes("keep")).ok());
    auto again = File::create_exclusive(path("a"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_whole_file(path("a")).value(), "keep");

    // A link, dangling or not, is never followed into creating or truncating its target.
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(path("a").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(File::create_exclusive(path("dangling")).error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(File::create_exclusive(path("link")).error().kind, IoErrorKind::AlreadyExists);
    EXPECT_FALSE(path_exists(path("elsewhere")));
    EXPECT_EQ(read_whole_file(path("a")).value(), "keep");
}

TEST_F(FileIoTest, DirectoryOperations) {
    EXPECT_EQ(File::open(path("missing"), false).error().kind, IoErrorKind::NotFound);
    EXPECT_FALSE(path_exists(path("missing")));
    EXPECT_EQ(remove_file(path("missing")).error().kind, IoErrorKind::NotFound);

    ASSERT_TRUE(File::create_exclusive(path("db.tmp"))->write_all_at(0, bytes("new")).ok());
    // The old content is one byte longer than the new, so a size of 3 after the rename shows
    // replacement, not overwriting in place.
    ASSERT_TRUE(File::create_exclusive(path("db"))->write_all_at(0, bytes("old!")).ok());
    ASSERT_TRUE(rename_file(path("db.tmp"), path("db")).ok());
    EXPECT_TRUE(sync_directory(dir_).ok());
    EXPECT_EQ(read_whole_file(path("db")).value(), "new");
    EXPECT_EQ(file_size(path("db")).value(), 3u);
    EXPECT_FALSE(path_exists(path("db.tmp")));

    // Created b before a, while the listing is expected in name order and without the dot entries.
    ASSERT_TRUE(File::create_exclusive(path("db.vec.b")).ok());
    ASSERT_TRUE(File::create_exclusive(path("db.vec.a")).ok());
    EXPECT_EQ(list_directory(dir_).value(),
              (std::vector<std::string>{"db", "db.vec.a", "db.vec.b"}));
    EXPECT_EQ(list_directory(path("db")).error().kind, IoErrorKind::Other);  // not a directory

    EXPECT_TRUE(is_regular_file(path("db")));
    EXPECT_FALSE(is_regular_file(dir_));
    EXPECT_FALSE(is_regular_file(path("missing")));
}

TEST_F(FileIoTest, OpenRegularRefusesWhatIsNotAFileWithoutBlocking) {
    ASSERT_TRUE(File::create_exclusive(path("side"))->write_all_at(0, bytes("v")).ok());
    EXPECT_TRUE(File::open_regular(path("side")).ok());
    // Opening a FIFO for plain reading waits for a writer. None exists here, so a blocking open
    // would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    auto fifo = File::open_regular(path("fifo"));
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error(), IoError::invalid_input(path("fifo") + ": not a regular file"));
    EXPECT_EQ(File::open_regular(dir_).error().kind, IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace mirelo
