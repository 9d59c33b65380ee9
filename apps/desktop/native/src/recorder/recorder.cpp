/*
 * Records a session into a folder of its own: events as JSON lines, console text, OCR frames and
 * full-window shots. recorder_start opens the files, starts the writer thread and a task that
 * copies bus events, and then publishes the recorder in the state. Event and console lines are
 * written on the calling thread under a lock; images go through a bounded queue to the writer, and
 * a full queue refuses them instead of holding up the caller. Setting `stopped` ends the
 * recording, and once the last shared owner lets go, the queue closes and the writer drains it.
 */
#include "quillmar/desktop/recorder/recorder.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>
#include <utility>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/broadcast_async.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/capture.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Size of the buffer a RecorderFile hands to its stream; text written since the last flush may
// still sit in it.
constexpr std::size_t kFileBuffer = 8192;
// Longest wait for one bus event, and so roughly the longest time the tap needs to notice a stop.
constexpr auto kTapWait = 500ms;
// Compared when a console line arrives; no timer stands behind it.
constexpr auto kConsoleFlushAfter = 1s;
// Limit for one window capture, during which the shot's own thread may block.
constexpr auto kFullFrameTimeout = 2s;

const auto& recorder_log() {
    static const auto log = logger("quillmar_desktop::recorder");
    return log;
}

// Zero when `to` is not after `from`, since the cast to unsigned would turn a negative span into a
// huge number. A frame captured 40 ms before the start thus gets 0.
std::uint64_t ms_between(RecorderClock::time_point from, RecorderClock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::uint64_t ms_since(const Recorder& recorder) {
    return ms_between(recorder.started, RecorderClock::now());
}

// The bytes of a path need not be valid UTF-8, while toasts and JSON need text that is.
std::string display_path(const fs::path& path) {
    return sanitize_utf8(path.native());
}

// Invalid UTF-8 in a text (an OCR misread, a log line) becomes U+FFFD instead of failing.
std::string json_text(const nlohmann::json& value, int indent = -1) {
    // With the default indent of -1 the dump stays on one line, which events.jsonl relies on;
    // meta.json and summary.json pass 2.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// `text` into `path` in full, through a temporary file beside it renamed over it, so that
// an interrupted write never leaves a cut file under the final name.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
    fs::path tmp = path;
    tmp += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), os_error_text(errno)));
    // One write may take just a part of the text: of 100 bytes with 60 taken, the loop goes round
    // again with the last 40.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal broke in before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may set errno themselves.
            const int error = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(fmt::format("{}: {}", tmp.string(), os_error_text(error)));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // A write error can surface as late as close. The rename is then skipped, and whatever stood
    // under the final name stays as it was.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text(error)));
    }
    return {};
}

std::expected<RecorderFile, std::string> open_buffered(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return std::unexpected(
            fmt::format("cannot create {}: {}", path.string(), os_error_text(errno)));
    return RecorderFile(file);
}

// The recorder's own threads, counted so that the end of the process can wait for them.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable idle;
    // Guarded by `mutex`. It covers threads about to start as well as running ones.
    std::size_t count = 0;
};
LiveThreads& live_threads() {
    static LiveThreads live;
    return live;
}
void live_add() {
    std::lock_guard lock(live_threads().mutex);
    ++live_threads().count;
}
void live_remove() {
    auto& live = live_threads();
    {
        std::lock_guard lock(live.mutex);
        --live.count;
    }
    // Notified after the lock is released, so that a woken waiter can take it straight away.
    live.idle.notify_all();
}

// Starts a detached, counted thread; false when it cannot be created.
template <class F>
std::expected<void, std::string> spawn_counted(std::string name, F body) {
    // Counted before the thread exists. Counted inside it, a wait could see zero in between and
    // let the process end under a thread that is just starting.
    live_add();
    try {
        spawn_thread(std::move(name), [body = std::move(body)]() mutable {
            // A guard object, so that an early return or an unwinding exception lowers the count
            // just as the normal end does.
            struct Done {
                ~Done() { live_remove(); }
            } done;
            body();
        }).detach();
        return {};
    } catch (const std::system_error& error) {
        // No thread was created, so no guard will run and the count is taken back here.
        live_remove();
        return std::unexpected(std::string(error.what()));
    }
}

// The counters are read one by one while other threads may still raise them, so the numbers need
// not belong to a single instant.
nlohmann::json summary_of(const Recorder& recorder) {
    const auto& c = recorder.counters;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(RecorderClock::now() - recorder.started);
    return {{"console_lines", c.console_lines.load()},
            {"failed", c.failed.load()},
            {"frames", c.frames.load()},
            {"frames_dropped", c.frames_dropped.load()},
            {"full_frames", c.full_frames.load()},
            {"lines", c.lines.load()},
            {"marks", c.marks.load()},
            {"ocr_runs", c.ocr_runs.load()},
            {"outgoing", c.outgoing.load()},
            {"seconds", static_cast<std::uint64_t>(std::max<std::int64_t>(seconds.count(), 0))},
            {"translated", c.translated.load()}};
}

// The folder and its files up to the running writer; the first failure ends the start.
std::expected<std::shared_ptr<Recorder>, std::string> recorder_open(const fs::path& dir,
                                                                    const nlohmann::json& meta) {
    // create_directories also makes the missing parents, among them the recording's own folder,
    // and accepts folders that already exist.
    for (const char* sub : {"frames", "full"}) {
        std::error_code ec;
        fs::create_directories(dir / sub, ec);
        if (ec)
            return std::unexpected(
                fmt::format("cannot create the folder {}: {}", (dir / sub).string(), ec.message()));
    }
    // This file also marks the folder as a recording: recordings_latest_dir passes over folders
    // without it.
    if (auto written = write_whole(dir / "meta.json", json_text(meta, 2)); !written)
        return std::unexpected("cannot write " + written.error());
    auto events = open_buffered(dir / "events.jsonl");
    if (!events) return std::unexpected(events.error());
    auto console = open_buffered(dir / "console.log.txt");
    if (!console) return std::unexpected(console.error());

    // The thread starts after the steps that can return an error. Started earlier, it would be
    // left waiting on a channel that nobody closes, because closing is the job of ~Recorder.
    auto jobs = std::make_shared<RecorderJobChannel>(kRecorderJobCapacity);
    if (auto started =
            spawn_counted("quillmar-rec-writer", [jobs] { recorder_writer_thread_main(jobs); });
        !started)
        return std::unexpected("cannot start the writer thread: " + started.error());
    return std::make_shared<Recorder>(std::move(jobs), dir, std::move(*events),
                                      std::move(*console));
}

// Copies bus events into events.jsonl until the recording stops or the bus closes. The task shares
// ownership of the recorder, so the job channel stays open at least until this loop has ended.
asio::awaitable<void> recorder_event_tap_task(EventBus::Receiver rx,
                                              std::shared_ptr<Recorder> recorder) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto& c = recorder->counters;
    while (!recorder->stopped.load()) {
        auto got = co_await broadcast_async_recv_for<AppEvent>(rx, timer, kTapWait);
        if (std::holds_alternative<BroadcastClosed>(got)) break;
        // The receiver fell behind and events were lost; the gap is noted in the file so that a
        // reader does not take the record as complete.
        if (const auto* lag = std::get_if<BroadcastLagged>(&got)) {
            recorder_event(*recorder, "lagged", {{"missed_events", lag->missed}});
            continue;
        }
        const auto* event = std::get_if<AppEvent>(&got);
        // Nothing arrived within the wait, so the loop goes back to look at `stopped`.
        if (!event) continue;
        // The counter that belongs to the event's type, or null for a type without one.
        std::atomic<std::uint64_t>* count = std::visit(
            [&]<class K>(const K&) -> std::atomic<std::uint64_t>* {
                if constexpr (std::is_same_v<K, event::Line>) return &c.lines;
                if constexpr (std::is_same_v<K, event::Translated>) return &c.translated;
                if constexpr (std::is_same_v<K, event::Failed>) return &c.failed;
                if constexpr (std::is_same_v<K, event::Outgoing>) return &c.outgoing;
                return nullptr;
            },
            *event);
        // Status and Toast are written but not counted; other types without a counter are left
        // out.
        const bool kept = count || std::holds_alternative<event::Status>(*event) ||
                          std::holds_alternative<event::Toast>(*event);
        if (!kept) continue;
        if (count) ++*count;
        nlohmann::json value;
        try {
            value = app_event_to_value(*event);
        } catch (const std::exception&) {
            // The event has already been counted, so a counter can be higher than the number of
            // its lines in the file.
            continue;
        }
        recorder_write_event_line(*recorder, std::move(value));
    }
}

}  // namespace

// ---- channel and files ----

bool RecorderJobChannel::try_send(RecorderJob job) {
    {
        std::lock_guard lock(mutex_);
        // Returns at once instead of waiting for room. A refused job is destroyed together with
        // its image, so the caller has to account for the loss.
        if (closed_ || jobs_.size() >= capacity_) return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

std::optional<RecorderJob> RecorderJobChannel::recv() {
    std::unique_lock lock(mutex_);
    // Closing does not discard what is queued: jobs are still handed out after close, and nullopt
    // comes once the queue is empty. With three jobs waiting at close, the next three calls return
    // them and the fourth ends the writer.
    ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    RecorderJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

void RecorderJobChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Wakes a receiver blocked on an empty queue, which would otherwise not see that the channel
    // has closed.
    ready_.notify_all();
}

// The stream keeps a pointer into `buffer_`, so the buffer must stay in place, at the same size,
// for as long as the stream is open.
RecorderFile::RecorderFile(std::FILE* file) : file_(file), buffer_(kFileBuffer) {
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
}
// The source gives up its stream, so that it is closed once. The open stream still points at the
// moved buffer, whose storage therefore has to keep its address through the move.
RecorderFile::RecorderFile(RecorderFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), buffer_(std::move(other.buffer_)) {}
RecorderFile& RecorderFile::operator=(RecorderFile&& other) noexcept {
    if (this != &other) {
        // The old stream is closed before its buffer is replaced, because fclose still writes out
        // what the buffer holds.
        if (file_) std::fclose(file_);
        file_ = std::exchange(other.file_, nullptr);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}
RecorderFile::~RecorderFile() {
    // Runs before the members are destroyed, so the buffer is still there for the last write. A
    // moved-from object has no stream and closes nothing.
    if (file_) std::fclose(file_);
}
void RecorderFile::write(std::string_view text) {
    if (file_) std::fwrite(text.data(), 1, text.size(), file_);
}
void RecorderFile::flush() {
    if (file_) std::fflush(file_);
}

Recorder::Recorder(std::shared_ptr<RecorderJobChannel> jobs, fs::path dir, RecorderFile events,
                   RecorderFile console)
    : job_tx(std::move(jobs)),
      dir(std::move(dir)),
      started(RecorderClock::now()),
      events_file(std::move(events)),
      console_file(std::move(console)),
      console_flushed(RecorderClock::now().time_since_epoch().count()) {}

// Lets the writer finish the queued images and end. The event tap and a running shot each hold the
// recorder, so this waits for them too, not just for recorder_stop.
Recorder::~Recorder() {
    job_tx->close();
}

// ---- lifecycle ----

std::string recording_folder_name(GameId game, std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&t, &local);
    return fmt::format("{}-{:%Y-%m-%d_%H%M%S}", enum_word(game), local);
}

void recorder_start(AppState& state, GameId game, const nlohmann::json& meta) {
    // An earlier recording is closed first and stays closed even when the new one then fails to
    // open.
    recorder_stop(state);
    const fs::path dir = state.data_dir / "recordings" /
                         recording_folder_name(game, std::chrono::system_clock::now());
    auto opened = recorder_open(dir, meta);
    if (!opened) {
        recorder_log()->warn("recording: start failed: {}", opened.error());
        emit_toast(state, "error",
                   ui_text(state, "backend.recording_failed", {{"error", opened.error()}}));
        return;
    }
    std::shared_ptr<Recorder> recorder = std::move(*opened);
    // Written before the tap is spawned, so that `start` is the first line of events.jsonl. The
    // recorder is put into the state last, when its files, writer and tap have been set up.
    recorder_event(*recorder, "start", {{"game", std::string(enum_word(game))}});
    recorder_event_tap_spawn(state, recorder);
    emit_toast(state, "info",
               ui_text(state, "backend.recording_started", {{"dir", display_path(dir)}}));
    recorder_log()->info("recording started in {}", display_path(dir));
    *state.recorder.lock() = std::move(recorder);
}

void recorder_stop(AppState& state) {
    // Taking the pointer out under the lock gives a recorder to one caller; a second stop finds
    // null and returns.
    std::shared_ptr<Recorder> recorder = std::exchange(*state.recorder.lock(), nullptr);
    if (!recorder) return;
    nlohmann::json summary = summary_of(*recorder);
    bool was_stopped = false;
    {
        // The flag is set and the stop line written under the same lock under which
        // recorder_write_event_line tests the flag. `stop` is therefore the last line, and an
        // event that was waiting for the lock is dropped.
        auto events = recorder->events_file.lock();
        was_stopped = recorder->stopped.exchange(true);
        if (!was_stopped) {
            nlohmann::json stop = summary;
            stop["type"] = "stop";
            stop["t"] = ms_since(*recorder);
            events->write(json_text(stop) + "\n");
            events->flush();
        }
    }
    if (!was_stopped) {
        // The last console lines may still be in the buffer, since recorder_console_line flushes
        // at intervals.
        recorder->console_file.lock()->flush();
        (void)write_whole(recorder->dir / "summary.json", json_text(summary, 2));
    }
    emit_toast(state, "ok",
               ui_text(state, "backend.recording_saved", {{"dir", display_path(recorder->dir)}}));
    recorder_log()->info("recording saved in {}", display_path(recorder->dir));
    *state.last_recording.lock() = recorder->dir;
}

std::optional<fs::path> recordings_latest_dir(const std::vector<fs::directory_entry>& entries) {
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const fs::directory_entry& entry : entries) {
        std::error_code ec;
        // Files and folders without meta.json drop out.
        const fs::file_status meta = fs::status(entry.path() / "meta.json", ec);
        if (ec || !fs::exists(meta)) continue;
        // The folder's own modification time decides, not the time in its name. With times 10, 20
        // and 20 the third entry wins, because `>=` lets a later entry replace an equal one.
        const fs::file_time_type time = entry.last_write_time(ec);
        if (ec) continue;
        if (!best || time >= best_time) {
            best = entry.path();
            best_time = time;
        }
    }
    return best;
}

RecordingStatus recording_status_snapshot(AppState& state) {
    RecordingStatus status;
    {
        auto last = state.last_recording.lock();
        // A remembered recording spares the scan. Without one, the recordings folder is read on
        // each snapshot, and a missing or unreadable folder gives no entries and leaves `last_dir`
        // unset.
        if (*last) {
            status.last_dir = display_path(**last);
        } else {
            std::vector<fs::directory_entry> entries;
            std::error_code ec;
            for (fs::directory_iterator it(state.data_dir / "recordings", ec), end;
                 !ec && it != end; it.increment(ec))
                entries.push_back(*it);
            if (auto latest = recordings_latest_dir(entries))
                status.last_dir = display_path(*latest);
        }
    }
    // The pointer is copied and the lock released, so the recorder stays alive for the reads below
    // even if it is stopped meanwhile.
    const std::shared_ptr<Recorder> recorder = *state.recorder.lock();
    if (recorder) {
        const auto& c = recorder->counters;
        status.active = !recorder->stopped.load();
        status.dir = display_path(recorder->dir);
        status.seconds =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           RecorderClock::now() - recorder->started)
                                           .count());
        status.frames = c.frames.load();
        status.lines = c.lines.load();
        status.translated = c.translated.load();
        status.console_lines = c.console_lines.load();
        status.marks = c.marks.load();
    }
    return status;
}

void recorder_event_tap_spawn(AppState& state, std::shared_ptr<Recorder> recorder) {
    // Subscribed here and not in the task, so that events sent before the task first runs are not
    // missed.
    EventBus::Receiver rx = state.events.subscribe();
    const auto executor = *state.task_executor.lock();
    // Without an executor the recording goes on, but bus events are not copied into it.
    if (!executor) return;
    // A strand: the receive wakes the task through a timer on the task's own executor.
    asio::co_spawn(asio::make_strand(*executor),
                   recorder_event_tap_task(std::move(rx), std::move(recorder)),
                   [](const std::exception_ptr& error) {
                       if (error) log_panic("recording event tap: " + exception_text(error));
                   });
}

// ---- events and console lines ----

void recorder_write_event_line(Recorder& recorder, nlohmann::json value) {
    // The flag is tested and the time taken under the lock, so nothing follows the stop line and
    // the lines stand in the order of their stamps. The flush after each line keeps what was
    // recorded if the process dies.
    auto events = recorder.events_file.lock();
    if (recorder.stopped.load()) return;
    if (value.is_object()) value["t"] = ms_since(recorder);
    events->write(json_text(value) + "\n");
    events->flush();
}

void recorder_event(Recorder& recorder, std::string_view type, const nlohmann::json& data) {
    nlohmann::json value = {{"type", std::string(type)}};
    // A `type` inside `data` would replace the one given, and a `t` is overwritten when the line
    // is stamped. Data that is not an object adds nothing.
    if (data.is_object())
        for (const auto& [key, entry] : data.items()) value[key] = entry;
    recorder_write_event_line(recorder, std::move(value));
}

void recorder_console_line(Recorder& recorder, std::string_view line) {
    if (recorder.stopped.load()) return;
    ++recorder.counters.console_lines;
    const std::uint64_t ms = ms_since(recorder);
    auto console = recorder.console_file.lock();
    // The time is padded to nine places so that the texts line up: 1234 ms gives five spaces and
    // then 1234.
    console->write(fmt::format("{:>9} {}\n", ms, line));
    const auto now = RecorderClock::now();
    // The time of the last flush is held as a bare tick count in an atomic, and is turned back
    // into a time point here.
    const RecorderClock::time_point flushed{
        RecorderClock::duration(recorder.console_flushed.load())};
    // Flushing at most about once a second keeps busy output cheap. After a quiet spell the lines
    // wait for the next line, the stop or the closing of the file.
    if (now - flushed > kConsoleFlushAfter) {
        console->flush();
        recorder.console_flushed.store(now.time_since_epoch().count());
    }
}

// ---- full-window shots ----

bool recorder_want_full_frame(Recorder& recorder) {
    // Claims the next shot under one lock, so that two callers cannot both start one. A caller
    // that gets true must see the claim cleared, through recorder_full_frame_release or
    // recorder_save_full_frame; otherwise `in_flight` blocks all later shots.
    auto shot = recorder.full_frame_state.lock();
    if (recorder.stopped.load() || shot->in_flight) return false;
    // A request goes ahead of the interval. One made while a shot is in flight stays in
    // `requested` and is served by a later call.
    if (shot->requested) {
        shot->in_flight = std::exchange(shot->requested, std::nullopt);
        return true;
    }
    if (!shot->last_taken || RecorderClock::now() - *shot->last_taken >= kRecorderFullEvery) {
        shot->in_flight = "periodic";
        return true;
    }
    return false;
}

void recorder_full_frame_release(Recorder& recorder) {
    auto shot = recorder.full_frame_state.lock();
    // A failed attempt counts as taken too, so a window that cannot be captured is tried again
    // after the interval and not on the very next offer.
    shot->last_taken = RecorderClock::now();
    shot->in_flight.reset();
}

void recorder_full_frame_offer(const std::shared_ptr<Recorder>& recorder,
                               win::WindowHandle window) {
    if (!recorder || !recorder_want_full_frame(*recorder)) return;
    // The capture may block for up to two seconds, so it gets its own thread. The captured pointer
    // keeps the recorder, and with it the job channel, alive until then.
    auto started = spawn_counted("quillmar-rec-full", [recorder, window] {
        recorder_full_frame_thread_main(recorder, window);
    });
    if (!started) {
        recorder_log()->warn("recording: full-frame thread failed: {}", started.error());
        recorder_full_frame_release(*recorder);
    }
}

void recorder_full_frame_thread_main(std::shared_ptr<Recorder> recorder, win::WindowHandle window) {
    auto image = win::capture_frame_once(window, kFullFrameTimeout);
    if (!image) {
        recorder_event(*recorder, "full_frame_failed", {{"error", image.error()}});
        recorder_full_frame_release(*recorder);
        return;
    }
    recorder_save_full_frame(*recorder, std::move(*image));
}

void recorder_save_full_frame(Recorder& recorder, win::BgraImage image) {
    std::string reason;
    {
        auto shot = recorder.full_frame_state.lock();
        shot->last_taken = RecorderClock::now();
        // The claim ends here, before the image is queued, so the next shot may begin while this
        // one is still being saved.
        reason = std::exchange(shot->in_flight, std::nullopt).value_or("periodic");
    }
    // The time since the start leads the name, padded so that names sort by time: a mark at 12345
    // ms gives `full/00012345-mark.png`.
    const std::string file = fmt::format("full/{:08}-{}.png", ms_since(recorder), reason);
    // Read before the image is moved into the job. The event therefore gives the captured size,
    // even when the writer scales the picture down.
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    if (!recorder.job_tx->try_send({.path = recorder.dir / file,
                                    .image = std::move(image),
                                    .ocr_text = std::nullopt,
                                    .max_width = kRecorderFullMaxWidth}))
        return;
    ++recorder.counters.full_frames;
    recorder_event(recorder, "full_frame",
                   {{"file", file}, {"reason", reason}, {"size", {width, height}}});
}

std::uint64_t recorder_mark(Recorder& recorder) {
    const std::uint64_t n = ++recorder.counters.marks;
    // Served by the next recorder_full_frame_offer that finds no shot in flight. Two marks before
    // that overwrite each other's request and share one picture.
    recorder.full_frame_state.lock()->requested = "mark";
    recorder_event(recorder, "mark", {{"n", n}});
    return n;
}

// ---- OCR passes ----

std::vector<std::string> recorder_chat_line_keys(const std::vector<ChatLine>& lines) {
    std::vector<std::string> keys;
    keys.reserve(lines.size());
    for (const ChatLine& line : lines) keys.push_back(line_key(line));
    return keys;
}

std::vector<nlohmann::json> recorder_ocr_line_values(const std::vector<OcrLine>& lines) {
    // JSON has no NaN or infinity, so such a coordinate is written as null.
    const auto number = [](float v) -> nlohmann::json {
        if (!std::isfinite(v)) return nullptr;
        return static_cast<double>(v);
    };
    std::vector<nlohmann::json> values;
    values.reserve(lines.size());
    for (const OcrLine& line : lines)
        values.push_back({{"engine", line.lang},
                          {"h", number(line.rect.h)},
                          {"text", line.text},
                          {"w", number(line.rect.w)},
                          {"x", number(line.rect.x)},
                          {"y", number(line.rect.y)}});
    return values;
}

std::string ocr_output_text(const OcrOutput& output) {
    std::string text;
    for (std::size_t i = 0; i < output.lines.size(); ++i) {
        // Newlines go between lines and not after the last: `ab` and `cd` give five characters.
        if (i > 0) text += '\n';
        text += output.lines[i].text;
    }
    return text;
}

void recorder_ocr_frame(Recorder& recorder, const win::BgraImage& image, float scale,
                        RecorderClock::time_point captured, const OcrOutput& output,
                        const std::vector<ChatLine>& parsed) {
    auto& c = recorder.counters;
    ++c.ocr_runs;
    const std::uint64_t captured_t = ms_between(recorder.started, captured);
    std::string keys;
    for (const std::string& key : recorder_chat_line_keys(parsed)) {
        if (!keys.empty()) keys += '\n';
        keys += key;
    }
    // Two passes without lines have equal (empty) keys too.
    bool same = false;
    {
        // The first pass counts as new even without lines, because an unset optional differs from
        // empty keys. The keys are stored before the frame is queued, so a refused frame is not
        // tried again while the chat stays the same.
        auto last = recorder.last_keys.lock();
        same = *last && **last == keys;
        if (!same) *last = keys;
    }
    if (same) {
        recorder_event(recorder, "ocr",
                       {{"captured_t", captured_t}, {"ocr_ms", output.elapsed_ms}, {"same", true}});
        return;
    }

    nlohmann::json frame = nullptr;
    // The number is used up only when the queue accepts the frame, which keeps the file names
    // without gaps. With 41 saved, this is `frames/f00042.png`; if it is refused, the next new
    // pass tries 42 again. Reading and raising the counter are separate steps, so passes must not
    // overlap.
    const std::uint64_t n = c.frames.load() + 1;
    if (n > kRecorderMaxFrames) {
        ++c.frames_dropped;
    } else {
        const std::string file = fmt::format("frames/f{:05}.png", n);
        if (recorder.job_tx->try_send({.path = recorder.dir / file,
                                       .image = image,
                                       .ocr_text = ocr_output_text(output),
                                       .max_width = std::nullopt})) {
            ++c.frames;
            frame = file;
        } else {
            ++c.frames_dropped;
        }
    }
    nlohmann::json parsed_values = nlohmann::json::array();
    for (const ChatLine& line : parsed) parsed_values.push_back(chat_line_to_value(line));
    // `captured_t` is when the window was captured, while the added `t` is when the line is
    // written. `frame` stays null when no picture was queued.
    recorder_event(recorder, "ocr",
                   {{"captured_t", captured_t},
                    {"frame", std::move(frame)},
                    {"lines", recorder_ocr_line_values(output.lines)},
                    {"ocr_ms", output.elapsed_ms},
                    {"parsed", std::move(parsed_values)},
                    {"scale", std::isfinite(scale) ? nlohmann::json(static_cast<double>(scale))
                                                   : nlohmann::json(nullptr)},
                    {"size", {image.width, image.height}}});
}

// ---- the writer ----

void recorder_writer_thread_main(std::shared_ptr<RecorderJobChannel> jobs) {
    // Ends once the channel is closed and empty. A picture that cannot be encoded or saved is
    // logged, and the loop goes on with the next job.
    while (auto job = jobs->recv()) {
        win::BgraImage image = std::move(job->image);
        // Scales down but not up: a width of 2560 with a limit of 1280 gives the factor 0.5, while
        // a width of 1000 is left alone.
        if (job->max_width && image.width > *job->max_width)
            image = win::image_scale(
                image, static_cast<float>(*job->max_width) / static_cast<float>(image.width));
        auto png = win::image_encode_png(image);
        std::expected<void, std::string> saved;
        if (!png)
            saved = std::unexpected(png.error());
        else
            saved = write_whole(
                job->path,
                std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
        if (!saved)
            recorder_log()->warn("recording: saving {} failed: {}", job->path.string(),
                                 saved.error());
        // Written even when the picture failed, beside it and under the same stem: `f00042.png`
        // gets `f00042.ocr.txt`.
        if (job->ocr_text) {
            fs::path text_path = job->path;
            text_path.replace_extension("ocr.txt");
            (void)write_whole(text_path, *job->ocr_text);
        }
    }
}

// Returns false when the limit passes first. A writer ends only after its recorder has been
// destroyed, so recorder_stop has to come before this call, or the wait runs to its limit.
bool recorder_threads_wait(std::chrono::milliseconds limit) {
    auto& live = live_threads();
    std::unique_lock lock(live.mutex);
    return live.idle.wait_for(lock, limit, [&] { return live.count == 0; });
}

}  // namespace quillmar::desktop
