/*
 * Names threads, sleeps in a way a stop request can cut short, and logs exceptions that nobody
 * caught. Once the hook is installed, std::terminate leads to a handler that logs the thread's
 * name and the exception's text and then passes control to the handler that was there before. The
 * logging functions swallow their own exceptions, so they can be called while another failure is
 * being handled.
 */
#include "quillmar/core/support/thread.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "quillmar/core/support/log.hpp"

namespace quillmar {
namespace {

constexpr std::size_t kThreadNameMax = 15;  // bytes, without the terminating zero

std::terminate_handler g_previous_terminate = nullptr;

// The exception pointer is null when terminate was called with no exception active, and then a
// fixed text is logged, because exception_text cannot take a null pointer.
[[noreturn]] void on_terminate() {
    const auto error = std::current_exception();
    log_panic(fmt::format("thread '{}': {}", current_thread_name(),
                          error ? exception_text(error) : "terminate called without an exception"));
    // A terminate handler must not return, so abort follows in case there was no earlier handler
    // or it came back.
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

// Rethrowing is the way to reach the object behind the pointer. The pointer must not be null,
// since std::rethrow_exception has undefined behaviour then.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void log_panic(std::string_view report) noexcept {
    try {
        // The logger is made inside the try block, so a failure to create it is swallowed too and
        // creation is tried again on the next call.
        static const auto log = logger("quillmar_desktop::diagnostics");
        log->error("panic: {}", report);
    } catch (...) {
        // Reporting a panic must never raise a second one.
    }
}

// Meant for use inside a catch block, where std::current_exception gives the exception being
// handled.
void log_current_panic(std::string_view where) noexcept {
    try {
        log_panic(fmt::format("{}: {}", where, exception_text(std::current_exception())));
    } catch (...) {
    }
}

void set_current_thread_name(std::string_view name) {
    // With 14 ASCII bytes followed by a 3-byte character, the cut starts at 15, in the middle of
    // that character, and moves back to 14.
    std::size_t cut = std::min(name.size(), kThreadNameMax);
    // Back up over UTF-8 continuation bytes so a character is never split.
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    // Linux refuses a longer name outright instead of shortening it, and the copy supplies the
    // terminating zero.
    const std::string truncated(name.substr(0, cut));
    pthread_setname_np(pthread_self(), truncated.c_str());
}

std::string current_thread_name() {
    std::array<char, kThreadNameMax + 1> buf{};
    if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
    return buf.data();
}

// Returns true after the full length and false once a stop was requested, even if the request came
// just at the deadline.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration length) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing but the stop notifies: the wait ends on the request or at the deadline.
    woken.wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
}

void install_panic_hook() {
    static std::atomic<bool> installed{false};
    // A second installation would save on_terminate as its own predecessor, and the handler would
    // then call itself without end.
    if (installed.exchange(true)) return;
    g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace quillmar
