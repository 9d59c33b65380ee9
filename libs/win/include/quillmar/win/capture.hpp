// Window capture: a running capture of one top-level window that hands each frame, cut to
// the chat region, to its owner through a single slot; and a one-shot capture of a whole
// window.
//
// The rules every backend follows live in `CaptureCore` (minimum interval, crop, stop once,
// closed flag) and `capture_deliver` (one frame through them), free of any window system.
// The X11 backend runs one thread per capture with a connection of its own and reads the
// window's own off-screen pixmap (Composite), so windows above it (our overlay) never
// appear in the frames. The window's damage events tell the thread when its pixels
// changed: while they change it reads the window every `min_interval`, never sooner than a
// few milliseconds after its last read; while they stand still it hands over a `repeated`
// frame without pixels every two seconds, without reading the window, so that its owner
// keeps seeing it (a new crop is read); it delivers every read; nothing while
// the window is not viewable; the window's destruction sets `closed`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quillmar/core/settings/settings.hpp"
#include "quillmar/core/support/slot.hpp"
#include "quillmar/win/image.hpp"
#include "quillmar/win/window.hpp"

namespace quillmar::win {

struct CaptureOptions {
    // Shortest time between two accepted frames; taken as 0 below 0 and as
    // `kCaptureLongestInterval` above it.
    std::chrono::milliseconds min_interval{0};
    std::optional<RoiFrac> crop;  // none: the whole window
};

// The longest interval between two frames a capture keeps: a longer one (a hand-edited
// setting) is taken as this, which keeps every time computed from it in range.
inline constexpr std::chrono::milliseconds kCaptureLongestInterval = std::chrono::hours(1);

// A frame interval setting in milliseconds as a capture's `min_interval`, saturated at
// `kCaptureLongestInterval`.
std::chrono::milliseconds capture_interval(std::uint64_t ms);

struct CapturedFrame {
    BgraImage image;                                    // cut to the crop when one is set
    std::chrono::steady_clock::time_point captured_at;  // when the frame passed the throttle
    std::uint32_t source_width = 0;                     // the window's size it was cut from
    std::uint32_t source_height = 0;
    // The window was not drawn since the frame before, cut the same way: the same picture,
    // which the owner kept; the image is then empty.
    bool repeated = false;
};

using FrameSender = SlotSender<CapturedFrame>;
using FrameReceiver = SlotReceiver<CapturedFrame>;

// The state a capture shares between its owner and its frame thread. Each part has its own
// lock or is atomic; no lock is held while calling out.
class CaptureCore {
  public:
    using Clock = std::chrono::steady_clock;

    explicit CaptureCore(const CaptureOptions& options);

    std::chrono::milliseconds min_interval() const { return min_interval_; }

    std::optional<RoiFrac> crop() const;
    // Frames accepted after the call are cut with the new crop.
    void set_crop(std::optional<RoiFrac> crop);

    // The throttle: the first frame is accepted, later ones when at least `min_interval`
    // passed since the last accepted one (a clock reading earlier than it counts as no time
    // passed). An accepted frame becomes the last one.
    bool accept(Clock::time_point now);

    // True for the first call only: whoever stops first releases the capture's resources.
    // The first call also runs the waker, if one is set.
    bool stop();
    bool stopped() const { return stopped_.load(); }
    // What wakes the backend's frame thread from a wait when the capture stops, so that it
    // needs no timer to notice the stop. Set once, before the thread runs.
    void set_waker(std::function<void()> waker);

    void set_closed() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Frames read but dropped so far, because the slot still held the one before (its owner
    // was busy with an older frame).
    std::uint64_t dropped() const { return dropped_.load(); }
    void count_dropped() { dropped_.fetch_add(1); }

  private:
    const std::chrono::milliseconds min_interval_;
    mutable std::mutex crop_mutex_;
    std::optional<RoiFrac> crop_;
    std::mutex timing_mutex_;
    std::optional<Clock::time_point> last_frame_at_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::function<void()> waker_;
};

// A rectangle in pixels of the window.
struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool operator==(const PixelRect&) const = default;
};

// The pixels of a crop on a source of this size: the fractions clamped (`roi_frac_clamp`),
// then each product rounded half away from zero; a width or height of 0 becomes 1, the
// rectangle never reaches past the source, and its corner stays inside it. No crop: the
// whole source. A source of 0 counts as 1.
PixelRect capture_crop_rect(std::uint32_t source_width, std::uint32_t source_height,
                            const std::optional<RoiFrac>& crop);

// Reads the given rectangle of the window's current pixels.
using FrameReader = std::function<std::expected<BgraImage, std::string>(const PixelRect&)>;

// One frame through the rules: nothing once stopped or when the throttle drops it; else the
// crop is read and offered to `sink` without waiting (a full slot keeps its older frame, and
// the frame dropped is counted). A
// failed read is logged at DEBUG ("frame read failed: {}") and still counts as accepted.
// `unchanged`: the rectangle of the last frame, when the window was not drawn since; a
// frame of the same rectangle is marked `repeated` (the reader then answers no pixels).
// Answers whether a frame was handed over.
bool capture_deliver(CaptureCore& core, CaptureCore::Clock::time_point now,
                     std::uint32_t source_width, std::uint32_t source_height,
                     const FrameReader& read, FrameSender& sink,
                     std::optional<PixelRect> unchanged = std::nullopt);

// A running capture, owned by its starter. Dropping it stops the capture.
class CaptureSession {
  public:
    CaptureSession(std::shared_ptr<CaptureCore> core, std::jthread thread);
    CaptureSession(CaptureSession&&) noexcept = default;
    CaptureSession& operator=(CaptureSession&&) noexcept;
    ~CaptureSession();

    CaptureCore& core() { return *core_; }
    const CaptureCore& core() const { return *core_; }
    // Stops once and waits for the frame thread: no frame is handed over after it.
    void stop();

  private:
    std::shared_ptr<CaptureCore> core_;
    std::jthread thread_;
};

// Starts capturing the window; frames go to `sink`. Errors: "screen capture is not
// supported on this system (no Composite extension)", "cannot capture this window: {cause}"
// (no such window, or pixels that are not 24/32-bit TrueColor).
std::expected<CaptureSession, std::string> capture_start(WindowHandle window,
                                                         const CaptureOptions& options,
                                                         FrameSender sink);

// Replaces the crop of a running capture.
void capture_set_crop(CaptureSession& session, std::optional<RoiFrac> crop);

// Set once the window is gone; the owner then stops the capture.
bool capture_closed(const CaptureSession& session);

// Stops the capture once; later calls do nothing.
void capture_stop(CaptureSession& session);

// One frame of the whole window, waiting at most `timeout` for it. Set-up errors as
// `capture_start`, at once; no frame in time: "no frame within {timeout} - is the game
// minimized or in exclusive fullscreen? Use borderless windowed mode.".
std::expected<BgraImage, std::string> capture_frame_once(WindowHandle window,
                                                         std::chrono::nanoseconds timeout);

// A duration as a number directly followed by its unit s, ms, µs or ns, with the fraction
// it needs: 2s, 1.5s, 500ms, 1.25ms, 10µs, 7ns.
std::string duration_short_text(std::chrono::nanoseconds duration);

}  // namespace quillmar::win
