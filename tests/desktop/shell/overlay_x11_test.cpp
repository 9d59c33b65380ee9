// The overlay window under Xvfb: start-up size and position, clicks passing through it
// except in edit mode, the geometry saved when edit mode ends, the toggle's messages,
// keeping it on top, following the game's chat region and the settings applied at once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmar/core/settings/settings.hpp"
#include "quillmar/desktop/app/app.hpp"
#include "quillmar/desktop/controls/main_window.hpp"
#include "quillmar/desktop/controls/tray.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "test_window.hpp"
#include "window_x11_support.hpp"

#include <X11/Xutil.h>  // after the headers above, whose names its macros would break

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateServers);

std::string overlay_config(std::string_view overlay_json) {
    return fmt::format(R"({{"version":6,"overlay":{}}})", overlay_json);
}

std::uint64_t xid(const quillmar::test::TestWindow& window) {
    return static_cast<std::uint64_t>(window.handle());
}

std::uint64_t overlay_xid(RunningApp& app) {
    return app.shell().native_handle("overlay");
}

// Shows the overlay and waits until the X server shows it.
void show_overlay(RunningApp& app) {
    overlay_set_visible(app.state(), true);
    ASSERT_TRUE(pump_until([&] { return x_viewable(overlay_xid(app)); }, 10s));
}

TEST(OverlayWindow, StartsClampedInSizeAtItsStoredPosition) {
    RunningApp app(overlay_config(R"({"x":300,"y":200,"width":150,"height":60})"));
    ASSERT_TRUE(app.app);
    overlay_setup(app.state_handle());
    EXPECT_FALSE(app.state().overlay_shown.load());
    EXPECT_FALSE(app.shell().is_visible("overlay"));  // set up, not shown
    show_overlay(app);
    ASSERT_TRUE(pump_until(
        [&] {
            const auto g = x_window_geometry(overlay_xid(app));
            return g.x == 300 && g.y == 200 && g.width == 200 && g.height == 80;
        },
        5s));
    EXPECT_TRUE(app.state().overlay_shown.load());
}

TEST(OverlayWindow, ForgetsAPositionNoMonitorShowsAnyMore) {
    {
        // 50 pixels of a 560-wide box on the 1920-wide screen are too few; the file keeps it.
        const std::string config = overlay_config(R"({"x":1870,"y":200,"width":560,"height":300})");
        RunningApp app(config);
        ASSERT_TRUE(app.app);
        overlay_setup(app.state_handle());
        EXPECT_FALSE(app.state().config.read()->overlay.x);
        EXPECT_FALSE(app.state().config.read()->overlay.y);
        EXPECT_EQ(file_text(app.data.path() / "config.json"), config);
        show_overlay(app);
        const auto g = x_window_geometry(overlay_xid(app));
        EXPECT_EQ(g.x, 60);  // where the window was created
        EXPECT_EQ(g.y, 400);
    }
    RunningApp kept(overlay_config(R"({"x":1840,"y":200,"width":560,"height":300})"));
    ASSERT_TRUE(kept.app);
    overlay_setup(kept.state_handle());
    EXPECT_EQ(kept.state().config.read()->overlay.x, 1840);
}

TEST(OverlayWindow, ClicksPassThroughExceptInEditMode) {
    RunningApp app(overlay_config(R"({"x":400,"y":300,"width":560,"height":300})"));
    ASSERT_TRUE(app.app);
    quillmar::test::TestWindow game({.x = 200, .y = 200, .width = 1000, .height = 600});
    overlay_setup(app.state_handle());
    show_overlay(app);
    ASSERT_TRUE(x_above(overlay_xid(app), xid(game)));

    // Not editing: the click lands on the game window below.
    game.button_presses();
    EXPECT_EQ(x_click_at(600, 400), xid(game));
    EXPECT_EQ(game.button_presses(), 1);

    // Editing: the overlay takes the click.
    overlay_set_editing(app.state(), true);
    pump_for(100ms);
    EXPECT_EQ(x_click_at(600, 400), overlay_xid(app));
    EXPECT_EQ(game.button_presses(), 0);

    // Leaving edit mode makes it click-through again; it stays shown.
    overlay_set_editing(app.state(), false);
    pump_for(100ms);
    EXPECT_EQ(x_click_at(600, 400), xid(game));
    EXPECT_EQ(game.button_presses(), 1);
    EXPECT_TRUE(x_viewable(overlay_xid(app)));
    // Outside the overlay the game gets clicks in any mode.
    EXPECT_EQ(x_click_at(250, 250), xid(game));
}

TEST(OverlayWindow, EditModeShowsItAndLeavingSavesTheGeometry) {
    RunningApp app;
    ASSERT_TRUE(app.app);
    overlay_setup(app.state_handle());
    EventLog events(app.state());

    overlay_set_editing(app.state(), true);  // on a hidden overlay
    EXPECT_TRUE(app.state().overlay_editing.load());
    EXPECT_TRUE(app.state().overlay_shown.load());
    ASSERT_TRUE(pump_until([&] { return x_viewable(overlay_xid(app)); }, 10s));
    EXPECT_THAT(events.texts(), ElementsAre(R"({"type":"overlay_edit","editing":true})"));

    // The player moves and resizes it (here through the toolkit, as a drag would).
    GtkWindow* window = nullptr;
    for (GList *all = gtk_window_list_toplevels(), *it = all; it; it = it->next)
        if (std::string_view(gtk_window_get_title(GTK_WINDOW(it->data)) ?: "") ==
            "Quillmar AI Overlay")
            window = GTK_WINDOW(it->data);
    ASSERT_NE(window, nullptr);
    gtk_window_move(window, 700, 150);
    gtk_window_resize(window, 640, 320);
    ASSERT_TRUE(pump_until(
        [&] {
            const auto g = x_window_geometry(overlay_xid(app));
            return g.x == 700 && g.y == 150 && g.width == 640 && g.height == 320;
        },
        5s));

    // The geometry is read now, and stored and saved in turn with the settings saves.
    overlay_set_editing(app.state(), false);
    EXPECT_FALSE(app.state().overlay_editing.load());
    ASSERT_TRUE(pump_until([&] { return events.texts().size() == 3; }, 10s));
    const OverlaySettings stored = app.state().config.read()->overlay;
    EXPECT_EQ(stored.x, 700);
    EXPECT_EQ(stored.y, 150);
    EXPECT_EQ(stored.width, 640u);
    EXPECT_EQ(stored.height, 320u);
    const auto saved = overlay_settings_from_value(
        nlohmann::json::parse(file_text(app.data.path() / "config.json"))["overlay"]);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->x, 700);
    EXPECT_EQ(saved->width, 640u);
    EXPECT_THAT(events.texts(), ElementsAre(R"({"type":"overlay_edit","editing":true})",
                                            R"({"type":"overlay_edit","editing":false})",
                                            R"({"type":"config_changed"})"));
}

TEST(OverlayWindow, ToggleTellsThePlayerInTheirLanguage) {
    RunningApp app(R"({"version":6,"ui_lang":"en","user_lang":"en"})");
    ASSERT_TRUE(app.app);
    overlay_setup(app.state_handle());
    EventLog events(app.state());

    overlay_toggle(app.state());
    EXPECT_TRUE(app.state().overlay_shown.load());
    overlay_toggle(app.state());
    EXPECT_FALSE(app.state().overlay_shown.load());
    EXPECT_THAT(
        events.texts(),
        ElementsAre(
            R"({"type":"toast","level":"info","message":"Translation box shown"})",
            R"({"type":"notice","text":"Ctrl+Alt+E move / resize · Ctrl+Alt+O hide / show","ms":8000})",
            R"({"type":"toast","level":"info","message":"Translation box hidden"})"));
    ASSERT_TRUE(pump_until([&] { return !x_viewable(overlay_xid(app)); }, 5s));

    // The notice names the player's own combos, in the interface language.
    state_change_config(app.state(), [](AppConfig& config) {
        config.ui_lang = Lang::de;
        config.hotkeys.overlay_edit = "super + shift+f1";
    });
    EventLog german(app.state());
    overlay_keys_notice(app.state());
    ASSERT_EQ(german.texts().size(), 1u);
    EXPECT_THAT(german.texts()[0], HasSubstr("Super+Shift+F1"));
    EXPECT_THAT(german.texts()[0], HasSubstr("Ctrl+Alt+O"));
    EXPECT_EQ(german.texts()[0],
              app_event_to_json(event::Notice{
                  .text = i18n_lookup(Lang::de, "backend.overlay_keys",
                                      {{"edit", "Super+Shift+F1"}, {"toggle", "Ctrl+Alt+O"}}),
                  .ms = 8000}));
}

TEST(OverlayWindow, IsPutBackOnTopWhenAnotherWindowGoesAboveIt) {
    RunningApp app(overlay_config(R"({"x":400,"y":300,"width":560,"height":300})"));
    ASSERT_TRUE(app.app);
    overlay_setup(app.state_handle());
    show_overlay(app);
    quillmar::test::TestWindow other(
        {.x = 300, .y = 250, .width = 800, .height = 500});  // mapped last: above the overlay
    ASSERT_TRUE(x_above(xid(other), overlay_xid(app)));
    EXPECT_TRUE(pump_until([&] { return x_above(overlay_xid(app), xid(other)); }, 2500ms));
    // The window raised again is answered again: the watch does not end with its first answer.
    other.raise();
    EXPECT_TRUE(pump_until([&] { return x_above(overlay_xid(app), xid(other)); }, 2500ms));

    // A hidden overlay is left where it is.
    overlay_set_visible(app.state(), false);
    other.raise();
    pump_for(2000ms);
    EXPECT_TRUE(x_above(xid(other), overlay_xid(app)));
}

// Only a window that overlaps the overlay covers it: one elsewhere on the screen may stay
// above it.
TEST(OverlayWindow, LeavesAWindowAboveItThatDoesNotOverlapIt) {
    RunningApp app(overlay_config(R"({"x":400,"y":300,"width":560,"height":300})"));
    ASSERT_TRUE(app.app);
    overlay_setup(app.state_handle());
    show_overlay(app);
    quillmar::test::TestWindow aside({.x = 1200, .y = 100, .width = 500, .height = 400});
    ASSERT_TRUE(x_above(xid(aside), overlay_xid(app)));
    pump_for(1000ms);
    EXPECT_TRUE(x_above(xid(aside), overlay_xid(app)));
    // Moved over the overlay, it covers it.
    aside.move_resize(600, 400, 500, 400);
    EXPECT_TRUE(pump_until([&] { return x_above(overlay_xid(app), xid(aside)); }, 2500ms));
}

TEST(OverlayWindow, FollowsTheGameUntilThePlayerPlacesIt) {
    RunningApp app(overlay_config(R"({"x":100,"width":560,"height":300})"));  // x alone: not placed
    ASSERT_TRUE(app.app);
    quillmar::test::TestWindow game({.x = 100, .y = 50, .width = 1280, .height = 720});
    overlay_setup(app.state_handle());
    show_overlay(app);
    overlay_follow_game(app.state(), xid(game), RoiFrac{0.0f, 0.5f, 0.25f, 0.3f});
    ASSERT_TRUE(pump_until(
        [&] {
            const auto g = x_window_geometry(overlay_xid(app));
            return g.x == 432 && g.y == 410;
        },
        5s))
        << x_window_geometry(overlay_xid(app)).x << "," << x_window_geometry(overlay_xid(app)).y;
    EXPECT_FALSE(app.state().config.read()->overlay.y);  // nothing saved
    // It belongs to the game window, which window managers keep it above (WM_TRANSIENT_FOR).
    const auto owner = [&] {
        Window found = 0;
        XGetTransientForHint(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), overlay_xid(app),
                             &found);
        return static_cast<std::uint64_t>(found);
    };
    EXPECT_EQ(owner(), xid(game));

    // A game window that is gone changes nothing.
    overlay_follow_game(app.state(), 0x7ffffff, RoiFrac{0.5f, 0.5f, 0.1f, 0.1f});
    pump_for(200ms);
    EXPECT_EQ(x_window_geometry(overlay_xid(app)).x, 432);
    EXPECT_EQ(owner(), xid(game));

    // Placed by the player: the overlay stays, and belongs to the game it follows.
    state_change_config(app.state(), [](AppConfig& config) { config.overlay.y = 40; });
    quillmar::test::TestWindow other_game({.x = 200, .y = 100, .width = 800, .height = 600});
    overlay_follow_game(app.state(), xid(other_game), RoiFrac{0.5f, 0.5f, 0.1f, 0.1f});
    EXPECT_TRUE(pump_until([&] { return owner() == xid(other_game); }, 5s));
    EXPECT_EQ(x_window_geometry(overlay_xid(app)).x, 432);
}

TEST(OverlayWindow, DisablingItHidesItAtOnce) {
    RunningApp app;
    ASSERT_TRUE(app.app);
    overlay_setup(app.state_handle());
    show_overlay(app);
    overlay_apply_config(app.state());  // still enabled: stays
    EXPECT_TRUE(app.state().overlay_shown.load());
    state_change_config(app.state(), [](AppConfig& config) {
        config.overlay.enabled = false;
        config.overlay.exclude_from_capture = true;
    });
    overlay_apply_config(app.state());
    EXPECT_FALSE(app.state().overlay_shown.load());
    EXPECT_TRUE(pump_until([&] { return !x_viewable(overlay_xid(app)); }, 5s));
    // An enabled overlay is not shown by applying the settings.
    state_change_config(app.state(), [](AppConfig& config) { config.overlay.enabled = true; });
    overlay_apply_config(app.state());
    EXPECT_FALSE(app.state().overlay_shown.load());
}

// The page's close operation and the window manager's close both reach the close handler;
// the overlay then counts as hidden, so the tray offers to show it and a toggle shows it.
TEST(OverlayWindow, ClosingItCountsAsHidden) {
    RunningApp app;
    ASSERT_TRUE(app.app);
    app.shell().set_close_handler([&](std::string_view label) {
        main_window_close(app.shell(), app.state_handle(), label, true);
    });
    overlay_setup(app.state_handle());
    show_overlay(app);
    ASSERT_TRUE(tray_menu_snapshot(app.shell(), app.state()).overlay);

    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(overlay_xid(app));
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XFlush(display);

    EXPECT_TRUE(pump_until([&] { return !x_viewable(overlay_xid(app)); }, 5s));
    EXPECT_TRUE(pump_until([&] { return !app.state().overlay_shown.load(); }, 5s));
    EXPECT_FALSE(tray_menu_snapshot(app.shell(), app.state()).overlay);
    overlay_toggle(app.state());
    EXPECT_TRUE(pump_until([&] { return x_viewable(overlay_xid(app)); }, 5s));
}

}  // namespace
}  // namespace quillmar::desktop
