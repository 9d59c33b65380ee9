// The limit is RLIMIT_NOFILE; the files open are the entries of /proc/self/fd.
#include <sys/resource.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "quillmar/win/open_files.hpp"

namespace quillmar::win {
namespace {

std::size_t as_count(rlim_t limit) {
    if (limit == RLIM_INFINITY || limit > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();  // a descriptor is an int
    return static_cast<std::size_t>(limit);
}

}  // namespace

std::size_t open_files_limit_raise() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return as_count(limit.rlim_cur);
}

std::size_t open_files_free() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    std::size_t open = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++open;
    // The listing held one descriptor of its own while it ran.
    if (open > 0) --open;
    const std::size_t allowed = as_count(limit.rlim_cur);
    return allowed > open ? allowed - open : 0;
}

}  // namespace quillmar::win
