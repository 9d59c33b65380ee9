// Which game a window belongs to, by title, class and keyword; the window record's JSON.
#include "quillmar/win/window.hpp"

#include <gtest/gtest.h>

namespace quillmar::win {
namespace {

struct MatchCase {
    std::string_view title;
    std::string_view class_name;
    std::optional<GameId> game;
};

std::optional<GameId> recognised(std::string_view title, std::string_view class_name) {
    for (GameId game : enum_values<GameId>())
        if (game_window_matches(game_info(game), title, class_name)) return game;
    return std::nullopt;
}

TEST(GameWindowMatches, TitlesClassesAndKeywords) {
    const MatchCase cases[] = {
        {"  Dota 2  ", "anything", GameId::dota2},            // trimmed
        {"DOTA 2", "Firefox", GameId::dota2},                 // ASCII case ignored, any class
        {"Dota 2 Workshop Tools", "SDL_app", GameId::dota2},  // class and keyword
        {"Dota 2 Workshop Tools", "sdl_APP", GameId::dota2},
        {"Dota 2 Workshop Tools", "OtherClass", std::nullopt},
        {"Counter-Strike 2", "SDL_app", GameId::cs2},  // by title, before the keyword
        {"Counter-Strike 2", "Chromium", GameId::cs2},
        {"Steam", "SDL_app", std::nullopt},
        {"LEAGUE OF LEGENDS", "RiotWindowClass", GameId::lol},
        {"League of Legends (TM) Client", "x", GameId::lol},
        {"\xC3\x84 league of legends", "RiotWindowClass", GameId::lol},
        // Only ASCII letters are folded: a fullwidth capital stays what it is.
        {"\xEF\xBC\xA4ota", "SDL_app", std::nullopt},
        {"", "SDL_app", std::nullopt},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(recognised(c.title, c.class_name), c.game) << c.title << " / " << c.class_name;
}

TEST(WindowInfoJson, KeysInOrderGameAsWordOrNull) {
    WindowInfo info{.hwnd = 0x2a00005,
                    .title = "Dota 2",
                    .class_name = "SDL_app",
                    .pid = 4242,
                    .rect = {-8, 20, 1920, 1080},
                    .game = GameId::dota2};
    EXPECT_EQ(window_info_to_json(info),
              R"({"hwnd":44040197,"title":"Dota 2","class":"SDL_app","pid":4242,)"
              R"("rect":{"x":-8,"y":20,"w":1920,"h":1080},"game":"dota2"})");
    info.game.reset();
    EXPECT_TRUE(window_info_to_json(info).ends_with(R"("game":null})"));
}

}  // namespace
}  // namespace quillmar::win
