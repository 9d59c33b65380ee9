// The settings file `config.json`: loading with migration of older versions, and saving
// through a temporary file so a reader always finds the old or the new content whole.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "quillmar/core/settings/settings.hpp"

namespace quillmar {

// The largest settings file that is read. The settings with every free text at its length
// below take a few KiB; a larger file is refused before it is read whole.
inline constexpr std::size_t kConfigFileMaxBytes = std::size_t{1} << 20;

// The longest each free text of the settings may be, in characters (a console-log path in
// bytes). The game settings page lets the player type a name of 64; the other texts are no
// page's to edit (the stream badge's text, the provider ids, hotkey combos and the consent's
// time are chosen from lists or written by the program) and get room well beyond any value
// they take. A path is never longer than the system's path limit.
inline constexpr std::size_t kConfigNameMaxChars = 64;    // my_name, detected_name
inline constexpr std::size_t kConfigBrandMaxChars = 200;  // stream.brand_text
inline constexpr std::size_t kConfigWordMaxChars = 64;    // ids, combos, consent.accepted_at
inline constexpr std::size_t kConfigPathMaxBytes = 4096;  // console_log

// Cuts every free text longer than its length above to its first characters, and drops a
// console-log path longer than a path can be, each with a WARN naming the field. Loading
// and `save_config` both apply it.
void config_limit_texts(AppConfig& config);

// Reads the settings at `path`; never fails. A missing file gives the defaults silently.
// An invalid one (larger than kConfigFileMaxBytes, not UTF-8, or not a valid record), or
// one this user may not read, is logged, kept as "config.json.bad" (copied; moved when it
// cannot be read) and gives the defaults; one that exists but cannot be read for another
// reason (a folder) is logged and gives the defaults. The free texts of a valid one are
// limited (`config_limit_texts`); one below the current version is migrated and saved at
// once. In every case `game` comes back as `dota2` (not saved).
AppConfig config_load(const std::filesystem::path& path);

// A settings file that was there and could not be used: the defaults came instead.
struct ConfigReset {
    // The file kept as "config.json.bad"; none when it could not be kept, or was not (a
    // folder at the path, a read that failed).
    std::optional<std::filesystem::path> kept_as;
};

// `config_load`, telling in `reset` whether the file was there and not used.
AppConfig config_load(const std::filesystem::path& path, std::optional<ConfigReset>& reset);

// Writes `config` to `path` as pretty JSON: creates the folder, writes and flushes
// "config.json.tmp", moves it over the file and flushes the folder. Saves never overlap
// (they share a lock). Logs nothing; the error is the failed operation's.
std::expected<void, std::error_code> config_save(const AppConfig& config,
                                                 const std::filesystem::path& path);

}  // namespace quillmar
