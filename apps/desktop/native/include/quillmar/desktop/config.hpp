// The settings file `config.json`: loading with migration of older versions, and saving
// through a temporary file so a reader always finds the old or the new content whole.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "quillmar/core/settings/settings.hpp"

namespace quillmar {

// Reads the settings at `path`; never fails. A missing file gives the defaults silently.
// An invalid one (not UTF-8, or not a valid record) is logged, copied to "config.json.bad"
// and gives the defaults; one that exists but cannot be read is logged and gives the
// defaults. A valid one below the current version is migrated and saved at once. In
// every case `game` comes back as `dota2` (not saved).
AppConfig config_load(const std::filesystem::path& path);

// A settings file that was there and could not be used: the defaults came instead.
struct ConfigReset {
    // The copy "config.json.bad" of the broken file; none when the file could not be read,
    // or not copied.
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
