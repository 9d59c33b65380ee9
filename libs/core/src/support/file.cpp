/*
 * Opens, inspects and reads files while refusing whatever is not a regular file. An open file is
 * owned by a move-only style handle that closes its descriptor, and system failures are returned
 * as error codes instead of being thrown. Reading a whole file goes through that handle, while the
 * path-only query uses stat without opening.
 */
#include "quillmar/core/support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quillmar {
namespace {

class FileErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "quillmar.file"; }
    // The number is ignored because the category has a single error.
    std::string message(int) const override { return "not a regular file"; }
};

// Must be called straight after the failed system call, before another one changes errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

FileStat file_stat_of(const struct stat& st) {
    return {.size = static_cast<std::uint64_t>(st.st_size),
            .device = static_cast<std::uint64_t>(st.st_dev),
            .inode = static_cast<std::uint64_t>(st.st_ino),
            .modified_ns =
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// The category is a static object because error codes refer to it by address. The value is 1,
// since 0 would read as success.
std::error_code file_not_regular_error() {
    static const FileErrorCategory category;
    return {1, category};
}

std::expected<RegularFile, std::error_code> RegularFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and a device does not
    // wait for its carrier; it does not change how a regular file reads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    // Takes ownership at once, so the early returns below close the descriptor.
    RegularFile file(fd);
    struct stat st {};
    // The error is built before the handle's destructor runs, so close can't disturb the errno it
    // holds.
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    // The check is made on the open descriptor, so it holds for the very file that will be read,
    // even if the path is replaced.
    if (!S_ISREG(st.st_mode)) return std::unexpected(file_not_regular_error());
    return file;
}

// -1 marks the source as empty, and its destructor then closes nothing.
RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint64_t, std::error_code> RegularFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileStat, std::error_code> RegularFile::stat() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    return file_stat_of(st);
}

std::expected<FileStat, std::error_code> regular_file_stat(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(file_not_regular_error());
    return file_stat_of(st);
}

// Any failure gives nullopt, while an empty file gives an empty string.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    auto file = RegularFile::open(path);
    if (!file) return std::nullopt;
    std::string bytes;
    // The size only saves reallocations. The loop reads until end of file, so a file that grows or
    // shrinks meanwhile is still handled.
    if (const auto size = file->size()) bytes.reserve(static_cast<std::size_t>(*size));
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(file->fd(), buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            // Zero bytes is the end of the file. Below, EINTR repeats the read, and any other
            // error drops what was gathered.
            return bytes;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace quillmar
