// POSIX file helpers: positioned reads and writes that retry interrupted calls and continue
// after partial transfers, exclusive creation that never follows a link, and the directory
// operations that saves and sidecars need. Every failure is an IoError; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace mirelo {

// One open file descriptor, closed when dropped.
class File {
  public:
    // An existing file, for reading and writing or for reading only.
    static Result<File> open(const std::string& path, bool writable);
    // An existing regular file for reading; anything else (a directory, a pipe, a device) is
    // refused with InvalidInput "{path}: not a regular file" without blocking on it.
    static Result<File> open_regular(const std::string& path);
    // A new file for reading and writing; fails with AlreadyExists when anything is at the
    // path, a symbolic link included (the link is not followed).
    static Result<File> create_exclusive(const std::string& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Fills `buf` from `offset`; a file that ends first gives UnexpectedEof
    // "failed to fill whole buffer".
    Status<> read_exact_at(uint64_t offset, std::span<uint8_t> buf) const;
    // Writes all of `buf` at `offset`; a write that accepts nothing gives WriteZero
    // "failed to write whole buffer".
    Status<> write_all_at(uint64_t offset, std::span<const uint8_t> buf) const;
    // Flushes the file's data and metadata to stable storage.
    Status<> sync() const;
    Result<uint64_t> size() const;

    int fd() const { return fd_; }

  private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The whole content of a file.
Result<std::string> read_whole_file(const std::string& path);

// `fd`, or a duplicate above 2 in its place when it took the number of a closed standard stream:
// a file opened as "standard error" would receive every diagnostic line.
// requires: fd >= 0; the original is closed when it is replaced.
int keep_off_standard_streams(int fd);

// Renames over an existing target.
Status<> rename_file(const std::string& from, const std::string& to);
Status<> remove_file(const std::string& path);
// Whether anything (a dangling link included) is at the path.
bool path_exists(const std::string& path);
// Whether the path names a regular file, following links.
bool is_regular_file(const std::string& path);
// Whether the path itself is a regular file; a link is not followed and so never counts.
bool is_regular_file_no_follow(const std::string& path);
Result<uint64_t> file_size(const std::string& path);
// The directory part of a path: "." when it has none, "/" for a file in the root.
std::string parent_directory(const std::string& path);
// Replaces the file at `path` whole: `write` creates `path` + ".tmp" exclusively, fills it and
// flushes it (removing it again when it fails after creating it); the temporary file is then
// renamed over the path and the directory flushed. A regular file already at the temporary path
// is a crash's leftover: it is removed and `write` tried once more; anything else there fails
// with AlreadyExists naming the path. A failed rename removes the temporary file.
Status<> replace_through_temporary(const std::string& path,
                                   const std::function<Status<>(const std::string&)>& write);
// Flushes a directory, so that a rename or creation in it survives a crash.
Status<> sync_directory(const std::string& path);
// The names in a directory (without "." and ".."), in ascending byte order.
Result<std::vector<std::string>> list_directory(const std::string& path);

// The loops behind File, over one pread- or pwrite-like call io(offset, data, length) that
// returns the count transferred, or -1 with errno set.
Status<> read_exact_with(const std::function<long(uint64_t, uint8_t*, size_t)>& io, uint64_t offset,
                         std::span<uint8_t> buf);
Status<> write_all_with(const std::function<long(uint64_t, const uint8_t*, size_t)>& io,
                        uint64_t offset, std::span<const uint8_t> buf);

}  // namespace mirelo
