/*
 * Feeds a few fixed chat lines for the configured game into pipeline_process_line, with a pause
 * after each. demo_feed_start picks the table and spawns demo_feed_run as a task, which walks its
 * own copy of the lines.
 */
#include "quillmar/desktop/pipeline/demo.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "quillmar/desktop/pipeline/incoming.hpp"
#include "quillmar/desktop/pipeline/intake.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

constexpr std::chrono::milliseconds kDemoLinePause{900};

// The speaker handles are made-up names.
constexpr std::array<DemoLine, 4> kDota2{{
    {"Vorlikk", "го рошан, у них нет байбека", Rgb{51, 117, 255}},
    {"Nesska", "dejen de feedear, el AM ya tiene battle fury", Rgb{102, 255, 191}},
    {"Tumbrel", "nice ult bro, push mid now", Rgb{243, 240, 11}},
    {"Odrani", "may bkb pa si PA, wag muna kayo mag-fight", Rgb{255, 107, 0}},
}};
constexpr std::array<DemoLine, 3> kCs2{{
    {"Kestiv", "раш б, флешки кидайте", std::nullopt},
    {"Brovarn", "plantaram no A, bora retake", std::nullopt},
    {"Lumeko", "2 B, one is lit 80", std::nullopt},
}};
constexpr std::array<DemoLine, 3> kLol{{
    {"Zerrit", "야스오 점멸 없음 탑 갱 ㄱㄱ", std::nullopt},
    {"Hallinq", "mano nosso adc tá 0/8 kkkk", std::nullopt},
    {"Quessa", "jg diff, ff 15", std::nullopt},
}};

}  // namespace

std::span<const DemoLine> demo_lines(GameId game) {
    switch (game) {
        case GameId::dota2:
            return kDota2;
        case GameId::cs2:
            return kCs2;
        case GameId::lol:
            return kLol;
    }
    // Reached only when game is none of the three; the empty span makes the feed end without a
    // line.
    return {};
}

void demo_feed_start(AppState& state) {
    // The game is read once, so changing the configuration later does not alter a feed already
    // started.
    const GameId game = state.config.read()->game;
    const auto table = demo_lines(game);
    // The closure holds a shared pointer to the state and its own lines, and demo_feed_run takes
    // its parameters by value, so the coroutine outlives neither. With no task executor nothing is
    // spawned and no line appears.
    state_spawn_task(state, [state = state.shared_from_this(),
                             lines = std::vector<DemoLine>(table.begin(), table.end()),
                             game] { return demo_feed_run(state, lines, game); });
}

boost::asio::awaitable<void> demo_feed_run(std::shared_ptr<AppState> state,
                                           std::vector<DemoLine> lines, GameId game) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const DemoLine& demo = lines[i];
        // In tables of three or four lines i % 3 == 1 holds for the second line only, so that one
        // is all chat and the rest team chat.
        pipeline_process_line(*state, "demo", game,
                              ChatLine{
                                  .channel = i % 3 == 1 ? ChatChannel::all : ChatChannel::team,
                                  .speaker = std::string(demo.speaker),
                                  .text = std::string(demo.text),
                                  .raw = std::string(demo.text),
                                  .color = demo.color,
                              },
                              std::chrono::steady_clock::now());
        timer.expires_after(kDemoLinePause);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace quillmar::desktop
