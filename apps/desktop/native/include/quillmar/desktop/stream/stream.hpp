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
// Only GET is answered, and only the request head is read, checked before anything else; at
// most `kStreamMaxConnections` connections are held, a newer one is closed at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmar::desktop {

struct AppState;

inline constexpr std::chrono::seconds kStreamKeepAlive{15};
inline constexpr int kStreamBindAttempts = 20;
inline constexpr std::chrono::milliseconds kStreamBindPause{100};
// Streaming software holds one or two connections; this many keeps a flood of them from
// taking every descriptor of the program.
inline constexpr std::size_t kStreamMaxConnections = 256;

// Stops the running server (if any) and, when the page is enabled in the settings, starts a
// new one on the state's task executor; returns at once. Turning the page off also ends the
// open /events streams; any other restart leaves them to finish. A port that cannot be bound
// within about 2 s gives one error toast "backend.stream_port_busy". Any thread.
void stream_server_restart(AppState& state);

// The address of the stream page for the port.
std::string stream_page_address(std::uint16_t port);

// The `/api/config` body for the current settings: {"brand_text","fade_secs","font_size",
// "max_lines","show_original"}.
std::string stream_page_config_json(AppState& state);

}  // namespace quillmar::desktop
