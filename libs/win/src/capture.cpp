/*
 * Turns frames offered by a frame source into cropped, rate-limited images for a sink, and ends
 * that work in order. For each frame, `capture_deliver` asks the shared `CaptureCore` whether it
 * is stopped and whether enough time has passed, then fixes the pixel rectangle, reads it and
 * sends it on. The crop and the timing have a mutex each, so changing the crop does not wait for
 * the timing check. `CaptureSession` holds the core together with the thread and, on stopping,
 * signals the core before it joins.
 */
#include "quillmar/win/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/support/log.hpp"

namespace quillmar::win {
namespace {

// round(f × size) half away from zero, in single precision, saturated into u32.
std::uint32_t scaled(float f, std::uint32_t size) {
    const float v = std::round(f * static_cast<float>(size));
    // Written as a negation so that NaN also ends here; converting NaN or a negative number to an
    // unsigned type is undefined.
    if (!(v > 0.0f)) return 0;
    // The limit is 2^32, since the largest u32 has no exact float and would round up to it anyway.
    if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// One side of the crop: the start and the length inside a source of `size` (at least 1).
std::pair<std::uint32_t, std::uint32_t> crop_side(float start_frac, float length_frac,
                                                  std::uint32_t size) {
    // A start rounded onto the far edge (sources of at most 50 pixels) would read past
    // the pixels: the last pixel is read instead.
    const std::uint32_t start = std::min(scaled(start_frac, size), size - 1);
    std::uint32_t length = scaled(length_frac, size);
    // Start and length are rounded separately, so together they can pass the edge: with size 5 and
    // both fractions 0.5, each rounds to 3, and the length is cut to 5 - 3 = 2.
    length = length == 0 ? 1 : std::min(length, std::max(size - start, 1u));
    return {start, length};
}

}  // namespace

// The cap is applied while the value is still unsigned; a huge setting cast first would turn into
// a negative interval.
std::chrono::milliseconds capture_interval(std::uint64_t ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(kCaptureLongestInterval.count()))));
}

CaptureCore::CaptureCore(const CaptureOptions& options)
    : min_interval_(std::clamp(options.min_interval, std::chrono::milliseconds::zero(),
                               kCaptureLongestInterval)),
      crop_(options.crop) {}

std::optional<RoiFrac> CaptureCore::crop() const {
    std::lock_guard lock(crop_mutex_);
    return crop_;
}

void CaptureCore::set_crop(std::optional<RoiFrac> crop) {
    std::lock_guard lock(crop_mutex_);
    crop_ = crop;
}

// Time counts from the last accepted frame, and refused frames do not move it. With an interval of
// 100 ms, frames at 0, 60, 120 and 180 ms give accept, refuse, accept, refuse.
bool CaptureCore::accept(Clock::time_point now) {
    std::lock_guard lock(timing_mutex_);
    if (last_frame_at_) {
        // A time before the last frame counts as nothing elapsed, so it passes only when the
        // interval is zero.
        const auto elapsed = now > *last_frame_at_ ? now - *last_frame_at_ : Clock::duration{};
        if (elapsed < min_interval_) return false;
    }
    last_frame_at_ = now;
    return true;
}

bool CaptureCore::stop() {
    // The exchange lets one caller alone run the waker, and the flag is already set when the waker
    // runs.
    if (stopped_.exchange(true)) return false;
    if (waker_) waker_();
    return true;
}

// No lock guards the waker, so it has to be set before another thread can call `stop`.
void CaptureCore::set_waker(std::function<void()> waker) {
    waker_ = std::move(waker);
}

PixelRect capture_crop_rect(std::uint32_t source_width, std::uint32_t source_height,
                            const std::optional<RoiFrac>& crop) {
    // At least one pixel per side, because `crop_side` subtracts 1 from the size and would wrap on
    // zero.
    source_width = std::max(source_width, 1u);
    source_height = std::max(source_height, 1u);
    if (!crop) return {0, 0, source_width, source_height};
    const RoiFrac r = roi_frac_clamp(*crop);
    const auto [x, w] = crop_side(r.x, r.w, source_width);
    const auto [y, h] = crop_side(r.y, r.h, source_height);
    return {x, y, w, h};
}

bool capture_deliver(CaptureCore& core, CaptureCore::Clock::time_point now,
                     std::uint32_t source_width, std::uint32_t source_height,
                     const FrameReader& read, FrameSender& sink,
                     std::optional<PixelRect> unchanged) {
    // The stop check comes first, so a stopped core does not record a frame time. An accepted
    // frame uses up its interval even when the read below fails.
    if (core.stopped() || !core.accept(now)) return false;
    const PixelRect rect = capture_crop_rect(source_width, source_height, core.crop());
    auto image = read(rect);
    if (!image) {
        static const auto log = logger("quillmar_win::capture");
        log->debug("frame read failed: {}", image.error());
        return false;
    }
    // The sizes sent are those of the whole source, not of the crop. The last flag is true only
    // when `unchanged` holds exactly the rectangle just read; an absent value compares unequal.
    const bool sent = sink.send(CapturedFrame{std::move(*image), now, std::max(source_width, 1u),
                                              std::max(source_height, 1u), unchanged == rect});
    if (!sent) core.count_dropped();
    return sent;
}

CaptureSession::CaptureSession(std::shared_ptr<CaptureCore> core, std::jthread thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

CaptureSession& CaptureSession::operator=(CaptureSession&& other) noexcept {
    if (this != &other) {
        // Ends the session held so far while its core is still here to signal; the self-assignment
        // check keeps a session from stopping itself.
        stop();
        core_ = std::move(other.core_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

CaptureSession::~CaptureSession() {
    stop();
}

void CaptureSession::stop() {
    if (!core_) return;
    core_->stop();
    // A thread cannot join itself, so a stop from the capture thread only signals. The joinable
    // test makes repeated stops harmless.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void capture_set_crop(CaptureSession& session, std::optional<RoiFrac> crop) {
    session.core().set_crop(crop);
}

bool capture_closed(const CaptureSession& session) {
    return session.core().closed();
}

void capture_stop(CaptureSession& session) {
    session.stop();
}

std::expected<BgraImage, std::string> capture_frame_once(WindowHandle window,
                                                         std::chrono::nanoseconds timeout) {
    auto [sender, receiver] = slot_channel<CapturedFrame>();
    auto session = capture_start(window, CaptureOptions{}, std::move(sender));
    if (!session) return std::unexpected(std::move(session.error()));
    auto frame = receiver.recv_for(timeout);
    session->stop();
    if (!frame)
        return std::unexpected(fmt::format(
            "no frame within {} - is the game minimized or in exclusive fullscreen? Use "
            "borderless windowed mode.",
            duration_short_text(timeout)));
    return std::move(frame->image);
}

std::string duration_short_text(std::chrono::nanoseconds duration) {
    const std::uint64_t ns =
        static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    // The whole units, then the remainder as a fraction without trailing zeros.
    auto text = [](std::uint64_t whole, std::uint64_t rest, std::uint64_t unit_ns,
                   std::string_view unit) {
        std::string out = std::to_string(whole);
        if (rest != 0) {
            std::string digits = std::to_string(rest);
            const std::size_t width = std::to_string(unit_ns).size() - 1;
            // Restores the leading zeros lost in the number: 2,050,000 ns leaves 2 and 50000,
            // padded to six digits as 050000, then trimmed to "2.05ms".
            digits.insert(0, width - digits.size(), '0');
            while (digits.back() == '0') digits.pop_back();
            out += '.' + digits;
        }
        return out + std::string(unit);
    };
    if (ns >= 1'000'000'000)
        return text(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000) return text(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000) return text(ns / 1'000, ns % 1'000, 1'000, "\xC2\xB5s");
    return text(ns, 0, 1, "ns");
}

}  // namespace quillmar::win
