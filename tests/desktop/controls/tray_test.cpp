// The tray menu's placement, the monitor it opens on, its items and the reply languages it
// offers.
#include "quillmar/desktop/controls/tray.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "quillmar/core/chat/lang_tracker.hpp"
#include "quillmar/core/settings/lang.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/reply/reply.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using ::testing::ElementsAre;

// Sizes come in unscaled and the point in physical pixels: the scale multiplies the width and
// height but not x and y. Going by the rows, the menu opens right of and above the pointer where
// it fits, flips to the other side where it does not, and is then pushed back inside the work
// area.
TEST(TrayMenuPlace, BesideThePointerInsideTheWorkArea) {
    struct Case {
        // Printed when a row fails, since the loop gives no other hint of which case it was.
        const char* what;
        double x, y, width, height;
        PhysicalRect work;
        double scale;
        PhysicalRect expected;
    };
    // First row traced: 1900 + 240 passes 1920, so x is 1900 - 240 = 1660; y is 1060 - 320 = 740,
    // whose bottom edge 1060 passes 1040, so it moves up to 720. At scale 1.5 the size becomes 360
    // x 480, giving 1540 and, held above 1020, 540. In the rounding row the point goes to 101, 400
    // and the size up to 241 x 101, so y is 400 - 101 = 299.
    const Case cases[] = {
        {"bottom right, left of and above the pointer, kept above the taskbar",
         1900,
         1060,
         240,
         320,
         {0, 0, 1920, 1040},
         1.0,
         {1660, 720, 240, 320}},
        {"the same click at scale 1.5",
         1900,
         1060,
         240,
         320,
         {0, 0, 1920, 1020},
         1.5,
         {1540, 540, 360, 480}},
        {"top left corner: right of and below the pointer",
         5,
         5,
         240,
         320,
         {0, 0, 1920, 1040},
         1.0,
         {5, 5, 240, 320}},
        {"taller than the work area: at its top",
         500,
         500,
         240,
         2000,
         {0, 0, 1920, 1040},
         1.0,
         {500, 0, 240, 2000}},
        {"wider than the work area: at its left",
         500,
         900,
         3000,
         100,
         {0, 0, 1920, 1040},
         1.0,
         {0, 800, 3000, 100}},
        {"sizes and the point rounded",
         100.5,
         399.5,
         240.2,
         100.1,
         {0, 0, 1920, 1040},
         1.0,
         {101, 299, 241, 101}},
        {"a second monitor left of the first",
         -300,
         1000,
         240,
         320,
         {-1280, 0, 1280, 1024},
         1.0,
         {-300, 680, 240, 320}},
        {"not-a-number point: 0",
         std::nan(""),
         std::nan(""),
         240,
         320,
         {0, 0, 1920, 1040},
         1.0,
         {0, 0, 240, 320}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tray_menu_rect(c.x, c.y, c.width, c.height, c.work, c.scale), c.expected)
            << c.what;
}

// The lookup returns an empty result when nothing matches, so callers must test it before use. The
// lines that dereference it here have a match or a primary monitor to fall back on.
TEST(TrayMenuPlace, OpensOnTheMonitorUnderThePointerElseThePrimary) {
    // The primary monitor is deliberately second, so the fallback cannot pass by just returning
    // the first entry.
    const std::vector<MonitorInfo> monitors{
        {.area = {0, 0, 1920, 1080},
         .work_area = {0, 0, 1920, 1040},
         .scale = 1.0,
         .primary = false},
        {.area = {1920, 0, 2560, 1440},
         .work_area = {1920, 0, 2560, 1400},
         .scale = 1.5,
         .primary = true},
    };
    EXPECT_EQ(monitor_for_point(monitors, 100, 100)->area.x, 0);
    // A monitor's right edge is exclusive: x = 1920 already belongs to the second one, which
    // starts there.
    EXPECT_EQ(monitor_for_point(monitors, 1920, 100)->area.x, 1920);
    // The point is compared unrounded, as 1919.5 rounded to 1920 would land on the other monitor.
    // Its y of 1079.5 lies below the work area's 1040, so the whole area counts, taskbar included.
    EXPECT_EQ(monitor_for_point(monitors, 1919.5, 1079.5)->area.x, 0);
    EXPECT_EQ(monitor_for_point(monitors, -5, 100)->area.x, 1920);  // off every monitor
    EXPECT_FALSE(monitor_for_point({monitors[0]}, -5, 100));        // and no primary
    EXPECT_FALSE(monitor_for_point({}, 0, 0));
}

// Later checks reach items by position: 2 is start or stop, 3 and 4 the overlay items, 5 the reply
// submenu. A new item above these shifts the indexes here and in the next test.
TEST(TrayMenuItems, FollowTheStateInTheInterfaceLanguage) {
    const TrayMenuState state{.version = "0.1.3",
                              .ui = Lang::en,
                              .running = false,
                              .overlay = false,
                              .editing = false,
                              .reply = std::nullopt,
                              .langs = {Lang::ru, Lang::de}};
    const auto items = tray_menu_items(state);
    std::vector<std::string> ids, labels;
    for (const auto& item : items) {
        ids.push_back(item.id);
        labels.push_back(item.label);
    }
    // Separators have an empty id, and so does the reply submenu at index 5, because a pick names
    // one of its children instead.
    EXPECT_THAT(ids, ElementsAre("open", "", "start", "overlay:show", "overlay:edit", "", "",
                                 "settings", "updates", "", "quit"));
    EXPECT_THAT(labels,
                ElementsAre("Open Quillmar AI", "", "Start translating", "Show translation box",
                            "Move / resize translation box", "Reply language", "", "Settings",
                            "Check for updates", "", "Quit"));
    const TrayMenuItem& reply = items[5];
    EXPECT_EQ(reply.kind, TrayItemKind::submenu);
    // Automatic comes first, then one child for each entry of langs in the given order: 1 + 2 = 3.
    // The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(reply.children.size(), 3u);
    // The whole struct is compared, so a field left out here must hold its default. No reply
    // language in the state is what checks Automatic.
    EXPECT_EQ(reply.children[0], (TrayMenuItem{.id = "reply:auto",
                                               .label = "Automatic",
                                               .kind = TrayItemKind::radio,
                                               .checked = true}));
    EXPECT_EQ(reply.children[2].id, "reply:de");
    EXPECT_FALSE(reply.children[2].checked);

    // Running, shown, edited, German replies, German labels.
    const auto other = tray_menu_items({.version = "0.1.3",
                                        .ui = Lang::de,
                                        .running = true,
                                        .overlay = true,
                                        .editing = true,
                                        .reply = Lang::de,
                                        .langs = {Lang::ru, Lang::de}});
    EXPECT_EQ(other[2].id, "stop");
    // Expected labels come from the same text table, so rewording the German does not break the
    // test, while using a wrong key does.
    EXPECT_EQ(other[2].label, i18n_lookup(Lang::de, "tray.stop"));
    EXPECT_EQ(other[3].label, i18n_lookup(Lang::de, "tray.overlay_hide"));
    EXPECT_EQ(other[4].label, i18n_lookup(Lang::de, "tray.overlay_edit_done"));
    // The radio mark moves with the reply language: Automatic loses it and German, at index 2
    // behind Russian, gains it.
    EXPECT_FALSE(other[5].children[0].checked);
    EXPECT_TRUE(other[5].children[2].checked);
}

// The reply languages are named as the pages name them, in whatever language the menu
// speaks: each language in itself, the same list the pages' script holds.
TEST(TrayMenuItems, ReplyLanguagesCarryThePagesNames) {
    // Across these three interface languages, the Automatic label is the one expected to change.
    for (const Lang ui : {Lang::ru, Lang::zh, Lang::en}) {
        const auto items = tray_menu_items(
            {.ui = ui, .reply = Lang::es, .langs = {Lang::en, Lang::zh, Lang::es, Lang::th}});
        std::vector<std::string> names;
        for (const auto& child : items[5].children) names.push_back(child.label);
        EXPECT_THAT(names, ElementsAre(i18n_lookup(ui, "tray.reply_auto"), "English", "简体中文",
                                       "Español", "ไทย"));
    }

    std::ifstream in(std::filesystem::path(QUILLMAR_SOURCE_DIR) / "apps/desktop/web/js/common.js");
    const std::string script{std::istreambuf_iterator<char>(in), {}};
    // A missing or moved script reads as an empty string; stopping here gives one clear failure
    // instead of one for each language.
    ASSERT_FALSE(script.empty());
    // Walking the enum by number makes a newly added language fail here until common.js lists it
    // too. It relies on the values running from 0 without gaps.
    for (std::size_t i = 0; i < enum_count<Lang>(); ++i) {
        const auto lang = static_cast<Lang>(i);
        // The search is for exact text such as ["es", "Español"], so the script must keep the
        // double quotes and the single space after the comma.
        EXPECT_NE(script.find(fmt::format(R"(["{}", "{}"])", enum_word(lang), lang_own_name(lang))),
                  std::string::npos)
            << enum_word(lang);
    }
}

TEST(TrayMenuState, ReplyLanguagesAndJson) {
    quillmar::test::TempDir data("quillmar-tray");
    auto state = app_state_new(nullptr, data.path());
    // The lock is held by a temporary that ends with the statement, so it is free again before the
    // list is read.
    state->config.lock()->user_lang = Lang::ru;
    EXPECT_THAT(reply_language_list(*state), ElementsAre(Lang::en, Lang::zh, Lang::es));

    state->config.lock()->translation.outgoing_target = Lang::ko;
    lang_tracker_observe(*state->lang_tracker.lock(), ChatChannel::team, 0.9f, Lang::de);
    // The language heard in team chat and the chosen reply language are appended to the first
    // three, the heard one ahead of the chosen one.
    EXPECT_THAT(reply_language_list(*state),
                ElementsAre(Lang::en, Lang::zh, Lang::es, Lang::de, Lang::ko));

    // Comparing the full string also fixes the field order. An unset reply is written as null
    // rather than left out, and a language as its lower-case word.
    EXPECT_EQ(
        json::to_json(TrayMenuState{.version = "0.1.3", .ui = Lang::zh_tw, .langs = {Lang::en}}),
        R"({"version":"0.1.3","ui":"zh-tw","in_use":false,"running":false,"overlay":false,)"
        R"("editing":false,"reply":null,"langs":["en"]})");
}

}  // namespace
}  // namespace quillmar::desktop
