// Updates: what the application knows about them (the release the last check found,
// whether the gateway refuses this version, whether this start follows an update), the
// checks (20 s after start-up and every 6 hours, on request, once after the gateway's
// refusal), the version marker `last_version` in the data folder, and the installation.
//
// The updater reads the manifest at its endpoint,
//   {"version": "0.2.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the
//    .minisig>"}}}
// and finds a release when its version is newer than the running one. The installer is
// downloaded into memory and checked there with the updater's minisign key before anything
// is written: the signature must verify and its trusted comment must name the version the
// manifest announced ("version:0.2.0"), so an older signed installer served under a newer
// manifest is refused. Only then it is written into a new folder
// "<tmp>/Quillmar AI-<version>-updater-XXXXXX/", made executable and started on its own
// (no shell, no arguments); the application then ends.
//
// Every function that takes the application's state reaches the update state through it
// (`update_service_register` at start-up, which also has the gateway's refusal of this version
// mark the update as required); the checks it starts run on the state's task
// executor, and none starts once that is cleared. Log target: quillmar_desktop::update.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/async_semaphore.hpp"
#include "quillmar/core/support/guarded.hpp"
#include "quillmar/core/support/minisign.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/desktop/shell/context.hpp"

namespace quillmar {
class HttpClient;
}

namespace quillmar::desktop {

struct AppState;

// The update notice for the pages; `null` where there is none.
struct UpdateInfo {
    std::string version;
    bool required = false;
    bool operator==(const UpdateInfo&) const = default;
};

std::string update_info_to_json(const std::optional<UpdateInfo>& info);

// A release the manifest announced for this platform.
struct UpdateRelease {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // the installer
    std::string signature;  // the text of its .minisig file
};

// The manifest key of this platform.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// Where update downloads go: "<tmp>/<prefix>-<version>-updater-XXXXXX".
inline constexpr std::string_view kUpdateFolderPrefix = "Quillmar AI";

// Called for each received piece of the installer: its length and the announced total.
using UpdateChunkCallback =
    std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The updater: the manifest at `settings.endpoint`, signatures checked with
// `settings.public_key`, versions compared with `current_version`.
class Updater {
  public:
    // Fails when the endpoint or the key is missing or not usable.
    static std::expected<Updater, std::string> build(const UpdaterSettings& settings,
                                                     std::string current_version,
                                                     std::shared_ptr<HttpClient> client);

    // The announced release when it is newer than the running version, none when not.
    boost::asio::awaitable<std::expected<std::optional<UpdateRelease>, std::string>> check() const;

    // The installer's bytes, verified (see above).
    boost::asio::awaitable<std::expected<std::string, std::string>> download(
        const UpdateRelease& release, UpdateChunkCallback on_chunk) const;

    // Writes the verified bytes into a new update folder under `temp_dir`, makes the file
    // executable and starts it detached. The installer's path.
    std::expected<std::filesystem::path, std::string> install(
        const UpdateRelease& release, std::string_view bytes,
        const std::filesystem::path& temp_dir) const;

    // Whether `signature` holds for `bytes` and names `version` in its trusted comment.
    std::expected<void, std::string> verify(std::string_view bytes, std::string_view signature,
                                            std::string_view version) const;

  private:
    Updater() = default;
    std::string endpoint_;
    MinisignPublicKey key_;
    std::string current_;
    std::shared_ptr<HttpClient> client_;
};

// The update state, one per process.
struct Updates {
    Guarded<std::optional<UpdateRelease>> pending;
    Guarded<std::optional<std::string>> updated;  // this start follows an update to this version
    AsyncSemaphore check_lock{1};                 // held for a whole check
    std::atomic<bool> required{false};
};

// What the update tasks need besides the state: registered once at start-up.
struct UpdateService {
    std::shared_ptr<Updates> updates;
    UpdaterSettings settings;
    std::string version;                 // the running version
    std::shared_ptr<HttpClient> client;  // made on first use when empty
    std::filesystem::path temp_dir;      // the system's temporary folder when empty
    std::string site;                    // the product web site (https://host), or empty
    // Opens a web page (the changelog); `open_url` of the program by default.
    std::function<std::expected<void, std::string>(const std::string& url)> open_url;
    // Ends the application once the installer runs.
    std::function<void()> quit;
};

void update_service_register(AppState& state, std::shared_ptr<UpdateService> service);
std::shared_ptr<UpdateService> update_service(AppState& state);

// The version parts of a text: numbers separated by ".", "-", "+", up to the first piece
// that is not one.
std::vector<std::uint64_t> update_version_parse(std::string_view text);

// The release a manifest's body announces for this platform: a usable version (it goes into
// a folder name), an installer address allowed by `update_download_url_allowed` and the
// decoded text of its signature file; otherwise the reason it is refused.
std::expected<UpdateRelease, std::string> update_manifest_read(std::string_view body);

// A version goes into a folder name: 1 to 64 of letters, digits, ".", "-" and "+".
bool update_version_text_safe(std::string_view version);

// The installer must come over HTTPS; plain HTTP only from this machine.
bool update_download_url_allowed(std::string_view url);

// The version a trusted comment names ("version:<v>" among its words, the last one when
// several do); none when it names none.
std::optional<std::string_view> update_signed_version(std::string_view trusted_comment);

// The start-up step of the version marker (never fails).
std::shared_ptr<Updates> update_note_version(const std::filesystem::path& data_dir,
                                             std::string_view running_version);

std::optional<UpdateInfo> update_status_snapshot(Updates& updates);

// Takes this start's updated version (the first call only).
std::optional<std::string> update_installed_take(Updates& updates);

// One check, after any other check has finished.
boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> update_check_run(
    std::shared_ptr<AppState> state);

// The periodic checks: 20 s after start, then every 6 hours from the end of each check.
void update_checker_start(const std::shared_ptr<AppState>& state);
boost::asio::awaitable<void> update_periodic_task(std::shared_ptr<AppState> state);

// The gateway no longer serves this version: marks the state and checks once per process.
void update_required_mark(AppState& state);
boost::asio::awaitable<void> update_required_task(std::shared_ptr<AppState> state);

// The tray menu's check: a toast when nothing was found or the check failed.
boost::asio::awaitable<void> update_tray_check_task(std::shared_ptr<AppState> state);
// Spawns it on the update tasks' executor; nothing before the service is registered.
void update_tray_check_start(const std::shared_ptr<AppState>& state);

// Removes leftover update folders ("Quillmar AI-…-updater-…") from the temporary folder.
void update_remove_old_downloads(const std::filesystem::path& temp_dir);

// The changelog page for the player's language ("/zh/changelog/" for zh and zh-tw).
std::string update_changelog_url(std::string_view site, Lang ui_lang);
std::expected<void, std::string> update_changelog_open(AppState& state);

// The percent of a download so far; none without a (non-zero) total.
std::optional<std::uint8_t> update_download_percent(std::uint64_t downloaded,
                                                    std::optional<std::uint64_t> total);

// Body of `update_install`: downloads, verifies, stops the pipeline and starts the
// installer; the application then ends. Rejects "no update to install" without a release.
boost::asio::awaitable<std::expected<void, std::string>> update_install_run(
    std::shared_ptr<AppState> state);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::UpdateInfo> {
    using T = desktop::UpdateInfo;
    static constexpr std::string_view name = "UpdateInfo";
    static constexpr auto fields =
        std::tuple{field("version", &T::version), field("required", &T::required)};
};

}  // namespace quillmar::json
