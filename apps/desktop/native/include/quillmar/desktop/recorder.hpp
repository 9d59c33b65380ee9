// A play-session recording while it runs.
#pragma once

#include <filesystem>

namespace quillmar::desktop {

struct Recorder {
    std::filesystem::path folder;  // where the recording's files are written
};

}  // namespace quillmar::desktop
