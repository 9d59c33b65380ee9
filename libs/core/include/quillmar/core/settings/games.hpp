// The built-in table of the three games and the lookups that answer which value applies
// to a game: the player's setting when present, the table's value otherwise.
//
// Rectangles come back as stored (unclamped); whoever turns fractions into pixels clamps a
// copy with `roi_frac_clamp` first.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/settings/settings.hpp"

namespace quillmar {

struct GameInfo {
    std::optional<std::string_view> steam_dir;         // folder under a library's steamapps/common
    std::optional<std::string_view> console_log_path;  // relative to the game folder
    RoiFrac default_roi;
    std::string_view display_name;
    std::span<const std::string_view> window_titles;
    std::span<const std::string_view> window_classes;
    std::string_view title_keyword;
    std::string_view team_chat_key;
    std::string_view all_chat_key;
    std::optional<RoiFrac> default_draft_roi;
    std::optional<RoiFrac> draft_input_strip;  // probed to recognise the draft phase
    std::optional<RoiFrac> default_menu_roi;
    std::optional<RoiFrac> menu_input_strip;  // probed to recognise the menu phase
    bool default_auto_send;

    // The key that opens the game's chat input for a channel.
    constexpr std::string_view chat_key(ReplyChannel channel) const {
        return channel == ReplyChannel::team ? team_chat_key : all_chat_key;
    }
};

// The table's record of a game; the table is in GameId order and never changes.
const GameInfo& game_info(GameId game);

// The chat regions the screen reader captures for a game.
struct CaptureRegions {
    RoiFrac chat;                       // `game_roi`, as stored
    std::optional<RoiFrac> draft;       // only for a game with a built-in draft region
    std::optional<RoiFrac> draft_strip;
    std::optional<RoiFrac> menu;        // only for a game with a built-in menu region
    std::optional<RoiFrac> menu_strip;
    RoiFrac bounds;                     // encloses all present regions
};

// A copy of the game's entry in `games`, or an entry with nothing set.
GameSettings game_settings_for(const AppConfig& config, GameId game);
// The player's `roi`, else the table's default region.
RoiFrac game_roi(const AppConfig& config, GameId game);
// The chat region for a screen phase: the player's phase region, else the table's, else
// `game_roi`.
RoiFrac game_phase_roi(const AppConfig& config, GameId game, ScreenPhase phase);
// The player's `auto_send`, else the table's default.
bool game_auto_send(const AppConfig& config, GameId game);
CaptureRegions game_capture_regions(const AppConfig& config, GameId game);

// Keeps a rectangle inside the window: x and y in [0, 0.99], width and height at least
// 0.01 but never past the right or bottom edge (the upper bound wins).
RoiFrac roi_frac_clamp(RoiFrac r);

}  // namespace quillmar
