// Tests that open many connections raise their own limit of open descriptors: a stock shell
// starts programs with a soft limit of 1024.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace quillmar::test {

// Raises this process's soft limit of open descriptors to its hard limit (children started
// afterwards inherit it) and returns the limit it now has, for a test to size its floods by.
inline std::size_t descriptor_limit_raise() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quillmar::test
