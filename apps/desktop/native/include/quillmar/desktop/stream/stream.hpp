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
// otherwise), so a web page that rebinds its own host name to 127.0.0.1 cannot read the chat.
// Only GET is answered, and only the request head is read, checked before anything else.
//
// At most `kStreamMaxConnections` connections are held. A new one is always taken: when all
// places are held (or the program is out of descriptors), the connection that has waited
// longest for its request head, else the oldest /events stream, is closed to make room. An
// /events client that goes gives its place back at once.
//
// A port that another program holds is tried again every `kStreamBusyRetry` until the server
// gets it or is stopped; `stream_server_status` and the event `stream_status` say which.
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

// Stops the running server (if any) and, when the page is enabled in the settings, starts a
// new one on the state's task executor; returns at once. Turning the page off also ends the
// open /events streams; any other restart leaves them to finish. A port that cannot be bound
// within about 2 s gives one error toast "backend.stream_port_busy" naming the Stream tab, and
// is tried again every `kStreamBusyRetry` until it binds or the server is restarted. Every
// change of what the server does is sent as the event `stream_status`. Any thread.
void stream_server_restart(AppState& state);

// What the server last started does now ("off" before any start).
StreamServerStatus stream_server_status();

// How many connections the serving server holds now (0 while none serves).
std::size_t stream_server_connections();

// The address of the stream page for the port.
std::string stream_page_address(std::uint16_t port);

// The `/api/config` body for the current settings: {"brand_text","fade_secs","font_size",
// "max_lines","show_original"}.
std::string stream_page_config_json(AppState& state);

}  // namespace quillmar::desktop
