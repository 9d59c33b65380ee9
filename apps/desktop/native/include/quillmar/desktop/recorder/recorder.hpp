// A play-session recording: a folder under <data>/recordings holding what the pipeline saw,
// for troubleshooting.
//
//   meta.json        the settings and what the start found (pretty JSON, keys sorted)
//   events.jsonl     one event object per line, "type" and "t" (ms since the start) in each
//   console.log.txt  console-log lines, "{:>9} {}\n" of their offset and the line
//   frames/          changed OCR passes: f00001.png and f00001.ocr.txt with its OCR text
//   full/            full-window shots, "{:08}-{reason}.png" (start, periodic, mark)
//   summary.json     the session's counters, written by the stop
//
// The pipeline's threads never wait for the disk: images go to the writer thread
// "quillmar-rec-writer" through a bounded channel of 64 jobs (a full channel drops the image
// and counts it), and full-window shots are captured on short-lived "quillmar-rec-full"
// threads. A `Recorder` is shared: the recorder slot of `AppState` holds it while it runs,
// the event tap, the reading threads and the full-window threads while they work for it.
// When the last holder lets go, the writer writes what is queued and ends.
//
// Every JSON object written here is a generic value, so its keys come out sorted; numbers
// held as `float` print in their widened double form. No operation here reports a failure
// to its caller: the start and the stop tell the player with toasts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/chat/chat_line.hpp"
#include "quillmar/core/chat/ocr_line.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/guarded.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/win/image.hpp"
#include "quillmar/win/window.hpp"

namespace quillmar::desktop {

struct AppState;

using RecorderClock = std::chrono::steady_clock;

// At most this many OCR frames are saved per recording.
inline constexpr std::uint64_t kRecorderMaxFrames = 4000;
// Full-window shots wider than this are scaled down to it.
inline constexpr std::uint32_t kRecorderFullMaxWidth = 1600;
// A periodic full-window shot is due this long after the last attempt.
inline constexpr std::chrono::seconds kRecorderFullEvery{180};
// How many images may wait for the writer.
inline constexpr std::size_t kRecorderJobCapacity = 64;

// One image to save.
struct RecorderJob {
    std::filesystem::path path;  // the PNG file
    win::BgraImage image;
    std::optional<std::string> ocr_text;  // written beside the PNG as <stem>.ocr.txt
    std::optional<std::uint32_t> max_width;
};

// The bounded hand-over to the writer thread: sending never waits, receiving waits until a
// job comes or the channel is closed and empty.
class RecorderJobChannel {
  public:
    explicit RecorderJobChannel(std::size_t capacity) : capacity_(capacity) {}
    // False, dropping the job, when the channel is full or closed.
    bool try_send(RecorderJob job);
    std::optional<RecorderJob> recv();
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<RecorderJob> jobs_;
    std::size_t capacity_;
    bool closed_ = false;
};

// A text file behind an 8192-byte write buffer; write failures are ignored.
class RecorderFile {
  public:
    RecorderFile() = default;
    explicit RecorderFile(std::FILE* file);
    RecorderFile(RecorderFile&& other) noexcept;
    RecorderFile& operator=(RecorderFile&& other) noexcept;
    ~RecorderFile();
    void write(std::string_view text);
    void flush();

  private:
    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
};

struct RecorderFullFrameState {
    std::optional<std::string> requested{"start"};  // reason of the next shot
    std::optional<std::string> in_flight;           // reason of the shot being taken
    std::optional<RecorderClock::time_point> last_taken;
};

// The session's counters, named as in summary.json.
struct RecorderCounters {
    std::atomic<std::uint64_t> ocr_runs{0}, frames{0}, frames_dropped{0}, full_frames{0}, lines{0},
        translated{0}, failed{0}, outgoing{0}, console_lines{0}, marks{0};
};

// One running recording. Built by `recorder_start`; shared by reference counting. Its
// release closes the job channel, which ends the writer once the queued jobs are written.
struct Recorder {
    Recorder(std::shared_ptr<RecorderJobChannel> jobs, std::filesystem::path dir,
             RecorderFile events, RecorderFile console);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::shared_ptr<RecorderJobChannel> job_tx;
    std::filesystem::path dir;
    RecorderClock::time_point started;
    Guarded<RecorderFile> events_file;
    Guarded<RecorderFile> console_file;
    std::atomic<RecorderClock::rep> console_flushed;  // last flush of console.log.txt
    Guarded<std::optional<std::string>> last_keys;    // line keys of the previous OCR pass
    Guarded<RecorderFullFrameState> full_frame_state;
    RecorderCounters counters;
    std::atomic<bool> stopped{false};  // once set, no event or console line is written
};

// What the settings page shows about recordings.
struct RecordingStatus {
    bool active = false;
    std::optional<std::string> dir;
    std::optional<std::string> last_dir;
    std::uint64_t seconds = 0;
    std::uint64_t frames = 0;
    std::uint64_t lines = 0;
    std::uint64_t translated = 0;
    std::uint64_t console_lines = 0;
    std::uint64_t marks = 0;
};

// ---- lifecycle ----

// Starts a recording of `game` described by `meta` (written unchanged to meta.json), after
// saving a running one. Success and failure are told to the player as toasts; a failure
// leaves the recorder slot empty.
void recorder_start(AppState& state, GameId game, const nlohmann::json& meta);

// Ends the running recording, if any: the "stop" event and summary.json, the toast, and
// the folder kept as the last recording. Does not wait for the writer.
void recorder_stop(AppState& state);

// The status for the settings page. Never fails; may list <data>/recordings.
RecordingStatus recording_status_snapshot(AppState& state);

// The newest recording folder among the entries of the recordings folder: only entries
// holding a readable meta.json count; the latest last-write time wins, the later listed on
// a tie.
std::optional<std::filesystem::path> recordings_latest_dir(
    const std::vector<std::filesystem::directory_entry>& entries);

// Subscribes to the state's event bus now and copies the session's events into the
// recording from the state's task executor until the recording stops. Nothing where there
// is no runtime.
void recorder_event_tap_spawn(AppState& state, std::shared_ptr<Recorder> recorder);

// "dota2-2026-01-05_193000": the folder name of a recording started at `at` (local time).
std::string recording_folder_name(GameId game, std::chrono::system_clock::time_point at);

// ---- what the pipeline hands over ----

// Appends `value` as one line with "t" set; nothing once stopped.
void recorder_write_event_line(Recorder& recorder, nlohmann::json value);

// One event of type `type` with the entries of `data` (an object; anything else adds
// nothing).
void recorder_event(Recorder& recorder, std::string_view type, const nlohmann::json& data);

// One console-log line as read, before any parsing.
void recorder_console_line(Recorder& recorder, std::string_view line);

// Whether a full-window shot is due now; when it answers true the shot is under way and
// must end in `recorder_save_full_frame` or `recorder_full_frame_release`.
bool recorder_want_full_frame(Recorder& recorder);

// When a full-window shot is due, captures `window` on a thread "quillmar-rec-full" of its
// own without waiting for it. Called by the screen reader once per pass while it has the
// game window.
void recorder_full_frame_offer(const std::shared_ptr<Recorder>& recorder, win::WindowHandle window);

// Body of the full-window thread: one capture (2 s at most), saved or reported.
void recorder_full_frame_thread_main(std::shared_ptr<Recorder> recorder, win::WindowHandle window);

// Ends a shot that was not taken: the next periodic one is due 180 s from now.
void recorder_full_frame_release(Recorder& recorder);

// Hands a captured full-window image to the writer (scaled to 1600 wide at most).
void recorder_save_full_frame(Recorder& recorder, win::BgraImage image);

// Adds a mark; the new number of marks (1 for the first). The next pass takes a shot.
std::uint64_t recorder_mark(Recorder& recorder);

// One OCR run: the chat region as captured (before masking and scaling), the scale used,
// the frame's capture time, the engine's output and the chat lines kept from it. A pass
// whose lines have the keys of the previous one is written as "same" without a frame.
void recorder_ocr_frame(Recorder& recorder, const win::BgraImage& image, float scale,
                        RecorderClock::time_point captured, const OcrOutput& output,
                        const std::vector<ChatLine>& parsed);

std::vector<std::string> recorder_chat_line_keys(const std::vector<ChatLine>& lines);
std::vector<nlohmann::json> recorder_ocr_line_values(const std::vector<OcrLine>& lines);
// The texts of the output's lines joined by "\n".
std::string ocr_output_text(const OcrOutput& output);

// Body of the writer thread: saves jobs until the channel is closed and empty.
void recorder_writer_thread_main(std::shared_ptr<RecorderJobChannel> jobs);

// Waits, at most `limit`, until no writer or full-window thread of any recording runs; true
// when none does. For the end of the process, so that queued images reach the disk.
bool recorder_threads_wait(std::chrono::milliseconds limit);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::RecordingStatus> {
    using R = desktop::RecordingStatus;
    static constexpr std::string_view name = "RecordingStatus";
    static constexpr auto fields = std::tuple{field("active", &R::active),
                                              field("dir", &R::dir),
                                              field("last_dir", &R::last_dir),
                                              field("seconds", &R::seconds),
                                              field("frames", &R::frames),
                                              field("lines", &R::lines),
                                              field("translated", &R::translated),
                                              field("console_lines", &R::console_lines),
                                              field("marks", &R::marks)};
};

}  // namespace quillmar::json
