// Window capture on X11: the window is redirected off-screen (Composite, automatic mode, so
// it stays on screen as before) and its own pixmap is read, through shared memory where the
// server offers it. Windows above it are never part of its pixmap. One thread per capture
// owns the connection.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/eventfd.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/win/capture.hpp"
#include "x11.hpp"

namespace quillmar::win {
namespace {

using Clock = CaptureCore::Clock;
using namespace std::chrono_literals;

// The frame thread looks at the stop flag at least this often when nothing can wake it.
constexpr auto kStopCheck = 50ms;
// A window whose pixels stand still has a repeated frame handed over this often, so that its
// owner keeps seeing it (the screen reader says "no picture" after 5 s without a frame).
constexpr auto kUnchangedRead = 2s;
// The least time between two reads of the window, whatever the interval asked: with none
// (a one-shot capture, or an interval of 0) reads would follow each other back to back.
constexpr auto kReadFloor = 5ms;
// After a read that failed (the window between two pixmaps), the next one waits this long:
// the window's events say when it has its new one.
constexpr auto kRetryAfterFailure = 50ms;

const std::shared_ptr<spdlog::logger>& capture_log() {
    static const auto log = logger("quillmar_win::capture");
    return log;
}

bool bgrx_pixels(const XWindowAttributes& attrs, Display* display) {
    const Visual* visual = attrs.visual;
    return visual && visual->c_class == TrueColor && (attrs.depth == 24 || attrs.depth == 32) &&
           visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
           visual->blue_mask == 0xff && ImageByteOrder(display) == LSBFirst;
}

static_assert(std::endian::native == std::endian::little);

// Copies the rows of a 32-bit image into a packed BGRA image with alpha 255, in one pass
// over the pixels (a frame is read several times a second for as long as the game runs).
BgraImage to_bgra(const XImage& image) {
    const auto width = static_cast<std::uint32_t>(image.width);
    const auto height = static_cast<std::uint32_t>(image.height);
    BgraImage out{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
    for (std::uint32_t y = 0; y < height; ++y) {
        const char* src = image.data + std::size_t{y} * image.bytes_per_line;
        std::uint8_t* dst = out.data.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t pixel;
            std::memcpy(&pixel, src + std::size_t{x} * 4, 4);
            pixel |= 0xff000000u;  // alpha: the last byte in memory, on this little-endian host
            std::memcpy(dst + std::size_t{x} * 4, &pixel, 4);
        }
    }
    return out;
}

// A shared-memory image of one size, kept while reads keep that size.
class ShmImage {
  public:
    ShmImage(Display* display, Visual* visual, int depth)
        : display_(display), visual_(visual), depth_(depth) {}
    ~ShmImage() { release(); }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // The image for this size; nullptr when shared memory does not work here.
    XImage* get(std::uint32_t width, std::uint32_t height) {
        if (broken_) return nullptr;
        if (image_ && static_cast<std::uint32_t>(image_->width) == width &&
            static_cast<std::uint32_t>(image_->height) == height)
            return image_;
        release();
        image_ = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                                 &info_, width, height);
        if (!image_) return nullptr;
        info_.shmid =
            shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * height, IPC_CREAT | 0600);
        if (info_.shmid < 0) return fail();
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            info_.shmaddr = image_->data = nullptr;
            return fail();
        }
        info_.readOnly = False;
        x11::ErrorTrap trap(display_);
        const bool attached = XShmAttach(display_, &info_) && trap.check() == 0;
        // Marked for removal now: the segment goes away with the last attachment, also
        // when this process ends without cleaning up.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        if (!attached) return fail();
        attached_ = true;
        return image_;
    }

  private:
    // Shared memory that does not work once (a server on another machine, no segments
    // left) is not tried again in this capture: reads go through the connection.
    XImage* fail() {
        release();
        broken_ = true;
        return nullptr;
    }
    void release() {
        if (attached_) XShmDetach(display_, &info_);
        if (info_.shmaddr) shmdt(info_.shmaddr);
        if (info_.shmid >= 0 && !attached_) shmctl(info_.shmid, IPC_RMID, nullptr);
        if (image_) {
            image_->data = nullptr;  // not Xlib's memory
            XDestroyImage(image_);
        }
        image_ = nullptr;
        info_ = XShmSegmentInfo{};
        info_.shmid = -1;
        attached_ = false;
    }

    Display* display_;
    Visual* visual_;
    int depth_;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
    bool attached_ = false;
    bool broken_ = false;
};

// An eventfd that the capture's stop writes to, waking the frame thread from its wait.
class WakeFd {
  public:
    WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeFd() {
        if (fd_ >= 0) close(fd_);
    }
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    int fd() const { return fd_; }
    void signal() const {
        const std::uint64_t one = 1;
        if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
    }

  private:
    int fd_;
};

// The captured window as the frame thread sees it.
class WindowReader {
  public:
    WindowReader(std::unique_ptr<x11::Connection> connection, Window window,
                 const XWindowAttributes& attrs, bool use_shm)
        : connection_(std::move(connection)),
          display_(connection_->get()),
          window_(window),
          visual_(attrs.visual),
          depth_(attrs.depth),
          border_(static_cast<std::uint32_t>(attrs.border_width)),
          width_(static_cast<std::uint32_t>(attrs.width)),
          height_(static_cast<std::uint32_t>(attrs.height)),
          viewable_(attrs.map_state == IsViewable) {
        if (use_shm) shm_ = std::make_unique<ShmImage>(display_, visual_, depth_);
        if (viewable_) name_pixmap();
        // Without the Damage extension every read counts as one of a changed window.
        int event_base = 0, error_base = 0;
        if (XDamageQueryExtension(display_, &event_base, &error_base)) {
            x11::ErrorTrap trap(display_);
            damage_ = XDamageCreate(display_, window_, XDamageReportNonEmpty);
            if (trap.check() != 0) damage_ = 0;
            damage_event_ = event_base + XDamageNotify;
        }
    }
    ~WindowReader() {
        x11::ErrorTrap trap(display_);  // the window may be gone
        if (damage_) XDamageDestroy(display_, damage_);
        shm_.reset();
        drop_pixmap();
        XCompositeUnredirectWindow(display_, window_, CompositeRedirectAutomatic);
        XSelectInput(display_, window_, NoEventMask);
        trap.check();
    }
    WindowReader(const WindowReader&) = delete;
    WindowReader& operator=(const WindowReader&) = delete;

    int fd() const { return ConnectionNumber(display_); }
    bool viewable() const { return viewable_; }
    // The window's pixels may have changed since the last read.
    bool changed() const { return changed_ || !damage_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Takes every event that arrived: the window's destruction sets `closed`; mapping and
    // size changes give the window a new pixmap, which is named again; drawing marks the
    // window changed.
    void handle_events(CaptureCore& core) {
        bool rename = false;
        bool damaged = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (damage_ && event.type == damage_event_) {
                damaged = true;
                continue;
            }
            switch (event.type) {
                case DestroyNotify:
                    if (event.xdestroywindow.window == window_) core.set_closed();
                    break;
                case UnmapNotify:
                    if (event.xunmap.window == window_) viewable_ = false;
                    break;
                case MapNotify:
                    if (event.xmap.window == window_) {
                        viewable_ = true;
                        rename = true;
                    }
                    break;
                case ConfigureNotify:
                    if (event.xconfigure.window == window_ &&
                        (static_cast<std::uint32_t>(event.xconfigure.width) != width_ ||
                         static_cast<std::uint32_t>(event.xconfigure.height) != height_ ||
                         static_cast<std::uint32_t>(event.xconfigure.border_width) != border_)) {
                        width_ = static_cast<std::uint32_t>(event.xconfigure.width);
                        height_ = static_cast<std::uint32_t>(event.xconfigure.height);
                        border_ = static_cast<std::uint32_t>(event.xconfigure.border_width);
                        rename = true;
                    }
                    break;
                default:
                    break;
            }
        }
        if (core.closed()) return;
        changed_ = changed_ || damaged || rename;
        if (rename && viewable_) name_pixmap();
    }

    // Waits for an event, a signal on `wake` or until `until`; at most `kStopCheck` when
    // there is no `wake`.
    void wait(Clock::time_point until, const WakeFd& wake) {
        if (XPending(display_) > 0) return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        left = std::max(left, 0ms);
        if (wake.fd() < 0) left = std::min(left, std::chrono::milliseconds(kStopCheck));
        pollfd p[2] = {{fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        ::poll(p, wake.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    }

    // A failed read lets go of the pixmap: the next read names the window's current one. A
    // window read counts as unchanged until it is drawn again; one whose read failed does
    // not. The drawing seen so far is cleared first, so the next drawing is reported
    // (once: a game drawing 144 times a second wakes the thread once per read).
    std::expected<BgraImage, std::string> read(const PixelRect& rect) {
        if (damage_) XDamageSubtract(display_, damage_, None, None);
        auto image = read_pixels(rect);
        changed_ = !image;
        return image;
    }

    // The picture read last never reached the owner: the window counts as changed until a
    // read of it does.
    void unread() { changed_ = true; }

  private:
    std::expected<BgraImage, std::string> read_pixels(const PixelRect& rect) {
        if (!pixmap_ && !name_pixmap()) return std::unexpected("the window has no pixmap");
        const int x = static_cast<int>(border_ + rect.x), y = static_cast<int>(border_ + rect.y);
        if (XImage* image = shm_ ? shm_->get(rect.w, rect.h) : nullptr) {
            const bool read = XShmGetImage(display_, pixmap_, image, x, y, AllPlanes);
            const int error = x11::take_error(display_);
            if (read && error == 0) return checked(*image);
            drop_pixmap();
            return std::unexpected(fmt::format("ShmGetImage failed (X error {})", error));
        }
        XImage* image = XGetImage(display_, pixmap_, x, y, rect.w, rect.h, AllPlanes, ZPixmap);
        const int error = x11::take_error(display_);
        if (!image) {
            drop_pixmap();
            return std::unexpected(fmt::format("GetImage failed (X error {})", error));
        }
        auto out = checked(*image);
        XDestroyImage(image);
        return out;
    }

    static std::expected<BgraImage, std::string> checked(const XImage& image) {
        if (image.bits_per_pixel != 32)
            return std::unexpected(fmt::format("{} bits per pixel", image.bits_per_pixel));
        return to_bgra(image);
    }

    // The window's pixmap holds its pixels until the window is unmapped or resized; then
    // the server gives it a new one.
    bool name_pixmap() {
        x11::ErrorTrap trap(display_);
        drop_pixmap();
        pixmap_ = XCompositeNameWindowPixmap(display_, window_);
        if (const int error = trap.check(); error != 0) {
            capture_log()->debug("window pixmap not named error={}", error);
            pixmap_ = 0;
        }
        return pixmap_ != 0;
    }

    void drop_pixmap() {
        if (pixmap_) XFreePixmap(display_, pixmap_);
        pixmap_ = 0;
    }

    std::unique_ptr<x11::Connection> connection_;
    Display* display_;
    Window window_;
    Visual* visual_;
    int depth_;
    std::uint32_t border_, width_, height_;
    bool viewable_;
    Pixmap pixmap_ = 0;
    std::unique_ptr<ShmImage> shm_;
    Damage damage_ = 0;
    int damage_event_ = 0;
    bool changed_ = true;
};

// While the window is viewable: reads it every `min_interval` (at least `kReadFloor` apart)
// while it changes, every `kUnchangedRead` while it stands still (a repeated frame without
// pixels: the window was not drawn, so it is not read); otherwise sleeps until an
// event (its mapping) arrives. A stop signals `wake`.
void capture_loop(CaptureCore& core, WindowReader& reader, FrameSender& sink,
                  const WakeFd& wake) {
    auto next = Clock::now();
    std::optional<Clock::time_point> last_read;
    // Where the last frame handed over with pixels was read: a window that was not drawn
    // since is not read again, a frame without pixels marked repeated says so, and the owner
    // takes the picture it kept for it. A picture dropped because the slot was still full
    // never reached the owner, so a repeat cannot stand for it: the window is read again
    // until a picture of it is handed over.
    std::optional<PixelRect> last_rect;
    while (!core.stopped()) {
        reader.handle_events(core);
        if (core.closed()) return;
        const auto now = Clock::now();
        if (!reader.viewable()) {
            reader.wait(now + kUnchangedRead, wake);
            continue;
        }
        const bool due = reader.changed() || !last_read || now - *last_read >= kUnchangedRead;
        if (now >= next && due) {
            bool failed = false;
            std::optional<PixelRect> read_at;  // where pixels were read
            const bool still = !reader.changed() && last_rect;
            const bool delivered = capture_deliver(
                core, now, reader.width(), reader.height(),
                [&](const PixelRect& rect) -> std::expected<BgraImage, std::string> {
                    if (still && *last_rect == rect) return BgraImage{};
                    auto image = reader.read(rect);
                    failed = !image;
                    if (image) read_at = rect;
                    return image;
                },
                sink, still ? last_rect : std::nullopt);
            if (failed) last_rect.reset();
            if (read_at) {
                last_rect = delivered ? read_at : std::nullopt;
                if (!delivered) reader.unread();
            }
            last_read = now;
            const Clock::duration least = failed ? Clock::duration(kRetryAfterFailure)
                                                 : Clock::duration(kReadFloor);
            next = now + std::max<Clock::duration>(core.min_interval(), least);
        }
        // Until the next read is allowed; while nothing changes, until the next read of an
        // unchanged window or the drawing that changes it.
        const auto until = reader.changed() || !last_read
                               ? next
                               : std::max(next, *last_read + kUnchangedRead);
        reader.wait(until, wake);
    }
}

}  // namespace

std::expected<CaptureSession, std::string> capture_start(WindowHandle handle,
                                                         const CaptureOptions& options,
                                                         FrameSender sink) {
    auto connection = x11::Connection::open();
    if (!connection) return std::unexpected("cannot capture this window: no display");
    Display* display = connection->get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XCompositeQueryExtension(display, &event_base, &error_base) ||
        !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2))
        return std::unexpected(
            "screen capture is not supported on this system (no Composite extension)");

    const auto window = static_cast<Window>(handle);
    x11::ErrorTrap trap(display);
    XWindowAttributes attrs{};
    if (handle <= 0 || !XGetWindowAttributes(display, window, &attrs))
        return std::unexpected("cannot capture this window: no such window");
    if (!bgrx_pixels(attrs, display))
        return std::unexpected(fmt::format(
            "cannot capture this window: its pixels are not 24/32-bit TrueColor (depth {})",
            attrs.depth));
    XSelectInput(display, window, StructureNotifyMask);
    XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
    // Events of the window from here on tell what changed; read the state once more.
    if (const int error = trap.check(); error != 0)
        return std::unexpected(
            fmt::format("cannot capture this window: the X server refused (error {})", error));
    if (!XGetWindowAttributes(display, window, &attrs))
        return std::unexpected("cannot capture this window: no such window");

    const bool use_shm = XShmQueryExtension(display);
    auto core = std::make_shared<CaptureCore>(options);
    auto reader = std::make_unique<WindowReader>(std::move(connection), window, attrs, use_shm);
    auto wake = std::make_shared<WakeFd>();
    core->set_waker([wake] { wake->signal(); });
    std::jthread thread = spawn_thread(
        "capture", [core, wake, reader = std::move(reader), sink = std::move(sink)]() mutable {
            capture_loop(*core, *reader, sink, *wake);
            reader.reset();  // the window goes back to normal before the thread ends
        });
    return CaptureSession(std::move(core), std::move(thread));
}

}  // namespace quillmar::win
