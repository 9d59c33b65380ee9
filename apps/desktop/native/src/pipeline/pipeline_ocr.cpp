// The screen reading thread "quillmar-ocr": finds the game window, captures its chat
// region, reads changed frames with the OCR engine and hands the lines that stay on screen
// to the intake. It never waits on the GTK thread: statuses and toasts go out on the event
// bus and the overlay's window work is posted fire-and-forget.
#include <stop_token>

#include "quillmar/core/chat/chat_line.hpp"
#include "quillmar/core/chat/chat_parse.hpp"
#include "quillmar/core/chat/chat_patterns.hpp"
#include "quillmar/core/chat/speaker.hpp"
#include "quillmar/core/chat/speaker_colors.hpp"
#include "quillmar/core/chat/tracker.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/metrics.hpp"
#include "quillmar/desktop/pipeline/intake.hpp"
#include "quillmar/desktop/pipeline/ocr_backend.hpp"
#include "quillmar/desktop/pipeline/ocr_frame.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/capture.hpp"
#include "quillmar/win/window.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindowRetry = 2s;
constexpr auto kEngineRetry = 5s;
constexpr auto kCaptureRetry = 3s;
constexpr auto kFrameWait = 500ms;
constexpr auto kNoFramesAfter = 5s;
constexpr auto kProbeEvery = 500ms;
constexpr float kDraftFactor = 1.35f;
constexpr float kMenuFactor = 1.2f;

const auto& log() {
    static const auto log = logger("quillmar_desktop::pipeline");
    return log;
}

// Milliseconds of the monotonic clock since the first use in this process.
std::uint64_t mono_ms(Clock::time_point at = Clock::now()) {
    static const Clock::time_point origin = Clock::now();
    return at <= origin
               ? 0
               : static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(at - origin).count());
}

bool regions_equal(const CaptureRegions& a, const CaptureRegions& b) {
    return a.chat == b.chat && a.draft == b.draft && a.draft_strip == b.draft_strip &&
           a.menu == b.menu && a.menu_strip == b.menu_strip && a.bounds == b.bounds;
}

// `region` cut out of a frame that holds only `bounds` of a W × H window.
std::expected<win::BgraImage, std::string> frame_region(const win::CapturedFrame& frame,
                                                        const RoiFrac& region,
                                                        const RoiFrac& bounds) {
    return region_crop(frame.image, region, bounds, frame.source_width, frame.source_height);
}

void status_change(AppState& state, const SharedPipelineStatus& status,
                   const std::function<bool(PipelineStatus&)>& change) {
    bool changed = false;
    {
        auto s = status->lock();
        changed = change(*s);
    }
    if (changed) pipeline_status_emit(state, *status);
}

void hand_on(AppState& state, GameId game, bool lines_to_feed, std::vector<ChatLine> ready,
             Clock::time_point seen_at) {
    if (ready.empty()) return;
    const std::shared_ptr<Recorder> recorder = *state.recorder.lock();
    for (const ChatLine& line : ready)
        pipeline_on_ocr_line(state, game, lines_to_feed, recorder, line, seen_at);
}

// Keeps the lines a Dota 2 chat shows from players: coloured names, or names known from a
// learned colour or the player's own. Called under the speaker colours' lock.
void dota2_filter(AppState& state, const SpeakerColors& colors, std::vector<ChatLine>& lines) {
    const std::string my_name = [&] {
        const auto config = state.config.read();
        return game_settings_for(*config, GameId::dota2).my_name.value_or("");
    }();
    std::erase_if(lines, [&](const ChatLine& line) {
        if (line.color) return false;
        if (!line.speaker) return true;
        if (speaker_colors_is_top_name(colors, *line.speaker)) return false;
        return my_name.empty() || !names_match(*line.speaker, my_name);
    });
}

// One capture session: from a started capture until the window is gone or the stop.
struct Session {
    std::shared_ptr<AppState> state;
    GameId game;
    bool lines_to_feed;
    PipelineStop stop;
    SharedPipelineStatus status;
    OcrBackend backend;
    win::CaptureSession capture;
    win::FrameReceiver frames;
    std::optional<win::CapturedFrame> kept;  // the last frame with its pixels
    win::WindowHandle window;
    CaptureRegions regions;
    RoiFrac selected;
    std::optional<win::BrightnessGrid> reference;
    std::vector<ChatLine> previous;
    LineTracker tracker;
    Clock::time_point last_frame_at = Clock::now();
    std::optional<Clock::time_point> next_probe_at;
    std::uint32_t probe_misses = 0;
    StripProbeMemo draft_probe;
    StripProbeMemo menu_probe;
    bool no_frames_shown = false;

    void run();
    bool window_gone() const;
    Clock::duration frame_wait() const;
    void phase_probe(const win::CapturedFrame& frame, float upscale);
    void read_frame(const win::CapturedFrame& frame, bool draft_mode, bool menu_mode, float upscale,
                    bool mask);
};

bool Session::window_gone() const {
    // The capture sets its closed flag once the window is destroyed; an unmapped window
    // still exists and only stops sending frames. A capture whose frame channel closed
    // without the flag (its thread ended) sends nothing more either, and a wait on the
    // channel would return at once, pass after pass.
    return capture.core().closed() || frames.disconnected();
}

// A frame wait ends with a frame, the window's end or the stop. Between frames time matters
// only to lines still pending in the tracker (they become ready or vanish as it passes), to
// a recording's full-window shots and to the "no picture" notice; a still window with
// nothing pending sleeps until its next frame (the capture reads an unchanged window every
// few seconds) or until the notice is due, not twice a second.
Clock::duration Session::frame_wait() const {
    if (!tracker.pending.empty() || *state->recorder.lock()) return kFrameWait;
    const Clock::time_point notice_due = last_frame_at + kNoFramesAfter;
    const Clock::time_point now = Clock::now();
    if (now >= notice_due) return kFrameWait;
    // Just past the moment, so that the pass after the wait sees the notice due.
    return std::max<Clock::duration>(kFrameWait, notice_due - now + 1ms);
}

void Session::phase_probe(const win::CapturedFrame& frame, float upscale) {
    const PhaseProbeContext context{.regions = regions,
                                    .image = frame.image,
                                    .width = frame.source_width,
                                    .height = frame.source_height,
                                    .backend = backend,
                                    .upscale = upscale};
    // An input strip that did not change since it was read keeps its answer: a window that
    // stands still costs no OCR.
    if (screen_phase_probe_unless_unchanged(context, regions.draft_strip, kDraftFactor,
                                            draft_probe)) {
        screen_phase_set(*state, game, ScreenPhase::draft);
        probe_misses = 0;
    } else if (screen_phase_probe_unless_unchanged(context, regions.menu_strip, kMenuFactor,
                                                   menu_probe)) {
        screen_phase_set(*state, game, ScreenPhase::menu);
        probe_misses = 0;
    } else if (++probe_misses >= 3) {
        screen_phase_set(*state, game, ScreenPhase::playing);
    }
}

void Session::read_frame(const win::CapturedFrame& frame, bool draft_mode, bool menu_mode,
                         float upscale, bool mask) {
    const auto nothing_new = [&] {
        hand_on(*state, game, lines_to_feed, tracker_update(tracker, mono_ms(), previous, false),
                frame.captured_at);
    };
    // The same picture as the last frame, whose region was read already: only time passes.
    if (frame.repeated && reference) return nothing_new();
    auto crop = frame_region(frame, selected, regions.bounds);
    if (!crop) return;
    const win::BrightnessGrid grid = win::image_brightness_grid(*crop, kFrameGridThreshold);
    if (!frame_changed(reference, grid)) return nothing_new();
    reference = grid;

    const bool system_engine = std::holds_alternative<win::WinOcr>(backend.engine);
    const win::BgraImage image = mask && system_engine ? chat_mask_apply(*crop) : *crop;
    const float factor = draft_mode ? kDraftFactor : menu_mode ? kMenuFactor : 1.0f;
    const float scale = ocr_scale_for(upscale, frame.source_height, factor);
    auto out = ocr_backend_read(backend, image, scale);
    if (!out) {
        log()->debug("ocr failed: {}", out.error());
        if (const std::shared_ptr<Recorder> rec = *state->recorder.lock())
            recorder_event(*rec, "ocr_error", {{"error", out.error()}});
    } else {
        metrics_ocr_sample(*state->metrics.lock(), out->elapsed_ms);
        const auto rows = ocr_chat_lines_build(*out);
        auto lines = chat_parse_ocr_lines({.from_console_log = false, .game = game}, rows,
                                          static_cast<float>(crop->width));
        if (menu_mode) {
            for (ChatLine& line : lines) {
                line.color.reset();
                line.game_text = false;
            }
        }
        {
            auto colors = state->speaker_colors.lock();
            for (const ChatLine& line : lines)
                if (line.speaker && line.color)
                    speaker_colors_observe(*colors, *line.color, *line.speaker);
            if (game == GameId::dota2 && !menu_mode) dota2_filter(*state, *colors, lines);
        }
        // The pass goes into the recording before the lines it hands on, so that a
        // recording reads in the order things happened.
        if (const std::shared_ptr<Recorder> rec = *state->recorder.lock())
            recorder_ocr_frame(*rec, *crop, scale, frame.captured_at, *out, lines);
        hand_on(*state, game, lines_to_feed, tracker_update(tracker, mono_ms(), lines, true),
                frame.captured_at);
        previous = std::move(lines);
    }
    status_change(*state, status, [](PipelineStatus& s) {
        if (!s.window_found || !s.message) return false;
        s.message.reset();
        return true;
    });
}

void Session::run() {
    // The stop ends the capture at once: its thread's end closes the frame channel, which
    // wakes a frame wait however long it is. The stop is requested before this runs, so the
    // closed channel is never taken for a closed window.
    const std::stop_callback end_capture(stop, [core = &capture.core()] { core->stop(); });
    while (true) {
        if (stop.stop_requested() || window_gone()) {
            win::capture_stop(capture);
            if (!stop.stop_requested()) {
                const std::string text = ui_text(*state, "backend.window_closed");
                status_change(*state, status, [&](PipelineStatus& s) {
                    s.window_found = false;
                    s.message = text;
                    return true;
                });
            }
            return;
        }

        if (const std::shared_ptr<Recorder> rec = *state->recorder.lock())
            recorder_full_frame_offer(rec, window);

        CaptureRegions now_regions;
        float upscale = 1.5f;
        bool mask = false;
        {
            const auto config = state->config.read();
            now_regions = game_capture_regions(*config, game);
            upscale = config->ocr.upscale;
            mask = config->ocr.mask;
        }
        if (!regions_equal(now_regions, regions)) {
            regions = now_regions;
            win::capture_set_crop(capture, regions.bounds);
        }

        const ScreenPhase phase = *state->screen_phase.lock();
        const bool draft_mode = phase == ScreenPhase::draft && regions.draft.has_value();
        const bool menu_mode = phase == ScreenPhase::menu && regions.menu.has_value();
        const RoiFrac region = draft_mode  ? *regions.draft
                               : menu_mode ? *regions.menu
                                           : regions.chat;
        if (!(region == selected)) {
            selected = region;
            reference.reset();
            previous.clear();
        }

        auto frame = frames.recv_for(frame_wait());
        if (!frame) {
            hand_on(*state, game, lines_to_feed,
                    tracker_update(tracker, mono_ms(), previous, false), Clock::now());
            if (Clock::now() - last_frame_at > kNoFramesAfter) {
                const std::string text = ui_text(*state, "backend.no_frames");
                status_change(*state, status, [&](PipelineStatus& s) {
                    if (s.message) return false;
                    s.message = text;
                    return true;
                });
            }
            continue;
        }
        last_frame_at = Clock::now();
        // A repeated frame carries no pixels: the window was not drawn since the frame kept
        // here, which stands for it.
        if (!frame->repeated) {
            kept = std::move(*frame);
        } else if (kept) {
            kept->repeated = true;
            kept->captured_at = frame->captured_at;
        } else {
            continue;
        }
        const win::CapturedFrame& current = *kept;
        const win::PixelRect bounds_px =
            roi_pixel_rect(regions.bounds, current.source_width, current.source_height);
        if (current.image.width != bounds_px.w || current.image.height != bounds_px.h) continue;

        if ((regions.draft_strip || regions.menu_strip) && !state->log_active.load() &&
            (!next_probe_at || Clock::now() >= *next_probe_at)) {
            next_probe_at = Clock::now() + kProbeEvery;
            phase_probe(current, upscale);
        }
        read_frame(current, draft_mode, menu_mode, upscale, mask);
    }
}

}  // namespace

void pipeline_ocr_thread_main(std::shared_ptr<AppState> state, GameId game, bool lines_to_feed,
                              SharedLogReport log_report, PipelineStop stop,
                              SharedPipelineStatus status) {
    // What the start said ("looking for the game window"): it gives way to the waiting text,
    // which tells the player what to do, as an empty message would. The waiting text follows
    // what the log thread finds of the console log meanwhile. A message this thread wrote
    // otherwise (a closed window, a failed engine or capture) stays while the window is
    // missing.
    const std::optional<std::string> start_text = status->lock()->message;
    std::optional<std::string> waiting_text;
    while (!stop.stop_requested()) {
        const auto window = win::find_game_window(game);
        if (!window) {
            const std::string text =
                pipeline_log_status_text(*state, game, log_report->copy(), true, {});
            {
                auto s = status->lock();
                if (s->window_found || !s->message || s->message == start_text ||
                    s->message == waiting_text) {
                    s->window_found = false;
                    s->window_title.reset();
                    s->message = text;
                    waiting_text = text;
                }
            }
            pipeline_status_emit(*state, *status);
            sleep_unless_stopped(stop, kWindowRetry);
            continue;
        }

        const AppConfig snapshot = *state->config.read();
        auto backend = ocr_backend_create(*state, snapshot);
        if (!backend) {
            const std::string text =
                ui_text(*state, "backend.ocr_failed", {{"error", backend.error()}});
            status_change(*state, status, [&](PipelineStatus& s) {
                s.message = text;
                return true;
            });
            sleep_unless_stopped(stop, kEngineRetry);
            continue;
        }
        const bool system_engine = std::holds_alternative<win::WinOcr>(backend->engine);
        log()->info("reading chat game={} engine={} fallback={}", enum_word(game),
                    system_engine ? "windows" : "paddle", backend->notice.has_value());
        for (const std::string& notice : ocr_backend_notices(*state, *backend)) {
            emit_toast(*state, "info", notice);
        }

        auto [sender, receiver] = slot_channel<win::CapturedFrame>();
        const CaptureRegions regions = game_capture_regions(snapshot, game);
        auto capture =
            win::capture_start(window->hwnd,
                               {.min_interval = win::capture_interval(snapshot.ocr.interval_ms),
                                .crop = regions.bounds},
                               std::move(sender));
        if (!capture) {
            const std::string text =
                ui_text(*state, "backend.capture_failed", {{"error", capture.error()}});
            status_change(*state, status, [&](PipelineStatus& s) {
                s.message = text;
                return true;
            });
            sleep_unless_stopped(stop, kCaptureRetry);
            continue;
        }

        const auto engines = ocr_backend_engine_names(*backend);
        status_change(*state, status, [&](PipelineStatus& s) {
            s.window_found = true;
            s.window_title = window->title;
            s.ocr_engines = engines;
            s.message.reset();
            return true;
        });
        overlay_follow_game(*state, static_cast<std::uint64_t>(window->hwnd), regions.chat);

        LineTracker tracker = tracker_new(std::max<std::uint32_t>(snapshot.ocr.confirm_frames, 1));
        tracker.min_visible_ms = 350;
        tracker.similarity = 0.82;
        tracker.fuzzy_min_weight = 8;
        tracker.repeat_window_ms = 20000;
        tracker.history_cap = 800;
        tracker.vanish_ms = 1500;
        Session session{.state = state,
                        .game = game,
                        .lines_to_feed = lines_to_feed,
                        .stop = stop,
                        .status = status,
                        .backend = std::move(*backend),
                        .capture = std::move(*capture),
                        .frames = std::move(receiver),
                        .window = window->hwnd,
                        .regions = regions,
                        .selected = regions.chat,
                        .tracker = std::move(tracker)};
        session.run();
    }
}

}  // namespace quillmar::desktop
