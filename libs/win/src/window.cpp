/*
 * Decides whether a window belongs to a game and picks such windows out of enumerate_windows().
 * game_window_matches() accepts an exact title at once, whatever the class; otherwise it wants
 * both a known class and the game's keyword in the title. The two finders go by the game already
 * set on each WindowInfo and return the first hit, so the enumeration order decides between
 * several.
 */
#include "quillmar/win/window.hpp"

#include <algorithm>

#include "quillmar/core/chat/text.hpp"

namespace quillmar::win {
namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

}  // namespace

std::string window_info_to_json(const WindowInfo& info) {
    return json::to_json(info);
}

bool game_window_matches(const GameInfo& game, std::string_view title,
                         std::string_view class_name) {
    const std::string_view trimmed = text_trim(title);
    if (std::ranges::any_of(game.window_titles,
                            [&](std::string_view t) { return ascii_iequals(trimmed, t); }))
        return true;
    if (std::ranges::none_of(game.window_classes,
                             [&](std::string_view c) { return ascii_iequals(class_name, c); }))
        return false;
    std::string folded(trimmed);
    std::ranges::transform(folded, folded.begin(), ascii_lower);
    // Only the title was folded, so title_keyword must be in lower case to be found.
    return folded.find(game.title_keyword) != std::string::npos;
}

std::optional<WindowInfo> find_game_window(GameId game) {
    for (WindowInfo& info : enumerate_windows())
        if (info.game == game) return std::move(info);
    return std::nullopt;
}

std::optional<WindowInfo> find_any_game_window() {
    for (WindowInfo& info : enumerate_windows())
        if (info.game) return std::move(info);
    return std::nullopt;
}

}  // namespace quillmar::win
