#include "quillmar/desktop/runtime.hpp"

#include <fmt/format.h>

#include "quillmar/core/support/thread.hpp"

namespace quillmar::desktop {
namespace {

// Runs an Asio loop until it returns normally: a handler that throws is logged and the
// thread goes on with the next one.
template <class F>
void run_loop(std::string_view where, F&& run) {
    for (;;) {
        try {
            run();
            return;
        } catch (...) {
            log_current_panic(where);
        }
    }
}

}  // namespace

Runtime::Runtime(std::size_t blocking_threads) : work_(io_.get_executor()) {
    for (std::size_t i = 0; i < task_threads; ++i)
        threads_.push_back(spawn_thread(fmt::format("quillmar-rt-{}", i), [this] {
            run_loop("runtime task", [this] { io_.run(); });
        }));
    for (std::size_t i = 0; i < blocking_threads; ++i)
        threads_.push_back(spawn_thread(fmt::format("quillmar-blk-{}", i), [this] {
            run_loop("blocking work", [this] { pool_.attach(); });
        }));
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    pool_.stop();
    threads_.clear();  // joins
}

}  // namespace quillmar::desktop
