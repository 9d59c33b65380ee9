// The async runtime of the native side: one Asio io_context run by two named threads for
// tasks (command tasks, translation tasks, servers), and a pool of named threads for
// blocking work (capture and OCR, pasting into the game). Tasks must not block; they hand
// blocking work to the pool and wait for it there.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillmar::desktop {

namespace asio = boost::asio;

class Runtime {
public:
    static constexpr std::size_t task_threads = 2;

    explicit Runtime(std::size_t blocking_threads = 4);
    // Stops both and joins their threads; work not started yet is dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context::executor_type tasks() { return io_.get_executor(); }
    asio::thread_pool::executor_type blocking() { return pool_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool pool_{0};  // its threads are ours, started below with their names
    std::vector<std::jthread> threads_;
};

}  // namespace quillmar::desktop
