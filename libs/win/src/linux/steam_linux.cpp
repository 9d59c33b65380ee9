// Where Steam lives on Linux: the native install's ~/.steam/steam link and its usual target,
// and the Flatpak's folder; the signed-in account in ~/.steam/registry.vdf, which stands in
// for the registry keys Steam keeps on Windows.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "quillmar/win/steam.hpp"
#include "steam_files.hpp"

namespace quillmar::win {
namespace {

namespace fs = std::filesystem;

// HOME, else the account's home folder; none when neither is known.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || !*found->pw_dir)
        return std::nullopt;
    return fs::path(found->pw_dir);
}

}  // namespace

std::vector<fs::path> steam_known_roots() {
    const auto home = home_dir();
    if (!home) return {};
    fs::path link = *home / ".steam" / "steam";
    std::error_code ec;
    if (fs::path resolved = fs::canonical(link, ec); !ec) link = std::move(resolved);
    return {std::move(link), *home / ".local" / "share" / "Steam",
            *home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam"};
}

std::optional<fs::path> steam_install_dir() {
    for (fs::path& root : steam_known_roots()) {
        std::error_code ec;
        if (fs::exists(fs::status(root, ec))) return std::move(root);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> steam_active_user() {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    const auto text = read_text_file(*home / ".steam" / "registry.vdf");
    if (!text) return std::nullopt;
    return steam_parse_active_user(*text);
}

}  // namespace quillmar::win
