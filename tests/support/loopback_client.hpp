// A plain HTTP/1.1 GET on 127.0.0.1, written and read by hand, for tests that look at what a
// server of the program answers (the stream page) without an HTTP library of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillmar::test {

// The whole answer (status line, headers, body as sent) to one GET of `target` on
// 127.0.0.1:`port`: read until the server closes, nothing arrives for `quiet`, `limit` has
// passed since the request (an event stream never ends by itself), or `done` (when given)
// holds for what has arrived. Empty when nothing listens.
std::string loopback_get(std::uint16_t port, std::string_view target,
                         std::chrono::milliseconds quiet = std::chrono::seconds(10),
                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                         const std::function<bool(const std::string&)>& done = {});

}  // namespace quillmar::test
