// The environment the web engine draws in. Without a GPU driver, GL is Mesa's software
// rasterizer (llvmpipe), and two of the engine's defaults, made for a GPU, then cost far
// more processor time than the pages need:
// - The composited overlay's tiles are painted through GL too; through the software
//   rasterizer that costs several times what painting them on the processor does (they
//   are composited through GL all the same).
// - llvmpipe splits every draw among a thread per core, whose waking and waiting costs more
//   than drawing a 560 x 300 overlay; drawn on the calling thread it costs about half.
// With a GPU nothing is set, and a variable the player set is kept.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

namespace {

// Whether Mesa takes a variable's value as true: "1", or "true", "yes" or "y" in any case.
// Anything else, "0", "no" and "off" among it, is not.
bool mesa_true(std::string_view v) {
    return v == "1" || ascii_iequals(v, "true") || ascii_iequals(v, "yes") || ascii_iequals(v, "y");
}

}  // namespace

bool gl_is_software(const std::filesystem::path& dri_dir, const EnvLookup& getenv) {
    if (const auto forced = getenv("LIBGL_ALWAYS_SOFTWARE"); forced && mesa_true(*forced))
        return true;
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
