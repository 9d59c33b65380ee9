// The guard around every thread body, task body and foreign callback.
//
// An exception must never cross a GTK/WebKit C callback or an Asio handler, and it
// must never end the process from a worker thread. `guard` runs a callable, turns
// any exception into one ERROR event "panic: <where>: <message>" under
// `quillmar_desktop::diagnostics` and returns the callable's default instead.
// `spawn_thread` is the one way the program starts a thread: it names the thread
// and runs its body inside the guard, so a failing body ends only that thread.
// `sleep_unless_stopped` is the pause of a thread that must end promptly on a stop.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillmar {

// The message of a caught exception: `what()` for std::exception, else a fixed text.
std::string exception_text(const std::exception_ptr& error);

// Logs ERROR "panic: {report}" under `quillmar_desktop::diagnostics`. Never throws.
void log_panic(std::string_view report) noexcept;

// Logs the exception being handled (call inside a catch block) as a panic at `where`.
void log_current_panic(std::string_view where) noexcept;

template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
void guard(std::string_view where, F&& fn) noexcept {
    try {
        std::invoke(fn);
    } catch (...) {
        log_current_panic(where);
    }
}

template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
R guard(std::string_view where, F&& fn, R fallback = R{}) noexcept {
    try {
        return std::invoke(fn);
    } catch (...) {
        log_current_panic(where);
        return fallback;
    }
}

// Names the calling thread; Linux keeps at most 15 bytes, cut at a character boundary.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system holds it.
std::string current_thread_name();

// Starts a named thread running `body` inside the guard. A body that takes a
// std::stop_token gets the one of the returned std::jthread, which requests a stop
// and joins when destroyed.
template <class F>
std::jthread spawn_thread(std::string name, F&& body) {
    return std::jthread([name = std::move(name), body = std::forward<F>(body)](
                            std::stop_token stop) mutable {
        set_current_thread_name(name);
        guard("thread '" + name + "'", [&] {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) {
                body(std::move(stop));
            } else {
                body();
            }
        });
    });
}

// Sleeps `length`, or less when a stop is requested on `stop`: the request ends the sleep
// at once, so a pause of any length costs one wake-up and never delays a stop. True when
// the whole time passed without a stop.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration length);

// Installs, once per process, a std::terminate handler that logs the fatal error as
// a panic and then hands over to the handler installed before it.
void install_panic_hook();

}  // namespace quillmar
