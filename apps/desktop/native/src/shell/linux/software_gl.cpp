// The environment the web engine draws in. Without a GPU driver, GL is Mesa's software
// rasterizer (llvmpipe), and the engine's defaults, made for a GPU, cost a game's worth of
// cores for a few small pages:
// - The engine paints the composited overlay's tiles with GL as well, and on a rasterizer
//   that runs on the processor that costs several times what its own processor painting
//   does (which, with GL, still composites the same way).
// - llvmpipe splits every draw among a thread per core, whose waking and waiting costs more
//   than the drawing of a 560 x 300 overlay; drawn on the calling thread it costs half.
// With a GPU none of this is set, and a variable the player set is kept.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

bool gl_is_software(const std::filesystem::path& dri_dir, const EnvLookup& getenv) {
    if (const auto forced = getenv("LIBGL_ALWAYS_SOFTWARE")) {
        const std::string_view v = *forced;
        if (!v.empty() && v != "0" && v != "false" && v != "no") return true;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec)) {
        if (!entry.path().filename().string().starts_with("renderD")) continue;
        if (::access(entry.path().c_str(), R_OK | W_OK) == 0) return false;
    }
    return true;
}

void shell_environment_prepare() {
    if (!gl_is_software("/dev/dri", LoggingEnv{}.getenv)) return;
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    ::setenv("LP_NUM_THREADS", "0", 0);
}

}  // namespace quillmar::desktop
