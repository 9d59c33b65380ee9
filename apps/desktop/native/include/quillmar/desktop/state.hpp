// The one shared state of the running application.
//
// Built once at start-up (`app_state_new`) and reached by every command, task and thread
// through its shared handle; it lives until the process ends. Each guarded part has a
// lock of its own, held only for one update or copy; no operation here holds two of them
// at once, and none is held across a network call. The exception is on purpose:
// `state_save_config` keeps the settings read lock while the file is written, so that an
// older copy of the settings can never be written after a newer one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmar/core/chat/lang_tracker.hpp"
#include "quillmar/core/chat/self_name.hpp"
#include "quillmar/core/chat/speaker_colors.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/core/support/guarded.hpp"
#include "quillmar/core/translate/translate.hpp"
#include "quillmar/desktop/app_handle.hpp"
#include "quillmar/desktop/config.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/metrics.hpp"

namespace quillmar::desktop {

using Instant = std::chrono::steady_clock::time_point;

// A reply the player sent recently: its normalized text and when.
struct SentReplyEntry {
    std::string text;
    Instant at;
};

struct Recorder;
struct UpdateService;

// One running pipeline. Its threads and tasks hold their own tokens of `stop` and their
// references to `status`, so both outlive the handle while a thread still uses them. A
// stop request wakes whatever waits on the token at once (a pause, a frame wait).
struct PipelineHandle {
    std::vector<std::jthread> threads;  // in start order
    std::stop_source stop;
    std::shared_ptr<Guarded<PipelineStatus>> status = std::make_shared<Guarded<PipelineStatus>>();

    // The threads watch `stop`, not their jthread stop tokens: a handle dropped without
    // `pipeline_stop` (replaced in the slot, or going with the state at exit) must still
    // tell them to end before the jthreads join, or the join never returns.
    PipelineHandle() = default;
    PipelineHandle(PipelineHandle&&) noexcept = default;
    PipelineHandle& operator=(PipelineHandle&& other) noexcept {
        if (this != &other) {
            stop.request_stop();
            threads = std::move(other.threads);
            stop = std::move(other.stop);
            status = std::move(other.status);
        }
        return *this;
    }
    // A moved-from handle has no stop state: the request does nothing.
    ~PipelineHandle() { stop.request_stop(); }
};

// What the reading threads and tasks watch: the token of the handle's `stop`.
using PipelineStop = std::stop_token;
using SharedPipelineStatus = std::shared_ptr<Guarded<PipelineStatus>>;

// Everything the translation of one stored incoming line needs.
struct IncomingJob {
    TranslateRequest request;
    std::string original;                // the line's text as received
    std::optional<std::string> speaker;  // the display speaker
    ChatChannel channel = ChatChannel::unknown;
    std::shared_ptr<Translator> translator;  // the one the line's language was detected with
    std::uint64_t id = 0;                    // the feed item's id
    bool streamed = false;                   // a stream item was pushed for the line
    std::optional<Lang> second_lang;         // the stream page's own language, when it differs
    std::optional<Lang> detected;            // the language the intake detected
    GameId game = GameId::dota2;
    std::chrono::steady_clock::time_point spawned_at;
    // When the source saw the line; none when unknown (no screen-to-done figure then).
    std::optional<std::chrono::steady_clock::time_point> seen_at;
};

// Lines translated at once, and lines waiting beyond those: when a newer line finds the
// waiting ones at the limit, the oldest of them is given up untranslated, so that a flood of
// chat costs no more memory and the newest lines are still translated within seconds.
inline constexpr std::size_t kIncomingRunningMax = 8;
inline constexpr std::size_t kIncomingWaitingMax = 8;

// The lines waiting for translation (kept in `AppState::incoming`).
struct IncomingQueue {
    std::deque<IncomingJob> waiting;  // oldest first
    std::size_t running = 0;          // translation tasks alive
    bool dropping = false;            // lines were given up since the queue was last empty
};

// An incoming line seen recently: its comparison key and when it was seen.
struct RecentLineEntry {
    std::string key;
    std::chrono::steady_clock::time_point at;
};

// The open session-log file; none while `fd` is -1. Written without any buffer of ours,
// so ending the program loses nothing.
class SessionLogFile {
public:
    SessionLogFile() = default;
    explicit SessionLogFile(int fd) : fd_(fd) {}
    SessionLogFile(SessionLogFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    SessionLogFile& operator=(SessionLogFile&& o) noexcept;
    SessionLogFile(const SessionLogFile&) = delete;
    SessionLogFile& operator=(const SessionLogFile&) = delete;
    ~SessionLogFile();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};


// What an ordered job is, which decides what the end of the program does with it
// (`jobs_close`, blocking.hpp): a settings change asked for before the end is still run, a
// pipeline start or stop is dropped.
enum class OrderedJobKind : std::uint8_t { pipeline, settings };

// A job that waits on the disk and must keep the order it was asked in (`ordered_post`).
struct OrderedJob {
    std::string what;  // what the job is, for the log
    std::function<boost::asio::awaitable<void>()> run;
    OrderedJobKind kind = OrderedJobKind::pipeline;
};

struct OrderedJobs {
    std::deque<OrderedJob> waiting;  // oldest first
    bool running = false;            // a task is working through them
    std::size_t settings = 0;        // settings changes waiting or under way
    // Set while the end of the program waits for the settings changes (`jobs_settle`): kept
    // when the next job ends.
    std::optional<std::promise<void>> job_ended;
};

// The work that tasks wait for on the GTK thread (`on_ui_thread`, blocking.hpp), by number.
// Each entry holds its waiting task and is called once: with true on the GTK thread to run
// the work and resume the task, or with false to resume it with `ProgramClosing`.
struct UiHops {
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::move_only_function<void(bool run)>> waiting;
};

// The last gateway error shown to the player, and when.
struct CloudErrorShown {
    std::string text;
    Instant at;
};

// One notice of the main window in each UI language, by language code ("en", "zh-tw").
using WindowNotice = std::map<std::string, std::string>;

// Work posted to another thread holds the state through `weak_from_this`.
struct AppState : std::enable_shared_from_this<AppState> {
    // Use app_state_new.
    AppState(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::shared_ptr<AppHandle> app;  // may be empty where there is no shell (tests)
    const std::filesystem::path data_dir;
    const std::filesystem::path config_path;  // <data_dir>/config.json
    // What the start found wrong with config.json: the player hears of it once.
    std::optional<ConfigReset> config_reset;

    const EventBus::Sender events;     // capacity 1024; no receiver kept
    const StreamBus::Sender stream_tx;  // capacity 256; no receiver kept

    RwGuarded<AppConfig> config;
    // Readers copy the handle and release the lock before translating.
    RwGuarded<std::shared_ptr<Translator>> translator;
    Guarded<std::optional<PipelineHandle>> pipeline;
    Guarded<LangTracker> lang_tracker;
    Guarded<SelfNameMatcher> self_name;
    Guarded<SpeakerColors> speaker_colors;
    Guarded<PipelineMetrics> metrics;
    // Ids of feed lines and recorded replies, unique across both within a run.
    std::atomic<std::uint64_t> next_id{1};
    Guarded<std::deque<FeedItem>> feed;             // at most 300, oldest first
    Guarded<std::deque<StreamItem>> stream_recent;  // at most 30, oldest first
    Guarded<std::deque<SentReplyEntry>> sent_replies;
    Guarded<std::vector<RecentLineEntry>> recent_lines;
    Guarded<IncomingQueue> incoming;  // lines waiting for translation
    Guarded<SessionLogFile> session_log;
    Guarded<std::shared_ptr<Recorder>> recorder;
    Guarded<std::optional<std::filesystem::path>> last_recording;
    std::atomic<std::uint64_t> reply_window{0};  // window in front of the composer; 0 = none
    Guarded<std::optional<CloudErrorShown>> last_cloud_error;
    // What the main window has to tell the player and has not shown yet (window_notice_add).
    Guarded<std::vector<WindowNotice>> window_notices;
    // The cause of the failed settings save the player was last told of; none after a save
    // that succeeded.
    Guarded<std::optional<std::string>> config_save_failure;
    std::atomic<std::uint64_t> login_seq{0};
    Guarded<ScreenPhase> screen_phase{ScreenPhase::playing};
    std::atomic<bool> log_active{false};
    std::atomic<bool> overlay_editing{false};
    std::atomic<bool> overlay_shown{false};
    std::atomic<bool> cn_consent_required{false};
    // The language of the desktop session (`system_ui_lang`), read when the state is built:
    // the interface's language until the player chooses one.
    std::atomic<Lang> system_lang{Lang::en};
    // The notice that the PP-OCR models read no Cyrillic chat has been shown (once a run).
    std::atomic<bool> cyrillic_notice_said{false};
    // The async runtime's task executor, for tasks that outlive a command (the stream server,
    // translation tasks). The shell sets it once its runtime runs and clears it before the
    // runtime stops; empty where there is no runtime.
    Guarded<std::optional<boost::asio::any_io_executor>> task_executor;
    // The runtime's blocking pool, where tasks hand work that may wait (the keyring, a
    // translator rebuild, joining the reading threads, large writes; blocking.hpp). Set and
    // cleared with `task_executor`.
    Guarded<std::optional<boost::asio::any_io_executor>> blocking_executor;
    // Held through a whole pipeline start or stop, so that two of them never interleave.
    std::mutex pipeline_lifecycle;
    // Settings saves and pipeline starts and stops asked for on the GTK thread, run one after
    // another off it (blocking.hpp).
    Guarded<OrderedJobs> ordered_jobs;
    Guarded<UiHops> ui_hops;
    // Set once when the program begins to end (`jobs_close`, blocking.hpp): from then on no
    // ordered job is taken and no pipeline start begins, the settings changes already waiting
    // are the only ordered jobs still run, work meant for the blocking pool never runs in its
    // place, and no task waits for the GTK thread.
    std::atomic<bool> closing{false};
    // Set once the end stops waiting for those settings changes (`jobs_settle`): from then on
    // none of their work begins either.
    std::atomic<bool> closed{false};
    // The update state and the updater's settings (update.hpp); set once at start-up.
    Guarded<std::shared_ptr<UpdateService>> update_service;
    // What the updater registers with its service to hear that the gateway no longer serves
    // this version; the gateway's error report, below the updater, calls it. None: ignored.
    Guarded<std::function<void(AppState&)>> version_refused;
};

// Loads the settings from <data_dir>/config.json (defaults when missing or broken),
// builds the translator and the language tracker from them and creates both buses.
// Never fails. It runs on the UI thread, which must never wait on the credential store:
// this first translator takes its keys from the environment alone (`env_key_lookup`), and
// start-up replaces it through `translator_rebuild` on a worker thread.
std::shared_ptr<AppState> app_state_new(std::shared_ptr<AppHandle> app,
                                        std::filesystem::path data_dir);

// The translator the settings describe: the catalogue (providers.json; an override that
// does not parse gives one WARN and the built-in one), `routes_from_config` and the
// player's keys through `api_key_lookup`; in gateway mode (`translation_through_gateway`)
// with the gateway's client for the current sign-in (`gateway_client`).
std::shared_ptr<Translator> translator_from_config(const AppConfig& config);
// The same with another key lookup.
std::shared_ptr<Translator> translator_from_config(const AppConfig& config, const KeyLookup& keys);

// Whether chat lines can be translated at all: through the gateway, or directly when a
// provider that incoming lines try (their route's provider, the fallback or a backup) is in
// the catalogue and has its key, or needs none. Without one every line would fail.
bool translator_can_translate(const Translator& translator);

// Every direction to the provider QUILLMAR_PROVIDER names, untrimmed, without fallback or
// backups, when that variable is set, UTF-8 and not blank. Otherwise the directions and the
// fallback of the translation settings, with the catalogue's backups.
Routes routes_from_config(const AppConfig& config);

// A key or base-URL override by name: the credential store's entry as stored, else the
// environment variable of that name when it is set, UTF-8 and not blank (untrimmed). May
// wait on the credential store.
std::optional<std::string> api_key_lookup(std::string_view name);

// The environment part of `api_key_lookup` alone; never touches the credential store.
std::optional<std::string> env_key_lookup(std::string_view name);

// Builds a new translator from the current settings (holding the settings read lock while
// it builds, so a settings change cannot interleave), swaps it in whole and starts its
// warm-up on the task executor without waiting for it. Translations already running keep
// the translator they started with. May wait on the credential store: not on the UI
// thread.
void translator_rebuild(AppState& state);

// One warm-up of `translator` (translator_warm_up); the translator is let go when it ends.
boost::asio::awaitable<void> translator_warm_up_task(std::shared_ptr<Translator> translator);

// The current translator; it stays usable after a rebuild replaced it.
std::shared_ptr<Translator> translator_current(AppState& state);

// Writes the settings to config.json while holding the settings read lock. A failure is
// logged at WARN ("saving config failed: ...") and shown to the player in an error toast
// with its cause, once until a save succeeds or fails for another cause; the settings in
// memory stay as they are.
void state_save_config(AppState& state);

// The usual settings change: `change` runs under the write lock, which is released
// before the settings are saved; then `config_changed` is sent.
void state_change_config(AppState& state, const std::function<void(AppConfig&)>& change);

// Sends on the event bus; with nobody subscribed the event is dropped without a word.
void emit_event(AppState& state, AppEvent event);
void emit_toast(AppState& state, std::string_view level, std::string message);

// Texts the main window shows in its notice bar until the player closes it, each once: what
// start-up has to tell that no window was open to show (settings that were reset, an
// autostart that was refused). Each is made in all 17 languages (`text` is called for each),
// so that the bar speaks the language the player picks while it shows, also one picked on
// the welcome screen before any is stored. Adding one sends `window_notices`; the page
// takes them.
void window_notice_add(AppState& state, const std::function<std::string(Lang)>& text);
// The notices not taken yet, oldest first; they are taken.
std::vector<WindowNotice> window_notices_take(AppState& state);

// The next id of a feed line or recorded reply.
std::uint64_t take_next_id(AppState& state);

// The language the player reads the interface in: `ui_lang`, else, before the player has
// chosen one, the desktop's language as the pages show it (`system_lang`). `user_lang`, the
// language translated into, is not a choice of the interface's language: its default would
// greet an English desktop in Chinese.
Lang state_ui_lang(AppState& state);
Lang state_ui_lang(const AppState& state, const AppConfig& settings);

// The UI text of `key` in that language, with {name} parameters.
std::string ui_text(AppState& state, std::string_view key, std::span<const I18nParam> params = {});
inline std::string ui_text(AppState& state, std::string_view key,
                           std::initializer_list<I18nParam> params) {
    return ui_text(state, key, std::span(params.begin(), params.size()));
}

// ui_text marked as meant for the player (U+2063 in front): the error texts of commands.
std::string ui_error_text(AppState& state, std::string_view key,
                          std::span<const I18nParam> params = {});
inline std::string ui_error_text(AppState& state, std::string_view key,
                                 std::initializer_list<I18nParam> params) {
    return ui_error_text(state, key, std::span(params.begin(), params.size()));
}

}  // namespace quillmar::desktop
