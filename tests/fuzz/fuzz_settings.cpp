// config.json as the program reads it at start-up, written into a temporary folder: any
// content loads (the defaults when it is refused), a migrated file is saved, and loading
// the same place again gives the same settings. The text is also read as the record alone
// and, when taken, written back and read again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fuzz_check.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/desktop/config.hpp"

using namespace quillmar;
namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder() {
        // A memory-backed folder when there is one: every load may save.
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        path = base / ("quillmar-fuzz-config-" + std::to_string(getpid()));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Folder folder;
    const std::string_view text = fuzz::as_text(data, size);

    if (auto config = app_config_from_json(text)) {
        auto again = app_config_from_json(app_config_to_json_pretty(*config));
        fuzz::require(again.has_value() && *again == *config, "settings do not read back the same");
    }

    const fs::path file = folder.path / "config.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    const AppConfig first = config_load(file);
    fuzz::require(first.game == GameId::dota2, "the game is not the first start's");
    fuzz::require(first.version >= config_version, "settings left at an older version");
    fuzz::require(config_load(file) == first, "a second load gives other settings");
    return 0;
}
