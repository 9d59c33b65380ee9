/*
 * Checks how a game's settings are resolved: a value in AppConfig wins, otherwise the built-in
 * table applies. From the resolved chat, draft and menu regions follow the capture regions, whose
 * bounds enclose them all. Regions are fractions of the window, and clamping them is a separate
 * step.
 */
#include "quillmar/core/settings/games.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// With the default tolerance of 0 the values must be exactly equal; a tolerance is passed where
// bounds come out of float additions.
void expect_roi(RoiFrac got, RoiFrac want, float tolerance = 0) {
    EXPECT_NEAR(got.x, want.x, tolerance);
    EXPECT_NEAR(got.y, want.y, tolerance);
    EXPECT_NEAR(got.w, want.w, tolerance);
    EXPECT_NEAR(got.h, want.h, tolerance);
}

TEST(Games, TableValuesApplyWithoutAnEntry) {
    const AppConfig c;
    expect_roi(game_roi(c, GameId::dota2), {0.28f, 0.42f, 0.42f, 0.3f});
    expect_roi(game_roi(c, GameId::lol), {0.0f, 0.6f, 0.32f, 0.28f});
    expect_roi(game_phase_roi(c, GameId::dota2, ScreenPhase::draft), {0.435f, 0.8f, 0.26f, 0.18f});
    expect_roi(game_phase_roi(c, GameId::dota2, ScreenPhase::menu), {0.316f, 0.78f, 0.272f, 0.195f});
    EXPECT_TRUE(game_auto_send(c, GameId::dota2));
    EXPECT_TRUE(game_auto_send(c, GameId::cs2));
    EXPECT_FALSE(game_auto_send(c, GameId::lol));
    // A game without an entry yields default settings, not an error.
    EXPECT_EQ(game_settings_for(c, GameId::cs2), GameSettings{});
    EXPECT_EQ(game_info(GameId::cs2).chat_key(ReplyChannel::team), "u");
    EXPECT_EQ(game_info(GameId::cs2).chat_key(ReplyChannel::all), "y");
    EXPECT_EQ(game_info(GameId::lol).display_name, "League of Legends");
    EXPECT_FALSE(game_info(GameId::lol).console_log_path);
}

TEST(Games, SettingsOverrideTheTable) {
    AppConfig c;
    // Indexing creates the entry with its other fields at their defaults, so only auto_send is
    // overridden; cs2 gets no entry yet and keeps the table value.
    c.games[GameId::dota2].auto_send = false;
    c.games[GameId::lol].auto_send = true;
    EXPECT_FALSE(game_auto_send(c, GameId::dota2));
    EXPECT_TRUE(game_auto_send(c, GameId::lol));
    EXPECT_TRUE(game_auto_send(c, GameId::cs2));

    const RoiFrac own_draft{0.1f, 0.1f, 0.2f, 0.2f};
    const RoiFrac own_menu{0.2f, 0.2f, 0.2f, 0.2f};
    const RoiFrac own_chat{0.3f, 0.3f, 0.3f, 0.3f};
    // cs2 has no built-in draft region: without a setting the draft phase uses the chat
    // region; with one it uses that, yet the capture has no draft region.
    expect_roi(game_phase_roi(c, GameId::cs2, ScreenPhase::draft), game_roi(c, GameId::cs2));
    c.games[GameId::cs2].draft_roi = own_draft;
    c.games[GameId::cs2].roi = own_chat;
    expect_roi(game_phase_roi(c, GameId::cs2, ScreenPhase::draft), own_draft);
    EXPECT_FALSE(game_capture_regions(c, GameId::cs2).draft);

    c.games[GameId::dota2].draft_roi = own_draft;
    c.games[GameId::dota2].menu_roi = own_menu;
    c.games[GameId::dota2].roi = own_chat;
    expect_roi(game_phase_roi(c, GameId::dota2, ScreenPhase::draft), own_draft);
    expect_roi(game_phase_roi(c, GameId::dota2, ScreenPhase::menu), own_menu);
    expect_roi(game_phase_roi(c, GameId::dota2, ScreenPhase::playing), own_chat);
    EXPECT_EQ(game_settings_for(c, GameId::dota2).menu_roi, own_menu);
}

TEST(Games, ClampKeepsRectanglesInsideTheWindow) {
    // In the first case x rises to 0 and y drops to 0.99, the width grows to the minimum 0.01 and
    // the height shrinks to what is left below y. That rest is written as 1.0f - 0.99f because in
    // float it differs from 0.01f and the comparison is exact.
    const std::pair<RoiFrac, RoiFrac> cases[] = {
        {{-0.5f, 1.2f, 0.0f, 2.0f}, {0.0f, 0.99f, 0.01f, 1.0f - 0.99f}},
        {{0.5f, 0.5f, 0.9f, 0.2f}, {0.5f, 0.5f, 0.5f, 0.2f}},
        {{0.28f, 0.42f, 0.42f, 0.3f}, {0.28f, 0.42f, 0.42f, 0.3f}},
        // At the far edge the upper bound wins over the minimum size.
        {{0.99f, 0.995f, 0.5f, 0.0f}, {0.99f, 0.99f, 1.0f - 0.99f, 1.0f - 0.99f}},
    };
    for (const auto& [in, want] : cases) {
        const RoiFrac got = roi_frac_clamp(in);
        EXPECT_EQ(got, want);
        EXPECT_LE(got.w, 1.0f - got.x);
        EXPECT_LE(got.h, 1.0f - got.y);
    }
}

TEST(Games, CaptureRegions) {
    AppConfig c;
    const CaptureRegions dota = game_capture_regions(c, GameId::dota2);
    // The chat region spans 0.28 to 0.70 across and so covers both phase regions sideways; only
    // the height has to grow.
    expect_roi(dota.bounds, {0.28f, 0.42f, 0.42f, 0.566f}, 1e-6f);
    ASSERT_TRUE(dota.draft && dota.draft_strip && dota.menu && dota.menu_strip);
    expect_roi(*dota.menu_strip, {0.316f, 0.945f, 0.112f, 0.035f});

    // Without phase regions the bounds are the chat region exactly as stored.
    const RoiFrac outside{-0.2f, 0.5f, 1.5f, 0.7f};
    c.games[GameId::cs2].roi = outside;
    c.games[GameId::lol].roi = outside;
    for (GameId g : {GameId::cs2, GameId::lol}) {
        const CaptureRegions r = game_capture_regions(c, g);
        // The region sticks out of the window and is passed through unclamped, so a caller that
        // needs it inside must use roi_frac_clamp.
        EXPECT_EQ(r.bounds, outside);
        EXPECT_EQ(r.chat, outside);
        EXPECT_FALSE(r.menu || r.menu_strip || r.draft_strip);
    }

    // A player's chat region left of and below the draft region widens the bounds.
    c.games[GameId::dota2].roi = RoiFrac{0.05f, 0.85f, 0.2f, 0.14f};
    const CaptureRegions wide = game_capture_regions(c, GameId::dota2);
    expect_roi(wide.chat, {0.05f, 0.85f, 0.2f, 0.14f});
    // Each side comes from the outermost region: left 0.05 and bottom 0.99 (0.85 + 0.14) from the
    // chat, top 0.78 from the menu, right 0.695 (0.435 + 0.26) from the draft.
    expect_roi(wide.bounds, {0.05f, 0.78f, 0.695f - 0.05f, 0.99f - 0.78f}, 1e-6f);
}

}  // namespace
}  // namespace quillmar
