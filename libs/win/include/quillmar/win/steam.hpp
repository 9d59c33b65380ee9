// Steam on this computer: where it is installed, its library folders, the accounts that
// have signed in (the player's persona name is the best guess of their in-game name), and
// the places where a Steam game's console log may be.
//
// On Linux Steam lives in the first existing of ~/.steam/steam (a link, followed),
// ~/.local/share/Steam and the Flatpak's ~/.var/app/com.valvesoftware.Steam/.local/share/Steam;
// the signed-in account is in ~/.steam/registry.vdf. Paths keep "/" and are compared
// component by component, case-sensitively.
//
// Nothing here fails or caches: a missing installation or unreadable file gives none or an
// empty list, and every call reads the files again. Plain functions; any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar::win {

// One account block of loginusers.vdf.
struct SteamUser {
    std::string persona_name;     // "PersonaName", trimmed; never empty
    std::uint64_t steam_id = 0;   // the block's name as a number; 0 when not one
    std::uint64_t timestamp = 0;  // "Timestamp" as a number; 0 when missing or not one
    bool most_recent = false;     // "MostRecent" is exactly "1"
    bool operator==(const SteamUser&) const = default;
};

// The Steam id of a 32-bit account id.
inline constexpr std::uint64_t kSteamIdBase = 76561197960265728ULL;

// The Steam folder: the first of the three places above that exists; none without a home
// folder or when none exists.
std::optional<std::filesystem::path> steam_install_dir();

// The three places Steam may be installed, in the order above, whether they exist or not
// (~/.steam/steam resolved when it can be); empty without a home folder.
std::vector<std::filesystem::path> steam_known_roots();

// Whether two paths name the same folder by their components: a repeated or trailing "/"
// does not matter, letter case does, and nothing is resolved on disk.
bool steam_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// The text of the Steam folder's config/loginusers.vdf; none when there is no Steam folder
// or the file cannot be read as UTF-8 text.
std::optional<std::string> steam_read_loginusers();

// The account blocks of a loginusers.vdf text, in file order; blocks without a persona name
// are left out. Key names match in any ASCII case.
std::vector<SteamUser> steam_parse_loginusers(std::string_view text);

// The 32-bit account id of the signed-in user in a registry.vdf text
// (Registry/HKCU/Software/Valve/Steam/ActiveProcess, "ActiveUser"; key names in any ASCII
// case); none when missing, 0 or not a 32-bit number.
std::optional<std::uint32_t> steam_parse_active_user(std::string_view registry_text);

// The signed-in user of ~/.steam/registry.vdf.
std::optional<std::uint32_t> steam_active_user();

// Whose persona names the player: the user whose Steam id belongs to `active_user`, else the
// greatest (most recent, timestamp), a complete tie going to the later user in the file.
std::optional<std::string> steam_pick_persona(std::span<const SteamUser> users,
                                              std::optional<std::uint32_t> active_user);

// The persona names of all users in file order; empty when the file is missing.
std::vector<std::string> steam_persona_names();

// The persona name of the active or else most recent user; none without users.
std::optional<std::string> steam_active_persona();

// The library roots: `steam_dir` first, then the "path" entries of its
// steamapps/libraryfolders.vdf in file order (a doubled backslash read as one), without
// duplicates. Just `steam_dir` when the file is missing or not UTF-8.
std::vector<std::filesystem::path> steam_library_folders(const std::filesystem::path& steam_dir);

// A library root's console-log path for `game`:
// root/steamapps/common/<game's Steam folder>/<game's console-log path>; none for a game
// without them.
std::optional<std::filesystem::path> steam_game_dir(const std::filesystem::path& root, GameId game);

// Every place the game's console log may be, in the order they are tried: the library
// roots of `steam_dir` (when given), then the known roots not already listed. Empty for a
// game that writes no console log under Steam.
std::vector<std::filesystem::path> console_log_candidates(
    GameId game, const std::optional<std::filesystem::path>& steam_dir);

// The first candidate that exists (file or folder); none when none does.
std::optional<std::filesystem::path> console_log_find(
    GameId game, const std::optional<std::filesystem::path>& steam_dir);

}  // namespace quillmar::win
