// The diagnostics file: one plain-text file for troubleshooting, written on the player's
// request (`export_diagnostics`), in this order:
//
//   Quillmar AI diagnostics
//   App: 0.1.3 (release)
//   Linux: Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)
//   Time: 2026-03-01T19:04:05.123+01:00
//   Account: not signed in
//   Translation: through the Quillmar AI server
//
//   Settings:
//   { ...the settings, the player's names hidden, keys sorted... }
//
//   This session:
//   { ...the pipeline metrics... }
//
//   Log (the last 3000 lines):
//   ...the newest three daily log files' last lines...
//
// It is saved on the Desktop (else in Downloads, else in the data folder) and shown in the
// file manager. No key, token or sign-in code ever appears in it: the sign-in token is
// replaced wherever it would appear, and the settings hold no keys.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/translate/account.hpp"

namespace quillmar::desktop {

struct AppState;

inline constexpr std::size_t kDiagnosticsLogLines = 3000;

// Every member `my_name` or `detected_name` that is not null becomes "(hidden)", at any depth.
void diagnostics_hide_names(nlohmann::json& value);

// The log files of a folder: names "<something>.log" exactly (not ".log", "a.LOG", "a.log.1"),
// in ascending order. A folder that cannot be listed gives none.
std::vector<std::filesystem::path> diagnostics_list_files(const std::filesystem::path& folder);

// The last `lines` lines of the newest three log files (by name), joined by line feeds.
// Unreadable or non-UTF-8 files are skipped.
std::string diagnostics_log_tail(const std::filesystem::path& folder, std::size_t lines);

// "<PRETTY_NAME> (kernel <release>)" from the text of an os-release file; "unknown" in place
// of a missing name.
std::string diagnostics_os_text(std::string_view os_release, std::string_view kernel_release);
// The same for this machine: /etc/os-release (else /usr/lib/os-release) and uname, read
// without starting a process.
std::string os_version_text();

// Local time in RFC 3339 form: offset as +hh:mm, a fraction of 3, 6 or 9 digits (the fewest
// that hold it), none when it is zero.
std::string diagnostics_time_text(std::chrono::system_clock::time_point time);

// The account line's text: "not signed in" without a token; with one, the account
// ("user · route global · agreed") or "signed in; couldn't reach the server: <code>" with
// the failure's short code; just "signed in" when the account was not asked for.
std::string diagnostics_account_text(
    bool signed_in, const std::optional<std::expected<Account, std::string>>& me);

// The folder the file goes to: the first of `desktop` and `downloads` that is set, exists as
// a folder and is not the home folder; else `data_dir`.
std::filesystem::path diagnostics_folder_choose(
    const std::optional<std::filesystem::path>& desktop,
    const std::optional<std::filesystem::path>& downloads, const std::filesystem::path& home,
    const std::filesystem::path& data_dir);

// The user's Desktop (true) or Download folder as the desktop's folder settings name it.
std::optional<std::filesystem::path> diagnostics_user_folder(bool desktop);

// The whole text of the file for the state now, with the account line's text.
std::string diagnostics_text(AppState& state, std::string_view account);

// The account line's text for the current sign-in: with a token, asks the gateway.
boost::asio::awaitable<std::string> diagnostics_account_line();

// What the export does outside the file; tests replace it.
struct DiagnosticsHooks {
    // Shows the written file in the file manager (D-Bus ShowItems, else its folder through
    // GIO); failures are ignored.
    std::function<void(const std::filesystem::path& file)> show_file;
    // The folder to write into; the Desktop/Downloads/data folder choice by default.
    std::function<std::filesystem::path(AppState& state)> folder;
};

// Body of `export_diagnostics`: writes the file and answers its path, or the write error.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> diagnostics_export(
    std::shared_ptr<AppState> state, DiagnosticsHooks hooks = {});

// The file manager's view of `file` (see DiagnosticsHooks::show_file).
void diagnostics_show_file(const std::filesystem::path& file);

}  // namespace quillmar::desktop
