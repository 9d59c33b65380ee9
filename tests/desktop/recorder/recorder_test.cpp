// Recordings in a temp data folder with the real writer thread and event tap: the folder's
// files from start to stop, the recorded and counted events, OCR passes saved or not,
// full-window shots and their reasons, the choice of the last recording and a failed start.
#include "quillmar/desktop/recorder/recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "recording_check.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::recording_events;
using test::recording_file_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests here wait on work done by other threads through this poll. The condition is checked before
// the clock, so one that already holds returns at once, even with a zero limit. It runs again
// every 20 ms on the calling thread, so a condition may safely change the test's own locals.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Every byte is set to 90, then each fourth byte from offset 3, the alpha, is overwritten. Alpha
// defaults to 0 while recording_check wants 255 in the stored image, so a saved shot passes only
// if it was made opaque on the way.
win::BgraImage image_of(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 0) {
    win::BgraImage image{std::vector<std::uint8_t>(std::size_t{width} * height * 4, 90), width,
                         height};
    for (std::size_t i = 3; i < image.data.size(); i += 4) image.data[i] = alpha;
    return image;
}

// The text fills two fields, so it is copied to both and not moved: a move into the first would
// leave the second empty.
ChatLine say(std::string speaker, std::string text) {
    return ChatLine{
        .channel = ChatChannel::all, .speaker = std::move(speaker), .text = text, .raw = text};
}

// Each text gets the same rectangle, x 1.5, y 2, width 30, height 9, which the OCR test finds
// again in the event's x, y, w and h. No texts give a pass without lines.
OcrOutput output_of(std::vector<std::string> texts) {
    OcrOutput out{.elapsed_ms = 12};
    for (auto& t : texts)
        out.lines.push_back(OcrLine{.text = std::move(t), .lang = "en", .rect = {1.5f, 2, 30, 9}});
    return out;
}

// A state in a temp data folder with a running task executor, and the events it sends.
class Recording : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary stream closes at the end of this statement, so the config is complete on
        // disk before the state is created over the folder.
        std::ofstream(data.path() / "config.json") << R"({"version":6,"ui_lang":"en"})";
        state = app_state_new(nullptr, data.path());
        *state->task_executor.lock() = runtime.tasks();
        // Subscribed before any recording starts, so the start toast is among the events that
        // toasts() finds.
        events = state->events.subscribe();
    }
    // Also runs after tests that have stopped the recording themselves, which is fine because a
    // second stop does nothing. The stop comes first, while the state still has its executor.
    void TearDown() override {
        recorder_stop(*state);
        *state->task_executor.lock() = std::nullopt;
    }

    // A started recording once the tap has recorded its start toast.
    std::shared_ptr<Recorder> start(const nlohmann::json& meta = {{"game", "dota2"}}) {
        // A start reports failure by leaving the state's recorder empty, not by a return value, so
        // the pointer is read back and may be null. Callers assert on it before use.
        recorder_start(*state, GameId::dota2, meta);
        std::shared_ptr<Recorder> recorder = *state->recorder.lock();
        if (recorder) {
            // Two lines are the start event and its toast. The toast comes through the tap on
            // another thread; without this wait, later events could land before it and indexes
            // such as events[2] would point at the wrong line.
            EXPECT_TRUE(wait_until([&] { return recording_events(recorder->dir).size() == 2; }));
        }
        return recorder;
    }
    // Takes what has arrived without waiting and adds it to seen, so each call returns all toasts
    // since SetUp, not just the new ones. Events of other kinds are taken off the receiver and
    // lost to the test.
    std::vector<std::string> toasts() {
        while (auto got = events.try_recv())
            if (const auto* e = std::get_if<AppEvent>(&*got))
                if (const auto* t = std::get_if<event::Toast>(e))
                    seen.push_back(t->level + ": " + t->message);
        return seen;
    }
    std::vector<std::string> types(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : recording_events(dir)) out.push_back(e.value("type", "?"));
        return out;
    }

    // Members are destroyed in reverse order: the receiver and the state go before the runtime
    // whose executor they were given, and the temp folder goes last. Keep this order when adding
    // members.
    test::TempDir data{"quillmar-recorder"};
    Runtime runtime{1};
    std::shared_ptr<AppState> state;
    EventBus::Receiver events;
    std::vector<std::string> seen;
};

TEST_F(Recording, StartTapAndStopWriteTheFolderAndTheStatusFollowsIt) {
    // Compared as text, so the order of the keys is checked along with the values. Without a
    // recordings folder, both dir and last_dir are null.
    EXPECT_EQ(json::to_json(recording_status_snapshot(*state)),
              R"({"active":false,"dir":null,"last_dir":null,"seconds":0,"frames":0,"lines":0,)"
              R"("translated":0,"console_lines":0,"marks":0})");

    // The keys are out of order at both levels, to show the sorting, and 0.28f has no exact binary
    // form, so its widening to double shows up in the file.
    const nlohmann::json meta = {
        {"zeta", 0.28f}, {"game", "dota2"}, {"nested", {{"b", 1}, {"a", 2}}}};
    const auto recorder = start(meta);
    ASSERT_TRUE(recorder);
    const fs::path dir = recorder->dir;
    EXPECT_EQ(dir.parent_path(), data.path() / "recordings");
    EXPECT_TRUE(
        std::regex_match(dir.filename().string(), std::regex(R"(dota2-\d{4}-\d\d-\d\d_\d{6})")));
    EXPECT_TRUE(fs::is_directory(dir / "frames") && fs::is_directory(dir / "full"));
    // Pretty, keys sorted at every level, floats in their widened form.
    EXPECT_EQ(recording_file_text(dir / "meta.json"),
              "{\n  \"game\": \"dota2\",\n  \"nested\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n"
              "  \"zeta\": 0.2800000011920929\n}");
    EXPECT_THAT(toasts(), ElementsAre("info: Test recording started: " + dir.string()));

    // The tap records and counts what the pages receive, and passes over the rest.
    FeedItem item;
    item.id = 7;
    item.text = "glhf";
    // Of the seven events sent here, Delta and Notice are the ones passed over: they are missing
    // from the list of types checked after the stop.
    emit_event(*state, event::Line{item});
    emit_event(*state, event::Delta{7, "gl"});
    emit_event(*state, event::Status{PipelineStatus{.running = true}});
    emit_event(*state, event::Notice{"hero pick", 3000});
    emit_event(*state, event::Translated{.id = 7, .text = "good luck", .route = "mock"});
    emit_event(*state, event::Failed{7, "no route"});
    emit_event(*state, event::Outgoing{.source = "hi", .text = "hola", .target = Lang::es});
    // Outgoing was sent last and the tap takes events in order, so its count shows that the
    // earlier ones are through as well. The marks below are written directly from this thread and
    // would otherwise land among them.
    ASSERT_TRUE(wait_until([&] { return recorder->counters.outgoing.load() == 1; }));

    recorder_console_line(*recorder, "first line");
    recorder_console_line(*recorder, "second line");
    EXPECT_EQ(recorder_mark(*recorder), 1u);
    EXPECT_EQ(recorder_mark(*recorder), 2u);

    const RecordingStatus running = recording_status_snapshot(*state);
    EXPECT_TRUE(running.active);
    EXPECT_EQ(running.dir, dir.string());
    EXPECT_EQ(running.last_dir, dir.string()) << "listed, meta.json makes it a recording";
    EXPECT_EQ(running.lines, 1u);
    EXPECT_EQ(running.translated, 1u);
    EXPECT_EQ(running.console_lines, 2u);
    EXPECT_EQ(running.marks, 2u);

    recorder_stop(*state);
    // The state lets go of the recorder, but the test's own shared pointer keeps it alive, which
    // is what makes the late calls below possible.
    EXPECT_FALSE(*state->recorder.lock());
    // Nothing is written after the stop.
    recorder_event(*recorder, "late", {});
    recorder_console_line(*recorder, "late line");

    // The list ends at the stop: the toast about the saved recording reaches the pages but is not
    // in the file.
    EXPECT_THAT(types(dir), ElementsAre("start", "toast", "line", "status", "translated", "failed",
                                        "outgoing", "mark", "mark", "stop"));
    const auto lines = recording_events(dir);
    EXPECT_LT(lines[0]["t"].get<std::uint64_t>(), 1000u);
    EXPECT_EQ(lines[1]["message"], "Test recording started: " + dir.string());
    EXPECT_EQ(lines[2]["item"]["text"], "glhf");
    EXPECT_EQ(lines[5]["error"], "no route");
    EXPECT_EQ(lines[8]["n"], 2);
    const nlohmann::json& stop = lines.back();
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so they can be compared in order. Without t and
    // type, these are the eleven keys of summary.json.
    for (const auto& [key, value] : stop.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("console_lines", "failed", "frames", "frames_dropped",
                                  "full_frames", "lines", "marks", "ocr_runs", "outgoing",
                                  "seconds", "t", "translated", "type"));
    EXPECT_EQ(stop["failed"], 1);
    EXPECT_EQ(stop["outgoing"], 1);
    EXPECT_EQ(stop["console_lines"], 2);

    // The meta here is the test's own, not the one a pipeline writes, so its key list is not
    // checked, only its sorted form.
    const auto problems = test::recording_check(
        dir, {.game = "dota2",
              .console = std::vector<std::string>{"first line", "second line"},
              .pipeline_meta = false});
    EXPECT_THAT(problems, ::testing::IsEmpty());
    EXPECT_THAT(toasts(), ElementsAre("info: Test recording started: " + dir.string(),
                                      "ok: Test recording saved in " + dir.string()));

    // The counts belong to the running recording and fall back to 0 with it, while last_dir still
    // finds the folder.
    const RecordingStatus after = recording_status_snapshot(*state);
    EXPECT_FALSE(after.active);
    EXPECT_EQ(after.dir, std::nullopt);
    EXPECT_EQ(after.last_dir, dir.string());
    EXPECT_EQ(after.marks, 0u);

    // A second stop has nothing to stop and says nothing.
    recorder_stop(*state);
    // seen still holds the start and saved toasts, so a size of 2 means that nothing was added.
    EXPECT_EQ(toasts().size(), 2u);
}

TEST_F(Recording, OcrPassesAreSavedWhenTheirLinesChangeAndDroppedWhenTheWriterIsBehind) {
    const auto recorder = start();
    ASSERT_TRUE(recorder);
    const fs::path dir = recorder->dir;
    const auto now = RecorderClock::now();

    // Changed: saved; the same keys (case does not count): "same"; no lines twice: "same".
    recorder_ocr_frame(*recorder, image_of(40, 20), 1.5f, now, output_of({"Nightfall: glhf", "b"}),
                       {say("Nightfall", "glhf")});
    // The OCR texts differ from the first pass, one line against two, yet this counts as the same:
    // the comparison goes by the parsed chat lines.
    recorder_ocr_frame(*recorder, image_of(40, 20), 1.5f, now, output_of({"nightfall: GLHF"}),
                       {say("nightfall", "GLHF")});
    // No lines after some lines is a change, so this pass is saved as frame 2. It also carries two
    // odd inputs: a NaN scale, written as null, and a capture time an hour before the start,
    // written as 0.
    recorder_ocr_frame(*recorder, image_of(30, 10), std::nanf(""), now - 1h, output_of({}), {});
    recorder_ocr_frame(*recorder, image_of(30, 10), 1.0f, now, output_of({}), {});

    auto events = recording_events(dir);
    // The start, its toast and one event for each of the four passes, whether or not an image was
    // saved.
    ASSERT_EQ(events.size(), 6u) << recording_file_text(dir / "events.jsonl");
    EXPECT_EQ(events[2]["frame"], "frames/f00001.png");
    EXPECT_EQ(events[2]["size"], nlohmann::json::parse("[40,20]"));
    EXPECT_EQ(events[2]["scale"], 1.5);
    EXPECT_EQ(events[2]["lines"][0],
              nlohmann::json::parse(
                  R"({"engine":"en","h":9.0,"text":"Nightfall: glhf","w":30.0,"x":1.5,"y":2.0})"));
    EXPECT_EQ(events[2]["parsed"][0]["text"], "glhf");
    // The two times vary from run to run, so they are copied from the event itself. Comparing the
    // whole object then proves that a "same" pass has no frame, size, lines or parsed key.
    EXPECT_EQ(events[3],
              nlohmann::json::parse(R"({"captured_t":)" + events[3]["captured_t"].dump() +
                                    R"(,"ocr_ms":12,"same":true,"t":)" + events[3]["t"].dump() +
                                    R"(,"type":"ocr"})"));
    EXPECT_EQ(events[4]["frame"], "frames/f00002.png");
    EXPECT_EQ(events[4]["scale"], nullptr);
    EXPECT_EQ(events[4]["captured_t"], 0) << "captured before the start";
    EXPECT_EQ(events[5]["same"], true);
    EXPECT_EQ(recorder->counters.ocr_runs.load(), 4u);

    // The writer stalls on a file nobody reads yet: the channel fills, the next pass is
    // dropped without using up its number.
    const fs::path stall = dir / "frames" / "f00003.png.tmp";
    // Opening a FIFO for writing blocks until someone opens it for reading, so the writer hangs on
    // frame 3's temporary file. Frames 1 and 2 are already numbered, and the FIFO must exist
    // before the next changed pass.
    ASSERT_EQ(::mkfifo(stall.c_str(), 0600), 0);
    std::optional<std::uint64_t> dropped_at;
    // Each pass has a new text, so none counts as "same". 80 passes are more than the 65 that can
    // be held, so a drop must come before the loop runs out.
    for (int pass = 0; pass < 80 && !dropped_at; ++pass) {
        recorder_ocr_frame(*recorder, image_of(8, 8), 1.0f, now, output_of({"x"}),
                           {say("A", "line " + std::to_string(pass))});
        const auto last = recording_events(dir).back();
        // The event is still written for a dropped pass, with a null frame. The counter then holds
        // the number of the last image accepted: 66, or 67 if the writer had already taken a job.
        if (last["frame"].is_null()) dropped_at = recorder->counters.frames.load();
    }
    ASSERT_TRUE(dropped_at);
    // One job taken by the stalled writer, perhaps, and 64 waiting.
    EXPECT_GE(*dropped_at, 2u + 64u);
    EXPECT_LE(*dropped_at, 2u + 65u);
    EXPECT_EQ(recorder->counters.frames_dropped.load(), 1u);

    // Opening the read end lets the writer go on, and read returns 0 once the writer has closed
    // its end. The image's bytes are thrown away. The jthread joins at the end of the test, before
    // stall, which it holds by reference, is gone.
    std::jthread drain([&] {
        const int fd = ::open(stall.c_str(), O_RDONLY);
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    });
    // Once the last accepted image is on disk, the queue has room again and the next pass cannot
    // be dropped for lack of it.
    const fs::path last_queued = dir / fmt::format("frames/f{:05}.png", *dropped_at);
    ASSERT_TRUE(wait_until([&] { return fs::exists(last_queued); }));
    recorder_ocr_frame(*recorder, image_of(8, 8), 1.0f, now, output_of({"y"}), {say("B", "new")});
    // If the drop came at 66, this pass is f00067.png: the numbers have no gap where the dropped
    // pass was.
    EXPECT_EQ(recording_events(dir).back()["frame"],
              fmt::format("frames/f{:05}.png", *dropped_at + 1));
    EXPECT_TRUE(wait_until(
        [&] { return fs::exists(dir / fmt::format("frames/f{:05}.ocr.txt", *dropped_at + 1)); }));
    EXPECT_EQ(recording_file_text(dir / "frames/f00001.ocr.txt"), "Nightfall: glhf\nb");
    EXPECT_EQ(recording_file_text(dir / "frames/f00002.ocr.txt"), "");
}

TEST_F(Recording, TheFourThousandFirstChangedPassIsCountedButNotSaved) {
    const auto recorder = start();
    ASSERT_TRUE(recorder);
    const fs::path dir = recorder->dir;
    const auto now = RecorderClock::now();
    const auto pass = [&](std::uint64_t n) {
        recorder_ocr_frame(*recorder, image_of(4, 4), 1.0f, now, output_of({"x"}),
                           {say("A", "line " + std::to_string(n))});
    };
    // Every pass is saved: each waits until the writer is well within its queue.
    constexpr std::uint64_t kAhead = kRecorderJobCapacity / 2;
    for (std::uint64_t n = 1; n <= kRecorderMaxFrames; ++n) {
        // Holds the loop to the writer's pace. With a capacity of 64, kAhead is 32, so pass 100
        // waits for f00068.png. Without this the queue could fill, and passes dropped for that
        // reason would spoil the counts below.
        if (n > kAhead)
            ASSERT_TRUE(wait_until([&] {
                return fs::exists(dir / fmt::format("frames/f{:05}.png", n - kAhead));
            })) << n;
        pass(n);
    }
    ASSERT_EQ(recorder->counters.frames.load(), kRecorderMaxFrames);
    ASSERT_EQ(recorder->counters.frames_dropped.load(), 0u);
    EXPECT_EQ(recording_events(dir).back()["frame"], "frames/f04000.png");

    pass(kRecorderMaxFrames + 1);
    const auto last = recording_events(dir).back();
    EXPECT_EQ(last["type"], "ocr");
    // Past the limit only the image is given up: the event still has the parsed lines, and the
    // pass counts in ocr_runs and frames_dropped.
    EXPECT_TRUE(last["frame"].is_null());
    EXPECT_EQ(last["parsed"][0]["text"], "line 4001");
    EXPECT_EQ(recorder->counters.frames.load(), kRecorderMaxFrames);
    EXPECT_EQ(recorder->counters.frames_dropped.load(), 1u);
    EXPECT_EQ(recorder->counters.ocr_runs.load(), kRecorderMaxFrames + 1);

    recorder_stop(*state);
    const auto stop = recording_events(dir).back();
    EXPECT_EQ(stop["frames"], kRecorderMaxFrames);
    EXPECT_EQ(stop["frames_dropped"], 1);
    // The stop event does not wait for queued images, so the last text file may appear later.
    // Looking for f04001.png before that would prove little.
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "frames/f04000.ocr.txt"); }));
    EXPECT_FALSE(fs::exists(dir / "frames/f04001.png"));
}

// The tap reads the event bus on the task threads; while they are busy, the bus overflows.
TEST_F(Recording, ATapThatFellBehindWritesOneLaggedLineAndGoesOnWithTheOldestHeld) {
    const auto recorder = start();
    ASSERT_TRUE(recorder);
    const fs::path dir = recorder->dir;

    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> busy{0};
    // Each task holds one thread until the release, so as many tasks as threads leave none for the
    // tap.
    for (std::size_t i = 0; i < Runtime::task_threads; ++i)
        asio::post(runtime.tasks(), [&busy, released] {
            ++busy;
            released.wait();
        });
    // Sending has to wait for this: while a thread is still free, the tap could empty the bus and
    // fewer events would be missed.
    ASSERT_TRUE(wait_until([&] { return busy.load() == Runtime::task_threads; }));

    // 76 more than the bus holds. The oldest are lost, ids 1 to 76, so the first line recorded is
    // id 77 and the last is kSent.
    constexpr std::uint64_t kSent = kEventBusCapacity + 76;
    for (std::uint64_t id = 1; id <= kSent; ++id) {
        FeedItem item;
        item.id = id;
        item.text = "line " + std::to_string(id);
        emit_event(*state, event::Line{item});
    }
    release.set_value();
    // Only the held events are ever counted as lines, so waiting for kSent here would time out.
    ASSERT_TRUE(wait_until([&] { return recorder->counters.lines.load() == kEventBusCapacity; }));

    const auto events = recording_events(dir);
    std::vector<nlohmann::json> lagged, lines;
    for (const auto& e : events) {
        if (e["type"] == "lagged") lagged.push_back(e);
        if (e["type"] == "line") lines.push_back(e);
    }
    ASSERT_EQ(lagged.size(), 1u) << recording_file_text(dir / "events.jsonl").substr(0, 2000);
    EXPECT_EQ(lagged[0]["missed_events"], 76);
    ASSERT_EQ(lines.size(), kEventBusCapacity);
    EXPECT_EQ(lines.front()["item"]["id"], 77);
    EXPECT_EQ(lines.back()["item"]["id"], kSent);

    // The tap still records what comes next.
    emit_event(*state, event::Failed{1, "no route"});
    EXPECT_TRUE(wait_until([&] { return recorder->counters.failed.load() == 1; }));
}

TEST_F(Recording, FullWindowShotsFollowStartMarkAndPeriodAndWideOnesAreScaled) {
    auto recorder = start();
    ASSERT_TRUE(recorder);
    const fs::path dir = recorder->dir;

    // A mark before the start shot was taken replaces its reason.
    recorder_mark(*recorder);
    // Asking also claims the shot: after a true answer, further calls return false until the shot
    // is saved or released.
    ASSERT_TRUE(recorder_want_full_frame(*recorder));
    EXPECT_FALSE(recorder_want_full_frame(*recorder)) << "one shot at a time";
    // Stored at 1600 x 900, as 2160 * 1600 / 3840 = 900, while the event keeps the captured 3840 x
    // 2160.
    recorder_save_full_frame(*recorder, image_of(3840, 2160));
    EXPECT_FALSE(recorder_want_full_frame(*recorder)) << "the next periodic one is 180 s away";

    recorder_mark(*recorder);
    ASSERT_TRUE(recorder_want_full_frame(*recorder));
    // The factor 1600 / 1610 is about 0.994, within 0.01 of 1, so this one is stored unscaled
    // although it is wider than 1600.
    recorder_save_full_frame(*recorder, image_of(1610, 900));
    recorder_mark(*recorder);
    ASSERT_TRUE(recorder_want_full_frame(*recorder));
    // Gives the claim back without a shot. The mark's request is used up with it, so the next
    // question is answered false and neither an event nor a count is added.
    recorder_full_frame_release(*recorder);  // as after a failed capture
    EXPECT_FALSE(recorder_want_full_frame(*recorder));

    std::vector<nlohmann::json> shots;
    for (const auto& e : recording_events(dir))
        if (e["type"] == "full_frame") shots.push_back(e);
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(shots[0]["reason"], "mark");
    EXPECT_TRUE(std::regex_match(shots[0]["file"].get<std::string>(),
                                 std::regex(R"(full/\d{8}-mark\.png)")));
    EXPECT_EQ(shots[0]["size"], nlohmann::json::parse("[3840,2160]"));
    EXPECT_EQ(shots[1]["size"], nlohmann::json::parse("[1610,900]"));
    EXPECT_EQ(recorder->counters.full_frames.load(), 2u);

    recorder_stop(*state);
    recorder.reset();
    // The writer finishes after the stop; the checker decodes 1600 x 900 and 1610 x 900.
    std::vector<std::string> problems;
    // Each try checks the whole folder afresh, since images still being written show up as
    // problems. The last list is kept for the failure message.
    EXPECT_TRUE(wait_until([&] {
        problems = test::recording_check(dir, {.game = "dota2", .pipeline_meta = false});
        return problems.empty();
    })) << ::testing::PrintToString(problems);
    EXPECT_TRUE(recorder_threads_wait(20s));
}

TEST_F(Recording, AFailedStartSaysWhyAndLeavesNoRecording) {
    // A plain file with the folder's name makes creating the folder fail, whatever rights the test
    // runs with.
    std::ofstream(data.path() / "recordings") << "a file where the folder goes";
    recorder_start(*state, GameId::cs2, {{"game", "cs2"}});
    EXPECT_FALSE(*state->recorder.lock());
    const auto said = toasts();
    // The error is the only toast: a failed start does not announce a recording first.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], HasSubstr("error: Couldn't start the test recording: cannot create the "
                                   "folder " +
                                   (data.path() / "recordings").string()));
    EXPECT_EQ(recording_status_snapshot(*state).last_dir, std::nullopt);
}

TEST(RecordingsLatestDir, TheNewestFolderWithMetaWinsAndTheLaterListedOnATie) {
    test::TempDir dir{"quillmar-recordings"};
    const auto folder = [&](const std::string& name, bool meta, int age_s) {
        const fs::path p = dir.path() / name;
        fs::create_directories(p);
        if (meta) std::ofstream(p / "meta.json") << "{}";
        // The time is set last because creating meta.json inside the folder would move the
        // folder's own time to now.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
        return fs::directory_entry(p);
    };
    const auto old_one = folder("dota2-old", true, 300);
    const auto newer = folder("dota2-newer", true, 100);
    const auto twin = folder("dota2-twin", true, 100);
    // Each folder() call reads the clock anew, so two ages of 100 s differ slightly. Copying the
    // time makes a true tie.
    fs::last_write_time(twin.path(), fs::last_write_time(newer.path()));
    // The youngest of all but without meta.json, so it must lose to older folders and give no
    // result on its own.
    const auto bare = folder("dota2-newest-no-meta", false, 0);
    std::ofstream(dir.path() / "file.txt") << "x";
    const fs::directory_entry file(dir.path() / "file.txt");

    EXPECT_EQ(recordings_latest_dir({}), std::nullopt);
    EXPECT_EQ(recordings_latest_dir({bare, file}), std::nullopt);
    EXPECT_EQ(recordings_latest_dir({bare, old_one, file}), old_one.path());
    EXPECT_EQ(recordings_latest_dir({newer, old_one, bare}), newer.path());
    // The tied pair is given in both orders, so the winner follows from the place in the list and
    // not from the name.
    EXPECT_EQ(recordings_latest_dir({newer, twin, old_one}), twin.path());
    EXPECT_EQ(recordings_latest_dir({twin, newer, old_one}), newer.path());
}

}  // namespace
}  // namespace quillmar::desktop
