/*
 * Holds the built-in facts about each supported game and answers what applies once a user's
 * configuration is laid over them. A lookup finds the game's entry in the configuration first; a
 * value set there wins, and otherwise the row of the constant table decides. Screen regions are
 * fractions of the whole, not pixels. The capture query builds on the single lookups and adds one
 * rectangle that encloses every region it reports.
 */
#include "quillmar/core/settings/games.hpp"

#include <algorithm>
#include <array>

namespace quillmar {
namespace {

constexpr std::string_view dota2_titles[] = {"Dota 2"};
constexpr std::string_view cs2_titles[] = {"Counter-Strike 2"};
constexpr std::string_view lol_titles[] = {"League of Legends (TM) Client"};
constexpr std::string_view sdl_classes[] = {"SDL_app"};
constexpr std::string_view riot_classes[] = {"RiotWindowClass"};

// Rows are found by the numeric value of GameId, so their order must match the enumerators. An
// empty optional means the game has no such feature, and the lookups below branch on that.
constexpr std::array<GameInfo, 3> table{{
    {
        .steam_dir = "dota 2 beta",
        .console_log_path = "game/dota/console.log",
        .default_roi = {0.28f, 0.42f, 0.42f, 0.3f},
        .display_name = "Dota 2",
        .window_titles = dota2_titles,
        .window_classes = sdl_classes,
        .title_keyword = "dota",
        .team_chat_key = "enter",
        .all_chat_key = "shift+enter",
        .default_draft_roi = RoiFrac{0.435f, 0.8f, 0.26f, 0.18f},
        .draft_input_strip = RoiFrac{0.435f, 0.952f, 0.255f, 0.034f},
        .default_menu_roi = RoiFrac{0.316f, 0.78f, 0.272f, 0.195f},
        .menu_input_strip = RoiFrac{0.316f, 0.945f, 0.112f, 0.035f},
        .default_auto_send = true,
    },
    {
        .steam_dir = "Counter-Strike Global Offensive",
        .console_log_path = "game/csgo/console.log",
        .default_roi = {0.01f, 0.55f, 0.36f, 0.25f},
        .display_name = "Counter-Strike 2",
        .window_titles = cs2_titles,
        .window_classes = sdl_classes,
        .title_keyword = "counter-strike",
        .team_chat_key = "u",
        .all_chat_key = "y",
        .default_draft_roi = std::nullopt,
        .draft_input_strip = std::nullopt,
        .default_menu_roi = std::nullopt,
        .menu_input_strip = std::nullopt,
        .default_auto_send = true,
    },
    {
        .steam_dir = std::nullopt,
        .console_log_path = std::nullopt,
        .default_roi = {0.0f, 0.6f, 0.32f, 0.28f},
        .display_name = "League of Legends",
        .window_titles = lol_titles,
        .window_classes = riot_classes,
        .title_keyword = "league of legends",
        .team_chat_key = "enter",
        .all_chat_key = "shift+enter",
        .default_draft_roi = std::nullopt,
        .draft_input_strip = std::nullopt,
        .default_menu_roi = std::nullopt,
        .menu_input_strip = std::nullopt,
        .default_auto_send = false,
    },
}};

// The pointer refers into config.games, so it may be used only while that map lives and keeps the
// entry. Null means the user has nothing stored for the game.
const GameSettings* entry(const AppConfig& config, GameId game) {
    const auto it = config.games.find(game);
    return it == config.games.end() ? nullptr : &it->second;
}

RoiFrac roi_union(RoiFrac a, RoiFrac b) {
    const float left = std::min(a.x, b.x);
    const float top = std::min(a.y, b.y);
    const float right = std::max(a.x + a.w, b.x + b.w);
    const float bottom = std::max(a.y + a.h, b.y + b.h);
    return {left, top, right - left, bottom - top};
}

}  // namespace

// There is no range check: a new GameId needs its own row at the matching index before it is
// passed here.
const GameInfo& game_info(GameId game) { return table[static_cast<std::size_t>(game)]; }

GameSettings game_settings_for(const AppConfig& config, GameId game) {
    const GameSettings* s = entry(config, game);
    return s ? *s : GameSettings{};
}

RoiFrac game_roi(const AppConfig& config, GameId game) {
    const GameSettings* s = entry(config, game);
    return s && s->roi ? *s->roi : game_info(game).default_roi;
}

RoiFrac game_phase_roi(const AppConfig& config, GameId game, ScreenPhase phase) {
    const GameSettings* s = entry(config, game);
    const GameInfo& info = game_info(game);
    // The order is the user's region for the phase, the built-in one for the phase, then the chat
    // region.
    const auto pick = [&](const std::optional<RoiFrac>& own, const std::optional<RoiFrac>& builtin) {
        if (own) return *own;
        if (builtin) return *builtin;
        return game_roi(config, game);
    };
    switch (phase) {
    case ScreenPhase::draft: return pick(s ? s->draft_roi : std::nullopt, info.default_draft_roi);
    case ScreenPhase::menu: return pick(s ? s->menu_roi : std::nullopt, info.default_menu_roi);
    case ScreenPhase::playing: break;
    }
    return game_roi(config, game);
}

bool game_auto_send(const AppConfig& config, GameId game) {
    const GameSettings* s = entry(config, game);
    return s && s->auto_send ? *s->auto_send : game_info(game).default_auto_send;
}

CaptureRegions game_capture_regions(const AppConfig& config, GameId game) {
    const GameInfo& info = game_info(game);
    CaptureRegions out;
    out.chat = game_roi(config, game);
    out.bounds = out.chat;
    // The built-in region decides whether the phase is captured at all; a user's draft_roi alone
    // doesn't switch it on.
    if (info.default_draft_roi) out.draft = game_phase_roi(config, game, ScreenPhase::draft);
    out.draft_strip = info.draft_input_strip;
    if (info.default_menu_roi) out.menu = game_phase_roi(config, game, ScreenPhase::menu);
    out.menu_strip = info.menu_input_strip;
    // The bounds grow by each region that is present. Dota 2 with no user settings starts at x
    // 0.28, y 0.42, w 0.42, h 0.3 and ends with h 0.566, because the draft strip reaches down to
    // 0.986. With no extra region the bounds stay equal to the chat region, unclamped.
    for (const auto* region : {&out.draft, &out.draft_strip, &out.menu, &out.menu_strip})
        if (*region) out.bounds = roi_union(roi_frac_clamp(out.bounds), roi_frac_clamp(**region));
    return out;
}

// Position is limited first, since the size limit depends on it. Stopping at 0.99 leaves room for
// the smallest size: x 1.2 with w 0.5 becomes x 0.99 with w about 0.01.
RoiFrac roi_frac_clamp(RoiFrac r) {
    const float x = std::min(std::max(r.x, 0.0f), 0.99f);
    const float y = std::min(std::max(r.y, 0.0f), 0.99f);
    const float w = std::min(std::max(r.w, 0.01f), 1.0f - x);
    const float h = std::min(std::max(r.h, 0.01f), 1.0f - y);
    return {x, y, w, h};
}

}  // namespace quillmar
