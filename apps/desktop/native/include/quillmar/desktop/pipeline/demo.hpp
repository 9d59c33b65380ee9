// The demo feed: a short built-in conversation of the configured game, played through the
// normal line intake so that the overlay, the feed, the stream page and translation can be
// seen working without a game. It needs no running pipeline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmar/core/chat/color.hpp"
#include "quillmar/core/settings/enums.hpp"

namespace quillmar::desktop {

struct AppState;

struct DemoLine {
    std::string_view speaker;
    std::string_view text;
    std::optional<Rgb> color;
};

// The game's conversation, in playing order.
std::span<const DemoLine> demo_lines(GameId game);

// Starts playing the conversation of the configured game on the state's task executor and
// returns at once. Every call starts a run of its own.
void demo_feed_start(AppState& state);

// Plays `lines` through the intake, one every 900 ms; the channel is `all` for every third
// line from the second on, `team` otherwise.
boost::asio::awaitable<void> demo_feed_run(std::shared_ptr<AppState> state,
                                           std::vector<DemoLine> lines, GameId game);

}  // namespace quillmar::desktop
