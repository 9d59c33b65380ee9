/*
 * Finds, downloads, verifies and starts application updates, and remembers between runs which
 * version ran last. Periodic checks, tray checks and the check made after the server refuses this
 * version go through update_check_run, which stores a newer release as pending in the shared
 * Updates record and emits an event. Installation copies that pending release, downloads it into
 * memory, verifies its signature, stops the pipeline, then writes and starts the installer. So
 * update_service_register has to run first, and a check must have found a release before
 * update_install_run has anything to do.
 */
#include "quillmar/desktop/updates/update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/core/translate/http.hpp"
#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/launch.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Created on the first call, not during static initialisation, so it doesn't depend on the order
// in which other globals are set up.
const auto& update_log() {
    static const auto log = logger("quillmar_desktop::update");
    return log;
}

constexpr std::chrono::seconds kFirstCheckDelay{20};
// Counted from the end of one check to the start of the next, because the periodic loop sleeps
// after the check returns.
constexpr std::chrono::seconds kCheckInterval{6 * 3600};
constexpr std::chrono::milliseconds kInstallPause{1500};
constexpr std::chrono::seconds kManifestTimeout{30};
constexpr std::chrono::minutes kDownloadTimeout{30};
// The largest installer taken into memory.
constexpr std::uint64_t kMaxInstaller = std::uint64_t{1} << 30;
// Lives in the data directory and holds just the version text; the temporary file beside it adds
// ".tmp" to this name.
constexpr std::string_view kMarkerFile = "last_version";

// A task of the update module whose failure is logged, never thrown at the runtime.
void spawn_update_task(AppState& state, asio::awaitable<void> task, std::string_view what) {
    const std::optional<asio::any_io_executor> executor = state.task_executor.copy();
    // The coroutine has not begun at this point, as an asio awaitable starts only when awaited or
    // spawned. Returning here destroys it without running any of its body.
    if (!executor) return;  // the runtime is stopping
    // The name is copied into a string because the handler runs after this function has returned,
    // when the caller's view may no longer be valid.
    asio::co_spawn(*executor, std::move(task), [what = std::string(what)](std::exception_ptr e) {
        if (!e) return;
        try {
            // Thrown again so that the logging call runs inside a catch block, where there is a
            // current exception to describe.
            std::rethrow_exception(e);
        } catch (...) {
            log_current_panic(what);
        }
    });
}

// The timer lives in the coroutine frame, so it outlasts the wait. A cancelled wait comes out as
// an exception, which also ends a loop that is sleeping here.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// A client set on the service wins. Otherwise all calls share one client, created on first use.
std::shared_ptr<HttpClient> service_client(const UpdateService& service) {
    if (service.client) return service.client;
    static const std::shared_ptr<HttpClient> shared = http_client_new();
    return shared;
}

fs::path service_temp_dir(const UpdateService& service) {
    if (!service.temp_dir.empty()) return service.temp_dir;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

// Strictly greater: the running version is not newer than itself, so neither check() nor verify()
// accepts it again.
bool newer(std::string_view candidate, std::string_view current) {
    return update_version_parse(candidate) > update_version_parse(current);
}

// The whole trimmed value must be a number that fits 64 bits. "1024" gives 1024, while "1024,
// 1024", "-1" and an overflowing number give nothing. The result feeds the progress display only;
// the size limit in download() counts received bytes.
std::optional<std::uint64_t> content_length(const HttpHead& head) {
    const auto value = head.header("content-length");
    if (!value) return std::nullopt;
    const std::string_view text = text_trim(*value);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string transport_text(const TransportError& error) {
    return error.message;
}

}  // namespace

// ---- records ----

std::string update_info_to_json(const std::optional<UpdateInfo>& info) {
    return info ? json::to_json(*info) : std::string("null");
}

// The service is stored before the refusal callback is installed, because update_required_mark
// does nothing when it finds no service.
void update_service_register(AppState& state, std::shared_ptr<UpdateService> service) {
    *state.update_service.lock() = std::move(service);
    *state.version_refused.lock() = update_required_mark;
}

// Hands out a shared owner, so a coroutine holding it keeps the service alive across its
// suspensions even if another one is registered meanwhile.
std::shared_ptr<UpdateService> update_service(AppState& state) {
    return state.update_service.copy();
}

// ---- versions and the marker ----

std::shared_ptr<Updates> update_note_version(const fs::path& data_dir,
                                             std::string_view running_version) {
    // Only a step upwards counts as an update. With 1.4.0 stored and 1.5.0 running, updated
    // becomes 1.5.0 and the marker is rewritten; with 1.5.0 stored and 1.4.0 running, only the
    // marker is rewritten. A first run has no marker, so it writes one and reports no update.
    auto updates = std::make_shared<Updates>();
    const fs::path path = data_dir / kMarkerFile;
    std::optional<std::string> stored;
    if (std::ifstream in(path, std::ios::binary); in) {
        std::ostringstream text;
        text << in.rdbuf();
        // Text that sanitizing would change is not valid UTF-8 and counts as no marker at all, so
        // it is overwritten below.
        if (!in.bad() && sanitize_utf8(text.str()) == text.str()) stored = text.str();
    }
    if (stored) {
        const auto before = update_version_parse(*stored);
        if (!before.empty() && before < update_version_parse(running_version))
            *updates->updated.lock() = std::string(running_version);
    }
    // Trimmed before comparing, so a trailing newline alone doesn't cause a rewrite.
    if (!stored || text_trim(*stored) != running_version) {
        // Written whole: a new file beside it, then renamed over it.
        const fs::path tmp = data_dir / (std::string(kMarkerFile) + ".tmp");
        std::error_code ec;
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << running_version;
            // Closing flushes the buffered text, so a write error shows in the stream's state
            // before the rename is tried.
            out.close();
            if (!out) ec = std::error_code(errno ? errno : EIO, std::generic_category());
        }
        if (!ec) fs::rename(tmp, path, ec);
        // Failing to write the marker doesn't stop the start. The old marker stays, so the next
        // start compares with it again and can report the same update once more.
        if (ec) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            update_log()->info("couldn't note the version: {}: {}", path.string(), ec.message());
        }
    }
    if (auto updated = updates->updated.copy()) update_log()->info("updated version={}", *updated);
    return updates;
}

// Without a pending release this returns nothing, even when required is set: a refusal by the
// server shows up here only once a check has found something to install.
std::optional<UpdateInfo> update_status_snapshot(Updates& updates) {
    const bool required = updates.required.load();
    const auto pending = updates.pending.lock();
    if (!*pending) return std::nullopt;
    return UpdateInfo{.version = (*pending)->version, .required = required};
}

// Takes the value out under the lock, so the first caller gets the version and later callers get
// nothing.
std::optional<std::string> update_installed_take(Updates& updates) {
    auto updated = updates.updated.lock();
    return std::exchange(*updated, std::nullopt);
}

// ---- the updater ----

std::expected<Updater, std::string> Updater::build(const UpdaterSettings& settings,
                                                   std::string current_version,
                                                   std::shared_ptr<HttpClient> client) {
    if (settings.endpoint.empty())
        return std::unexpected("no update endpoint is set in this build");
    // verify() relies on the version named inside the signature, so settings that don't promise
    // one are refused before any request is made.
    if (!settings.version_bound_signatures)
        return std::unexpected("updates must be signed for their version");
    auto key = minisign_public_key_from_base64(settings.public_key);
    if (!key)
        return std::unexpected(fmt::format("the updater's key is not usable: {}", key.error()));
    Updater updater;
    updater.endpoint_ = settings.endpoint;
    updater.key_ = *key;
    updater.current_ = std::move(current_version);
    updater.client_ = client ? std::move(client) : http_client_new();
    return updater;
}

// Has three outcomes: an error text, an empty optional when there is nothing newer, or the
// release. With 2.1.0 running, a manifest announcing 2.1.0 gives the empty optional.
asio::awaitable<std::expected<std::optional<UpdateRelease>, std::string>> Updater::check() const {
    HttpRequest request;
    request.url = endpoint_;
    request.timeout = kManifestTimeout;
    request.headers.push_back({"Accept", "application/json"});
    auto answer = co_await client_->fetch(std::move(request));
    if (!answer)
        co_return std::unexpected(
            fmt::format("couldn't fetch the update manifest: {}", transport_text(answer.error())));
    // Tested before the range check: 204 lies within 200 to 299 and would otherwise be read as a
    // manifest.
    if (answer->head.status == 204) co_return std::nullopt;  // nothing announced
    if (answer->head.status < 200 || answer->head.status > 299)
        co_return std::unexpected(
            fmt::format("the update server answered with status {}", answer->head.status));
    auto release = update_manifest_read(answer->body);
    if (!release) co_return std::unexpected(release.error());
    if (!newer(release->version, current_)) co_return std::nullopt;
    co_return std::move(*release);
}

// The signature is checked first, because the version text taken from it means something only once
// it has passed. A valid signature alone is not enough: an installer signed for 1.2.0 but
// announced as 1.5.0 passes the first step and is refused at the comparison.
std::expected<void, std::string> Updater::verify(std::string_view bytes, std::string_view signature,
                                                 std::string_view version) const {
    auto trusted = minisign_verify(key_, signature, bytes);
    if (!trusted)
        return std::unexpected(
            fmt::format("the update's signature is refused: {}", trusted.error()));
    const std::optional<std::string_view> signed_for = update_signed_version(*trusted);
    if (!signed_for)
        return std::unexpected(
            "the update's signature does not name the version it was signed for");
    // Compared as exact text, not as parsed versions, so "1.5" and "1.5.0" do not match.
    if (*signed_for != version)
        return std::unexpected(
            fmt::format("the update's signature is for version {}, not for the announced {}",
                        sanitize_utf8(*signed_for), version));
    // Repeated here although check() filters too, so the rule holds for whatever release the
    // caller passes in.
    if (!newer(version, current_))
        return std::unexpected(fmt::format("version {} is not newer than {}", version, current_));
    return {};
}

// Returns the installer only after verify() has accepted all of it. The callback runs earlier, on
// bytes not yet verified, and gets the size of each chunk, not a running total.
asio::awaitable<std::expected<std::string, std::string>> Updater::download(
    const UpdateRelease& release, UpdateChunkCallback on_chunk) const {
    if (!update_download_url_allowed(release.url))
        co_return std::unexpected("the installer's address is not an https address");
    HttpRequest request;
    request.url = release.url;
    request.timeout = kDownloadTimeout;
    auto stream = co_await client_->open(std::move(request));
    if (!stream)
        co_return std::unexpected(
            fmt::format("couldn't download the update: {}", transport_text(stream.error())));
    if (stream->status() < 200 || stream->status() > 299)
        co_return std::unexpected(
            fmt::format("the update server answered with status {}", stream->status()));
    // May be empty; the download then goes on and the callback is told no total.
    const std::optional<std::uint64_t> total = content_length(stream->head());
    std::string bytes;
    while (true) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk)
            co_return std::unexpected(
                fmt::format("couldn't download the update: {}", transport_text(chunk.error())));
        // An empty optional marks the normal end of the body; a broken transfer arrives as an
        // error above.
        if (!*chunk) break;
        // Tested before appending, so the buffer never grows past the limit whatever length the
        // server declared. Exactly 1 GiB, 1073741824 bytes, is still accepted.
        if (bytes.size() + (*chunk)->size() > kMaxInstaller)
            co_return std::unexpected("the update's installer is too large");
        bytes += **chunk;
        if (on_chunk) on_chunk((*chunk)->size(), total);
    }
    // Checked in memory: nothing unverified is ever written.
    if (auto verified = verify(bytes, release.signature, release.version); !verified)
        co_return std::unexpected(verified.error());
    co_return bytes;
}

// Does not check the signature itself, so the bytes must come from a successful download(). The
// disk work blocks, which is why update_install_run calls it on the blocking pool.
std::expected<fs::path, std::string> Updater::install(const UpdateRelease& release,
                                                      std::string_view bytes,
                                                      const fs::path& temp_dir) const {
    // The version becomes part of a folder name and a file name below, so it has to pass this test
    // before any path is built.
    if (!update_version_text_safe(release.version))
        return std::unexpected("the update's version is not usable");
    // mkdtemp replaces the six X characters in place, so this must be a writable string, and
    // afterwards it holds the real path. The folder is open to its owner only. The "-updater-"
    // part is what update_remove_old_downloads looks for later.
    std::string folder_template =
        (temp_dir / fmt::format("{}-{}-updater-XXXXXX", kUpdateFolderPrefix, release.version))
            .string();
    if (!::mkdtemp(folder_template.data()))
        return std::unexpected(
            fmt::format("couldn't create the update folder: {}", std::strerror(errno)));
    const fs::path installer = fs::path(folder_template) /
                               fmt::format("{}-{}-installer", kUpdateFolderPrefix, release.version);
    // O_EXCL fails if the file already exists, O_CLOEXEC keeps the descriptor out of started
    // programs, and mode 0700 gives the owner the execute permission needed to start it.
    const int fd = ::open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0)
        return std::unexpected(
            fmt::format("couldn't write the installer: {}", std::strerror(errno)));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // A signal interrupted the call before anything was written, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Zero is treated as a failure too; otherwise the loop could spin without making progress.
        if (n <= 0) {
            // Saved first, because close may change errno before the message is built.
            const int error = errno;
            ::close(fd);
            return std::unexpected(
                fmt::format("couldn't write the installer: {}", std::strerror(error)));
        }
        // write may accept only part of the range. The next round continues after the bytes
        // already taken.
        written += static_cast<std::size_t>(n);
    }
    // The descriptor has to be closed before the start below, as Linux refuses to execute a file
    // that is open for writing. Errors reported only by fsync or close also count as a failed
    // write.
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        return std::unexpected(
            fmt::format("couldn't write the installer: {}", std::strerror(errno)));

    // Started on its own: no shell, no arguments, its own session, reaped by GLib's
    // intermediate child so it outlives the application.
    std::string program = installer.string();
    std::string cwd = folder_template;
    char* argv[] = {program.data(), nullptr};
    GError* error = nullptr;
    // Returns without waiting for the installer to finish, but a failure to execute it is reported
    // through error. The setsid callback runs in the child between fork and exec, where only
    // async-signal-safe calls are allowed.
    const gboolean started = g_spawn_async(
        cwd.c_str(), argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        [](gpointer) { ::setsid(); }, nullptr, nullptr, &error);
    if (!started) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(fmt::format("couldn't start the installer: {}", text));
    }
    return installer;
}

// ---- checks ----

asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> update_check_run(
    std::shared_ptr<AppState> state) {
    // Held for the whole coroutine, which keeps the Updates reference below valid across every
    // co_await.
    const auto service = update_service(*state);
    if (!service) co_return std::unexpected("the updater is not set up");
    // A build without an update address has nothing to look at: the player is told so,
    // not to try again later.
    if (service->settings.endpoint.empty())
        co_return std::unexpected(ui_error_text(*state, "update.not_configured"));
    Updates& updates = *service->updates;
    // Checks run one at a time. A second caller waits here and then makes its own request; the
    // permit is held until the coroutine returns.
    SemaphorePermit permit = co_await updates.check_lock.acquire();
    auto updater = Updater::build(service->settings, service->version, service_client(*service));
    if (!updater) co_return std::unexpected(updater.error());
    auto found = co_await updater->check();
    // A failed check leaves the pending release as it was, so one found earlier can still be
    // installed.
    if (!found) co_return std::unexpected(found.error());
    if (!*found) {
        // The server announces nothing newer now, so a release found earlier is no longer offered.
        updates.pending.lock()->reset();
        co_return std::nullopt;
    }
    {
        // This block releases the lock before update_status_snapshot takes the same one.
        auto pending = updates.pending.lock();
        // Logged when the version changes, so repeated checks that find the same release don't
        // fill the log.
        if (!*pending || (*pending)->version != (*found)->version)
            update_log()->info("update available version={}", (*found)->version);
        *pending = std::move(**found);
    }
    // Read back through the snapshot so that the event carries the required flag as well. The
    // event goes out after each check that finds a release, even one already known.
    auto info = update_status_snapshot(updates);
    if (info)
        emit_event(*state, event::Update{.version = info->version, .required = info->required});
    co_return info;
}

// Leftover downloads are removed once, before the first check. A failed check is only logged, and
// the next try comes after the usual interval.
asio::awaitable<void> update_periodic_task(std::shared_ptr<AppState> state) {
    co_await sleep_for(kFirstCheckDelay);
    if (const auto service = update_service(*state))
        update_remove_old_downloads(service_temp_dir(*service));
    while (true) {
        if (auto checked = co_await update_check_run(state); !checked)
            update_log()->info("couldn't look for updates: {}", checked.error());
        co_await sleep_for(kCheckInterval);
    }
}

// Call this after update_service_register: without a service it returns and starts nothing, and it
// does not try again later.
void update_checker_start(const std::shared_ptr<AppState>& state) {
    const auto service = update_service(*state);
    // Without an update address (a build that has none) there is nothing to check.
    if (!service || service->settings.endpoint.empty()) return;
    spawn_update_task(*state, update_periodic_task(state), "update checks");
}

asio::awaitable<void> update_required_task(std::shared_ptr<AppState> state) {
    if (auto checked = co_await update_check_run(state); !checked)
        update_log()->info("couldn't look for updates: {}", checked.error());
}

void update_required_mark(AppState& state) {
    const auto service = update_service(state);
    if (!service) return;
    // exchange returns the old value, so when refusals arrive together or repeatedly, only the one
    // that turned the flag on starts a check. The flag is set before that check, so its event
    // already says the update is required.
    if (service->updates->required.exchange(true)) return;
    update_log()->warn("the server no longer serves this version");
    // shared_from_this needs the state to be owned by a shared_ptr. The task then keeps it alive
    // until the check ends.
    spawn_update_task(state, update_required_task(state.shared_from_this()), "update check");
}

asio::awaitable<void> update_tray_check_task(std::shared_ptr<AppState> state) {
    auto checked = co_await update_check_run(state);
    // A found release needs no toast, since update_check_run has already emitted the event for it.
    if (checked && *checked) co_return;
    if (checked) {
        emit_toast(*state, "info", ui_text(*state, "update.latest"));
        co_return;
    }
    update_log()->info("couldn't look for updates: {}", checked.error());
    // A text for the player (this build has no update address) is shown as it is.
    if (checked.error().starts_with(kUserTextMark))
        emit_toast(*state, "info", checked.error().substr(kUserTextMark.size()));
    else
        emit_toast(*state, "error", ui_text(*state, "update.check_failed"));
}

void update_tray_check_start(const std::shared_ptr<AppState>& state) {
    if (update_service(*state))
        spawn_update_task(*state, update_tray_check_task(state), "tray update check");
}

// Clears folders that install() created in earlier runs. A name needs both the prefix and
// "-updater-", so other entries in the shared temporary directory are left alone.
void update_remove_old_downloads(const fs::path& temp_dir) {
    std::error_code ec;
    fs::directory_iterator it(temp_dir, ec);
    if (ec) return;
    const std::string prefix = fmt::format("{}-", kUpdateFolderPrefix);
    // Uses the increment that reports through ec, so an error while reading the directory ends the
    // loop instead of throwing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = sanitize_utf8(path.filename().native());
        if (!name.starts_with(prefix) || name.find("-updater-") == std::string::npos) continue;
        // symlink_status describes the link itself and does not follow it, so a link to a folder
        // is not seen as a directory.
        std::error_code kind_error;
        // A link is left, even one to a folder.
        if (!fs::is_directory(it->symlink_status(kind_error)) || kind_error) continue;
        std::error_code removed;
        // A folder that can't be removed is logged and the loop goes on to the next one.
        fs::remove_all(path, removed);
        if (removed)
            update_log()->info("couldn't remove the old update download {}: {}", path.string(),
                               removed.message());
        else
            update_log()->info("removed the old update download {}", path.string());
    }
}

// ---- changelog ----

std::string update_changelog_url(std::string_view site, Lang ui_lang) {
    // Both Chinese settings share one page; every other language gets the default page.
    const bool chinese = ui_lang == Lang::zh || ui_lang == Lang::zh_tw;
    std::string_view base = site;
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}{}", base, chinese ? "/zh/changelog/" : "/changelog/");
}

std::expected<void, std::string> update_changelog_open(AppState& state) {
    const auto service = update_service(state);
    const std::string site = service ? service->site : std::string();
    // A missing service and an empty site end in the same error.
    if (site.empty()) return std::unexpected("no product web site is set in this build");
    const std::string url = update_changelog_url(site, state_ui_lang(state));
    // An opener set on the service takes the place of the default one.
    return service->open_url ? service->open_url(url) : open_url(url);
}

// ---- installation ----

std::optional<std::uint8_t> update_download_percent(std::uint64_t downloaded,
                                                    std::optional<std::uint64_t> total) {
    // An unknown or zero total has no percentage, and zero would otherwise be a divisor. The
    // result rounds down: 199 of 200 gives 19900 / 200 = 99. More than announced, such as 300 of
    // 200, gives 150 and is capped at 100.
    if (!total || *total == 0) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Multiplying a very large count by 100 would wrap around to a small number, so the product
    // stops at the largest value instead.
    const std::uint64_t scaled = downloaded > kMax / 100 ? kMax : downloaded * 100;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, scaled / *total));
}

asio::awaitable<std::expected<void, std::string>> update_install_run(
    std::shared_ptr<AppState> state) {
    const auto service = update_service(*state);
    if (!service) co_return std::unexpected("no update to install");
    // A copy, so a check that replaces or clears the pending release meanwhile doesn't change what
    // is being installed.
    const std::optional<UpdateRelease> release = service->updates->pending.copy();
    if (!release) co_return std::unexpected("no update to install");
    update_log()->info("downloading the update version={}", release->version);

    auto updater = Updater::build(service->settings, service->version, service_client(*service));
    std::expected<std::string, std::string> bytes = std::unexpected(std::string());
    if (!updater) {
        bytes = std::unexpected(updater.error());
    } else {
        std::uint64_t downloaded = 0;
        std::optional<std::uint8_t> last_percent;
        bytes = co_await updater->download(
            *release, [&](std::size_t length, std::optional<std::uint64_t> total) {
                downloaded += length;
                const auto percent = update_download_percent(downloaded, total);
                // Sends an event only when the whole percentage changes, at most 101 for a known
                // total, however many chunks arrive. With no total, percent stays empty and equals
                // the initial last_percent, so nothing is sent while downloading.
                if (percent == last_percent) return;
                last_percent = percent;
                emit_event(*state, event::UpdateProgress{.percent = percent});
            });
    }
    // The pipeline is still running here, so a failed download or a refused signature does not
    // interrupt it.
    if (!bytes) {
        update_log()->warn("update download failed: {}", bytes.error());
        co_return std::unexpected(bytes.error());
    }

    update_log()->info("installing the update");
    // Joining the reading threads and writing up to 1 GiB to disk may take a while: the
    // blocking pool's work, not the task thread's, which every translation shares.
    co_await await_blocking(*state, [&] { pipeline_stop(*state); });
    emit_event(*state, event::UpdateProgress{.percent = 100});
    co_await sleep_for(kInstallPause);
    // updater is sure to hold a value here: without one, bytes carried its error and the function
    // has already returned. The captured references stay valid because this coroutine waits for
    // the work to finish.
    auto installed = co_await await_blocking(
        *state, [&] { return updater->install(*release, *bytes, service_temp_dir(*service)); });
    if (!installed) {
        update_log()->warn("couldn't start the update's installer: {}", installed.error());
        co_return std::unexpected(installed.error());
    }
    // Reached only after the installer has started, so a failed start leaves the application open
    // to show the error.
    if (service->quit) service->quit();
    co_return std::expected<void, std::string>{};
}

}  // namespace quillmar::desktop
