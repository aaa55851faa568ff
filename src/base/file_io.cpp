/*
 * Wraps POSIX descriptors and paths so that failures come back as IoError values built from errno.
 * File owns one descriptor; its positioned reads and writes hand a pread or pwrite lambda to two
 * shared loops, which deal with short transfers and interrupted calls, so File keeps no file
 * position of its own. replace_through_temporary joins the path helpers into one save: the
 * callback fills a temporary file, a rename puts it over the target, and a flush of the parent
 * directory makes the rename durable. That order matters, because the old content stays at the
 * path until the new one is complete.
 */
#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

namespace mirelo {

namespace {

// Call this directly after the failing system call: another library call in between may overwrite
// errno.
IoError errno_error() {
    return IoError::from_errno(errno);
}

// Single transfers stay below what every platform accepts for one call.
constexpr size_t kMaxChunk = static_cast<size_t>(INT_MAX) & ~static_cast<size_t>(4095);

}  // namespace

// The cursor `done` moves both the file offset and the buffer position, so a short read simply
// resumes where it stopped. An empty buffer succeeds without calling `io`. After an error the
// front of the buffer may already hold data.
Status<> read_exact_with(const std::function<long(uint64_t, uint8_t*, size_t)>& io, uint64_t offset,
                         std::span<uint8_t> buf) {
    size_t done = 0;
    while (done < buf.size()) {
        // kMaxChunk is 2147483647 rounded down to a multiple of 4096, that is 2147479552. A 3 GiB
        // buffer (3221225472 bytes) therefore takes at least two calls, of 2147479552 and
        // 1073745920 bytes.
        const long n = io(offset + done, buf.data() + done, std::min(buf.size() - done, kMaxChunk));
        if (n < 0) {
            // An interrupted call transferred nothing, so `done` is unchanged and the same range
            // is asked for again.
            if (errno == EINTR)
                continue;
            return Err{errno_error()};
        }
        if (n == 0)
            return Err{IoError::unexpected_eof("failed to fill whole buffer")};
        done += static_cast<size_t>(n);
    }
    return {};
}

Status<> write_all_with(const std::function<long(uint64_t, const uint8_t*, size_t)>& io,
                        uint64_t offset, std::span<const uint8_t> buf) {
    size_t done = 0;
    while (done < buf.size()) {
        const long n = io(offset + done, buf.data() + done, std::min(buf.size() - done, kMaxChunk));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err{errno_error()};
        }
        // Zero bytes accepted is no errno failure, but retrying it could loop forever, so it
        // becomes an error of its own.
        if (n == 0)
            return Err{IoError{IoErrorKind::WriteZero, "failed to write whole buffer"}};
        done += static_cast<size_t>(n);
    }
    return {};
}

int keep_off_standard_streams(int fd) {
    if (fd > STDERR_FILENO)
        return fd;
    // F_DUPFD_CLOEXEC picks the lowest free number from 3 upwards and sets close-on-exec on the
    // copy, which a plain dup would lose.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return fd;  // no descriptor to spare: keep the one we have
    ::close(fd);
    return moved;
}

Result<File> File::open(const std::string& path, bool writable) {
    int opened;
    do
        opened = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return Err{errno_error()};
    const int fd = keep_off_standard_streams(opened);
    return File(fd);
}

Result<File> File::open_regular(const std::string& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; cleared once checked.
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened < 0)
        return Err{errno_error()};
    const int fd = keep_off_standard_streams(opened);
    // Takes ownership before the checks below, so that each early return closes the descriptor.
    File file(fd);
    struct stat st;
    // Checks the opened descriptor rather than the path, so the answer holds for the very file
    // that will be read, even if the path is renamed meanwhile.
    if (::fstat(fd, &st) != 0)
        return Err{errno_error()};
    if (!S_ISREG(st.st_mode))
        return Err{IoError::invalid_input(path + ": not a regular file")};
    // The flags are read first and written back with one bit cleared, so the other status flags
    // stay as they were.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Err{errno_error()};
    return file;
}

Result<File> File::create_exclusive(const std::string& path) {
    // O_EXCL makes the existence check and the creation one atomic step. The mode 0644 is further
    // narrowed by the process umask.
    int opened;
    do
        opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return Err{errno_error()};
    const int fd = keep_off_standard_streams(opened);
    return File(fd);
}

File::File(File&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then leave the object
    // empty.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0)
        ::close(fd_);
}

Status<> File::read_exact_at(uint64_t offset, std::span<uint8_t> buf) const {
    return read_exact_with(
        [fd = fd_](uint64_t off, uint8_t* p, size_t n) {
            return static_cast<long>(::pread(fd, p, n, static_cast<off_t>(off)));
        },
        offset, buf);
}

Status<> File::write_all_at(uint64_t offset, std::span<const uint8_t> buf) const {
    return write_all_with(
        [fd = fd_](uint64_t off, const uint8_t* p, size_t n) {
            return static_cast<long>(::pwrite(fd, p, n, static_cast<off_t>(off)));
        },
        offset, buf);
}

Status<> File::sync() const {
    while (::fsync(fd_) != 0) {
        if (errno != EINTR)
            return Err{errno_error()};
    }
    return {};
}

Result<uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        return Err{errno_error()};
    return static_cast<uint64_t>(st.st_size);
}

Result<std::string> read_whole_file(const std::string& path) {
    MIRELO_TRY(File file, File::open(path, false));
    MIRELO_TRY(uint64_t size, file.size());
    std::string out;
    // Spare room at the end lets the JSON reader parse the content in place.
    out.reserve(static_cast<size_t>(size) + 64);
    size_t done = 0;
    // The size is a hint: read until the end, whether the file shrank or grew meanwhile.
    char chunk[65536];
    for (;;) {
        // While `done` is below the reported size, data goes straight into the string; after that
        // it goes through `chunk`. With a size of 10 and a file cut to 4 bytes, the second read
        // returns 0 and the string is trimmed to 4.
        const bool direct = done < size;
        char* target = direct ? nullptr : chunk;
        if (direct) {
            out.resize(static_cast<size_t>(size));
            target = out.data() + done;
        }
        const size_t want =
            direct ? std::min(static_cast<size_t>(size) - done, kMaxChunk) : sizeof(chunk);
        const ssize_t n = ::pread(file.fd(), target, want, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err{errno_error()};
        }
        if (n == 0)
            break;
        // Here the string holds exactly `done` bytes, because direct reading ended at the full
        // size, so appending keeps the content contiguous.
        if (!direct)
            out.append(chunk, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

Status<> rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Err{errno_error()};
    return {};
}

Status<> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        return Err{errno_error()};
    return {};
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_regular_file_no_follow(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<uint64_t> file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return Err{errno_error()};
    return static_cast<uint64_t>(st.st_size);
}

std::string parent_directory(const std::string& path) {
    // `a/b/c` gives `a/b`, `c` gives `.` and `/c` gives `/`. The results are meant to be opened as
    // directories, which an empty string could not be.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

Status<> replace_through_temporary(const std::string& path,
                                   const std::function<Status<>(const std::string&)>& write) {
    const std::string temporary = path + ".tmp";
    Status<> written = write(temporary);
    // Only AlreadyExists leads to a second attempt; other failures of `write` go to the caller
    // through the status check below.
    if (!written && written.error().kind == IoErrorKind::AlreadyExists) {
        // A crash during an earlier save or import leaves its temporary file behind; a regular
        // file there is such a leftover. Anything else is not ours to remove.
        struct stat st;
        if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return Err{IoError{
                IoErrorKind::AlreadyExists,
                fmt::format("{}: the temporary file's path is taken by something that is not a "
                            "regular file (a link, a directory or another kind); move it away",
                            temporary)}};
        }
        // ENOENT is accepted, since the leftover being gone already is the state wanted here.
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
            const IoError e = errno_error();
            return Err{
                IoError{e.kind, fmt::format("{}: cannot remove the leftover temporary file: {}",
                                            temporary, e.message)}};
        }
        written = write(temporary);
        if (!written && written.error().kind == IoErrorKind::AlreadyExists) {
            return Err{IoError{IoErrorKind::AlreadyExists,
                               fmt::format("{}: {}", temporary, written.error().message)}};
        }
    }
    MIRELO_TRY_STATUS(std::move(written));
    if (Status<> renamed = rename_file(temporary, path); !renamed) {
        (void)remove_file(temporary);
        return renamed;
    }
    // An error from this flush reaches the caller although the rename has already happened, so the
    // path then holds the new content.
    return sync_directory(parent_directory(path));
}

Status<> sync_directory(const std::string& path) {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Err{errno_error()};
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            // Saved now because the close below may change errno.
            err = errno;
            break;
        }
    }
    ::close(fd);
    if (err != 0)
        return Err{IoError::from_errno(err)};
    return {};
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return Err{errno_error()};
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0)
        return Err{IoError::from_errno(err)};
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace mirelo
