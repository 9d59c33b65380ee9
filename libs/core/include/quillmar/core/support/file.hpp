// Reading files that other programs put in place (a game's console log, Steam's files, data
// overrides). Such a name may hold a FIFO or a device as well as a file: opening one of those
// for reading can wait for a writer forever, and reading it never ends. These functions open
// without blocking and go on only when the descriptor they opened is a regular file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quillmar {

// The error of a name that is there but is no regular file ("not a regular file").
std::error_code file_not_regular_error();

// What the metadata of a regular file says: its length, which file it is (device and inode:
// a file put in place of another under the same name is another file) and when its content
// last changed.
struct FileStat {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;  // since the epoch
    bool same_file(const FileStat& other) const {
        return device == other.device && inode == other.inode;
    }
};

// An open regular file, closed when it goes.
class RegularFile {
  public:
    // Opens `path` for reading (links followed) without waiting for anything; the open
    // error, or `file_not_regular_error` when the name is a FIFO, device, socket or folder.
    static std::expected<RegularFile, std::error_code> open(const std::filesystem::path& path);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    int fd() const { return fd_; }
    // The file's length now; the error of reading it.
    std::expected<std::uint64_t, std::error_code> size() const;
    // The open file's metadata now; the error of reading it.
    std::expected<FileStat, std::error_code> stat() const;

  private:
    explicit RegularFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The metadata of `path` (links followed) when it says a regular file; the error of reading
// it, or `file_not_regular_error`, otherwise. Reads nothing and opens nothing.
std::expected<FileStat, std::error_code> regular_file_stat(const std::filesystem::path& path);

// The whole file when it is a readable regular file; none otherwise.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace quillmar
