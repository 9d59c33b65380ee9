// The stream-overlay server: a small HTTP server on 127.0.0.1 that streaming software shows as
// a browser source. It serves the stream page, its settings, the recent stream items and a
// server-sent-events stream of every stream item pushed while the page is open.
//
//   /             307 to /overlay
//   /overlay      the stream page (held in the program)
//   /events       text/event-stream: "data: <item JSON>" per item, ":" after 15 s of quiet
//   /api/config   the page's settings as JSON (sorted keys)
//   /api/recent   the held stream items, oldest first
//
// Only requests addressed to 127.0.0.1:<port> or localhost:<port> are answered (421
// otherwise, 400 for a request with more than one Host), so a web page that rebinds its own
// host name to 127.0.0.1 cannot read the chat. Only GET is answered, and only the request head
// is read, checked before anything else. A connection reads its next request only once the
// answer before it is written, and a client that takes nothing of an answer for
// `kStreamAnswerStall` is dropped.
//
// A server holds as many connections as the descriptors free when it starts allow, less
// `kStreamDescriptorReserve` that the rest of the program keeps (its files, X, the web
// processes), and at most `kStreamMaxConnections`; fewer from then on once the program ran out
// of descriptors. A new connection is always taken while one can be closed: with every place
// held, the one that has stalled longest (waiting for its request head, or for its client to
// take its answer), else the oldest /events stream, is closed to make room. An /events client
// that goes gives its place back at once. The log says what was done, a line every few seconds
// at most.
//
// A port that another program holds is tried again every `kStreamBusyRetry` until the server
// gets it or is stopped; any other port that cannot be served (0, one below 1024 for a user
// without the right) is said at once and not tried again. `stream_server_status` and the event
// `stream_status` say which.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quillmar/desktop/events.hpp"

namespace quillmar::desktop {

struct AppState;

inline constexpr std::chrono::seconds kStreamKeepAlive{15};
inline constexpr int kStreamBindAttempts = 20;
inline constexpr std::chrono::milliseconds kStreamBindPause{100};
// After the first attempts, how often a port held by another program is tried again.
inline constexpr std::chrono::seconds kStreamBusyRetry{3};
// Streaming software holds one or two connections; this many keeps a flood of them from
// taking every descriptor of the program.
inline constexpr std::size_t kStreamMaxConnections = 256;
// Descriptors left to the rest of the program when the connections are counted.
inline constexpr std::size_t kStreamDescriptorReserve = 96;
// How long a write to a client may take nothing before the connection is closed.
inline constexpr std::chrono::seconds kStreamAnswerStall{5};

// Stops the running server (if any) and, when the page is enabled in the settings, starts a
// new one on the state's task executor; returns at once. Turning the page off also ends the
// open /events streams; any other restart leaves them to finish. A port in use that cannot be
// bound within about 2 s gives one error toast "backend.stream_port_busy" naming the Stream
// tab, and is tried again every `kStreamBusyRetry` until it binds or the server is restarted.
// Port 0, a port the system does not let the program use, or any other failure to listen gives
// its toast at once ("backend.stream_port_invalid", "backend.stream_port_denied",
// "backend.stream_failed") and is not tried again. Every change of what the server does is
// sent as the event `stream_status`. Any thread.
void stream_server_restart(AppState& state);

// What the server last started does now ("off" before any start).
StreamServerStatus stream_server_status();

// How many connections the serving server holds now (0 while none serves).
std::size_t stream_server_connections();

// How many connections the serving server holds at most (0 while none serves).
std::size_t stream_server_capacity();

// How many times, since the process started, a server tried to accept a connection and found
// no descriptor (or buffer) for it. Each such failure is followed by a pause, so the count
// tells a server that waits from one that spins, however busy the machine is.
std::uint64_t stream_server_accepts_out_of_resources();

// The address of the stream page for the port.
std::string stream_page_address(std::uint16_t port);

// The `/api/config` body for the current settings: {"brand_text","fade_secs","font_size",
// "max_lines","show_original"}.
std::string stream_page_config_json(AppState& state);

}  // namespace quillmar::desktop
