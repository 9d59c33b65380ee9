// The translation side of incoming chat lines: the per-line translation task that the line
// intake spawns, and the task that keeps the incoming route warm while a pipeline runs.
//
// Both run on the state's task executor and are never awaited by whoever spawns them.
// Until the translation flow lands, both tasks end at once without doing anything.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmar/core/enums.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar::desktop {

struct AppState;

// Everything the translation of one stored incoming line needs.
struct IncomingJob {
    TranslateRequest request;
    std::string original;                // the line's text as received
    std::optional<std::string> speaker;  // the display speaker
    ChatChannel channel = ChatChannel::unknown;
    std::shared_ptr<Translator> translator;  // the one the line's language was detected with
    std::uint64_t id = 0;                    // the feed item's id
    bool streamed = false;                   // a stream item was pushed for the line
    std::optional<Lang> second_lang;         // the stream page's own language, when it differs
    std::optional<Lang> detected;            // the language the intake detected
    GameId game = GameId::dota2;
    std::chrono::steady_clock::time_point spawned_at;
    std::chrono::steady_clock::time_point seen_at;  // when the source saw the line
};

// Translates one stored line and reports it (feed, events, stream page, session log).
boost::asio::awaitable<void> incoming_translate_task(std::shared_ptr<AppState> state,
                                                     IncomingJob job);

// Keeps the incoming route of `translator` warm for `game` until `stop` reads true.
boost::asio::awaitable<void> incoming_route_prime_task(std::shared_ptr<Translator> translator,
                                                       std::shared_ptr<AppState> state,
                                                       std::shared_ptr<std::atomic<bool>> stop,
                                                       Lang user_lang, GameId game);

// Spawns the task that `make` builds on the state's task executor, detached; a failing task
// is logged as a panic. False, and nothing runs, where there is no runtime.
bool state_spawn_task(AppState& state, std::function<boost::asio::awaitable<void>()> make);

}  // namespace quillmar::desktop
