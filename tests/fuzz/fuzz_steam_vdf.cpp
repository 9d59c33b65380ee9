// Steam's .vdf files as the Steam module reads them: the accounts of loginusers.vdf (and
// the persona picked from them), the signed-in account of registry.vdf, and the library
// roots of a libraryfolders.vdf written into a temporary Steam folder.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/win/steam.hpp"

using namespace quillmar;
using namespace quillmar::win;
namespace fs = std::filesystem;

namespace {

// Runs the same bytes through three readers, two taking the text directly and one reading it from
// disk. The users and the active account found by the first two feed the persona pick. The folder
// is made on first use, named by process id so that parallel runs stay apart, and kept for later
// inputs. An abort skips its destructor and leaves it behind.
struct SteamFolder {
    fs::path path;
    SteamFolder() {
        path = fs::temp_directory_path() / ("quillmar-fuzz-steam-" + std::to_string(getpid()));
        fs::create_directories(path / "steamapps");
    }
    ~SteamFolder() {
        // Takes the error code so that a failed removal doesn't throw out of the destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& steam_dir() {
    static const SteamFolder folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const bool utf8 = json::is_utf8(text);

    const auto users = steam_parse_loginusers(text);
    for (const SteamUser& u : users) {
        fuzz::require(!u.persona_name.empty(), "a user without a persona name");
        fuzz::require(text_trim(u.persona_name) == u.persona_name, "persona name not trimmed");
        // Valid names are demanded only when the whole input was valid UTF-8.
        fuzz::require(!utf8 || json::is_utf8(u.persona_name), "persona name not UTF-8");
    }
    const auto active = steam_parse_active_user(text);
    fuzz::require(!active || *active != 0, "account id 0 taken as signed in");
    if (const auto picked = steam_pick_persona(users, active)) {
        fuzz::require(std::ranges::any_of(
                          users, [&](const SteamUser& u) { return u.persona_name == *picked; }),
                      "picked a persona no user has");
    } else {
        // An active id that matches no user must still yield a persona; only an empty user list
        // may give none.
        fuzz::require(users.empty(), "no persona picked among users");
    }

    {
        // The stream is a temporary, closed at the end of the statement, so the reader below finds
        // the complete text.
        std::ofstream(steam_dir() / "steamapps" / "libraryfolders.vdf",
                      std::ios::binary | std::ios::trunc)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto roots = steam_library_folders(steam_dir());
    fuzz::require(!roots.empty() && roots.front() == steam_dir(),
                  "the Steam folder is not the first root");
    // Compares each pair once: three roots give (0,1), (0,2) and (1,2).
    for (std::size_t i = 0; i < roots.size(); ++i)
        for (std::size_t j = i + 1; j < roots.size(); ++j)
            fuzz::require(!steam_paths_equal(roots[i], roots[j]), "a library root listed twice");
    return 0;
}
