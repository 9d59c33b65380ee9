// The process's budget of open files (descriptors: files, sockets, pipes), which servers
// size themselves by. Any thread.
#pragma once

#include <cstddef>

namespace quillmar::win {

// Raises the soft limit of open files to the hard limit, as servers do at start: a desktop
// session often starts programs with a soft limit of 1024 under a far higher hard one. Returns
// the limit in force afterwards (the soft limit unchanged when it cannot be raised). Call once,
// early at start; programs started later inherit the raised limit.
std::size_t open_files_limit_raise();

// How many more files the process may open now: its soft limit less those open.
std::size_t open_files_free();

}  // namespace quillmar::win
