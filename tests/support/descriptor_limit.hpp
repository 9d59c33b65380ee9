// Tests that open many connections raise their own limit of open descriptors: a stock shell
// starts programs with a soft limit of 1024.
#pragma once

#include <cstddef>

#include "quillmar/win/open_files.hpp"

namespace quillmar::test {

// Raises this process's soft limit of open descriptors to its hard limit (children started
// afterwards inherit it) and returns the limit it now has, for a test to size its floods by.
inline std::size_t descriptor_limit_raise() { return win::open_files_limit_raise(); }

}  // namespace quillmar::test
