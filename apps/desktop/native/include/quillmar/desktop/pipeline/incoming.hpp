// The translation side of incoming chat lines: the queue of lines the intake hands over, the
// per-line translation task, and the task that keeps the incoming route warm while a
// pipeline runs.
//
// Both run on the state's task executor and are never awaited by whoever spawns them, and
// neither is cancelled by a pipeline stop: a running translation still reports its line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/translate/translate.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

struct AppState;

// Queues the translation of a stored line and starts a task for it when fewer than
// `kIncomingRunningMax` run. A line pushed out of a full queue counts in `dropped`, gets a
// `failed` event with an empty error (the pages end its wait quietly) and its stream item
// stays as it was; the first of a backlog is logged at WARN. Any thread.
void incoming_enqueue(AppState& state, IncomingJob job);

// Counts `count` chat lines given up before they were stored (a reader far behind a flood),
// with the same one WARN per backlog as lines pushed out of the queue. Any thread.
void incoming_given_up(AppState& state, std::size_t count);

// Translates one stored line and reports it. Each streamed piece goes out at once as a
// `delta` event carrying the whole text so far (and, when the stream page shows the
// player's language, as an unfinished stream item); a restart of the answer empties that
// text without sending anything. A success is counted in the metrics, fills the feed item,
// sends `translated`, writes a session-log line and pushes the finished stream item
// (translated once more first when the stream page has a language of its own; that
// second translation falls back to the first silently). A failure, the outstanding
// consent for the mainland-China route included, counts in `errors`, goes to
// `report_cloud_error` and sends `failed`, whose text is empty for the gateway's
// "monthly_limit" so that the pages stay quiet about it.
boost::asio::awaitable<void> incoming_translate_task(std::shared_ptr<AppState> state,
                                                     IncomingJob job);

// Checks once that the route of `translator` is usable (gateway mode: a ping, the session
// token and the consent; direct mode: the consent, then the warm-up), reporting a problem
// through `report_cloud_error`, then keeps the route warm every 240 s: the warm-up in
// gateway mode, a short sample translation in direct mode (its failure only logged). Ends
// once a stop is requested on `stop`: before each cycle it looks, and the request ends the
// pause between cycles at once.
boost::asio::awaitable<void> incoming_route_prime_task(std::shared_ptr<Translator> translator,
                                                       std::shared_ptr<AppState> state,
                                                       std::stop_token stop, Lang user_lang,
                                                       GameId game);

// Spawns the task that `make` builds on the state's task executor, detached; a failing task
// is logged as a panic. False, and nothing runs, where there is no runtime.
bool state_spawn_task(AppState& state, std::function<boost::asio::awaitable<void>()> make);

}  // namespace quillmar::desktop
