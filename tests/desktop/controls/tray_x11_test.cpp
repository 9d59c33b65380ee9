// The tray on a private X server and session bus: each menu item's action against the real
// state, the tray window placed at the click point, quitting, and the icon's native menu as
// a tray host sees it over D-Bus, clicked there.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "fake_http_server.hpp"
#include "quillmar/core/settings/lang.hpp"
#include "quillmar/desktop/controls/tray.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/updates/update.hpp"
#include "quillmar/win/window.hpp"
#include "test_window.hpp"
#include "tray_host.hpp"
#include "window_x11_support.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using quillmar::test::FakeTrayHost;
using quillmar::test::tray_menu_find;
using quillmar::test::TrayMenuEntry;

const auto* const kServers = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// A player who has chosen English and accepted the terms.
constexpr const char* kEnglish =
    R"({"version":6,"ui_lang":"en","user_lang":"en",)"
    R"("consent":{"version":3,"accepted_at":"2026-12-01T10:00:00.000Z"}})";

// A minisign public key (base64 of its file) for an updater that never gets to verify.
constexpr const char* kTestUpdateKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTEyMzY0NkJCNDU4OUEwMgpSV1FDbWxpMGEyUWpv"
    "ZkRRLzNySzc5NTRPcnFqc2VpdGZSb0FxejYxWFZEQ1ZTc0tkaEdCOE9CaQo=";

// A pipeline whose one thread runs until it is told to stop.
void start_fake_pipeline(AppState& state, std::atomic<bool>& ended) {
    PipelineHandle handle;
    handle.status->lock()->running = true;
    handle.threads.emplace_back([stop = handle.stop.get_token(), &ended] {
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        ended = true;
    });
    *state.pipeline.lock() = std::move(handle);
}

// The tray page answers "tray-open" by sizing the window to its menu; these tests place the
// window themselves, so the page's own tray_menu_show is answered without placing anything.
void leave_placing_to_the_test(RunningApp& app) {
    app.shell().set_command_handler([&app](CommandCall& call) {
        if (call.name != "tray_menu_show") return app.app->dispatcher().invoke(call);
        call.reply.resolve("null");
        return true;
    });
}

TEST(TrayMenu, WithoutATrayHostTheIconIsReportedMissing) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    const auto created = tray_create(app.shell(), app.state_handle());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "no StatusNotifier host on the session bus");
}

TEST(TrayMenu, EachItemRunsItsActionAgainstTheState) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    leave_placing_to_the_test(app);
    Shell& shell = app.shell();
    const auto state = app.state_handle();
    overlay_setup(state);
    const auto pick = [&](std::string_view id) {
        tray_menu_pick_apply(shell, state, id);
        pump_for(50ms);
    };
    // Start and stop run in turn behind the settings saves, away from the UI thread: their
    // pick is answered once the status they send has come.
    const auto pick_until = [&](std::string_view id, EventLog& log, std::string_view status) {
        tray_menu_pick_apply(shell, state, id);
        return pump_until([&] {
            for (const auto& text : log.texts())
                if (text.find(status) != std::string::npos) return true;
            return false;
        }, 30s);
    };

    // open, settings and updates bring the main window back.
    for (const char* id : {"open", "settings", "updates"}) {
        shell.hide("main");
        EventLog events(app.state());
        pick(id);
        EXPECT_TRUE(shell.is_visible("main")) << id;
        if (std::string_view(id) == "settings")
            EXPECT_THAT(events.texts(), ElementsAre(R"({"type":"open_settings"})"));
        else
            EXPECT_THAT(events.texts(), IsEmpty()) << id;
    }

    // updates with the update server down: one check, then its error toast.
    {
        auto service = std::make_shared<UpdateService>();
        service->updates = std::make_shared<Updates>();
        service->version = "0.1.3";
        service->settings = {
            .endpoint = fmt::format("http://127.0.0.1:{}/stable/latest.json",
                                    quillmar::test::closed_loopback_port()),
            .public_key = kTestUpdateKey};
        update_service_register(app.state(), service);
        EventLog events(app.state());
        pick("updates");
        ASSERT_TRUE(pump_until([&] { return !events.texts().empty(); }, 10s));
        EXPECT_THAT(events.texts(),
                    ElementsAre(R"({"type":"toast","level":"error","message":"Couldn't reach the update server. Try again later."})"));
        update_service_register(app.state(), nullptr);
    }

    // start with no provider that can translate (no server, no key): nothing starts; the
    // main window comes up with the reason.
    {
        shell.hide("main");
        EventLog refused(app.state());
        EXPECT_TRUE(pick_until("start", refused, "Choose a translation provider"));
        EXPECT_TRUE(pump_until([&] { return shell.is_visible("main"); }, 10s));
        EXPECT_THAT(refused.texts(),
                    ElementsAre(HasSubstr("\"level\":\"error\",\"message\":\"\u2063Choose a "
                                          "translation provider and add its API key in "
                                          "Settings \u2192 Translation to start translating\"")));
        EXPECT_FALSE(app.state().pipeline.lock()->has_value());
        // A provider that needs no key can translate.
        app.state().config.lock()->translation.incoming = "mock";
        translator_current(app.state())->set_routes(routes_from_config(app.state().config.copy()));
    }

    // start: a pipeline starts for the configured game; the main window stays hidden, the
    // running status goes out and the overlay comes up.
    shell.hide("main");
    EventLog started(app.state());
    EXPECT_TRUE(pick_until("start", started, R"("running":true)"));
    EXPECT_FALSE(shell.is_visible("main"));
    EXPECT_THAT(started.texts(),
                Contains(HasSubstr(R"({"type":"status","status":{"running":true,"game":"dota2")")));
    EXPECT_TRUE(app.state().pipeline.lock()->has_value());
    EXPECT_TRUE(pump_until([&] { return app.state().overlay_shown.load(); }, 10s));
    pipeline_stop(app.state());
    overlay_set_visible(app.state(), false);
    {
        // With a game's window open, start reads that game (as the main window's button
        // does), although the settings name Dota 2.
        const quillmar::test::TestWindow cs2({.title = "Counter-Strike 2", .x = 60, .y = 60});
        ASSERT_TRUE(pump_until([] { return win::find_any_game_window().has_value(); }, 10s));
        EventLog restarted(app.state());
        EXPECT_TRUE(pick_until("start", restarted, R"("running":true)"));
        EXPECT_THAT(
            restarted.texts(),
            Contains(HasSubstr(R"({"type":"status","status":{"running":true,"game":"cs2")")));
        EXPECT_EQ(app.state().config.read()->game, GameId::dota2);
        pipeline_stop(app.state());
        overlay_set_visible(app.state(), false);
    }

    // overlay:show toggles the overlay, overlay:edit its edit mode.
    pick("overlay:show");
    EXPECT_TRUE(app.state().overlay_shown.load());
    pick("overlay:edit");
    EXPECT_TRUE(app.state().overlay_editing.load());
    // Leaving edit mode stores the overlay's geometry, in turn with the settings saves.
    EventLog edited(app.state());
    EXPECT_TRUE(pick_until("overlay:edit", edited, "config_changed"));
    EXPECT_FALSE(app.state().overlay_editing.load());

    // stop: the running pipeline ends and the overlay goes.
    std::atomic<bool> ended{false};
    start_fake_pipeline(app.state(), ended);
    EventLog stopped(app.state());
    EXPECT_TRUE(pick_until("stop", stopped, R"("running":false)"));
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(app.state().pipeline.lock()->has_value());
    EXPECT_TRUE(pump_until([&] { return !app.state().overlay_shown.load(); }, 10s));
    EXPECT_THAT(stopped.texts(),
                ElementsAre(HasSubstr(R"("type":"status","status":{"running":false)")));

    // reply:<code> sets the reply language, saved in turn with the other saves, away from the
    // UI thread; an unknown code or auto makes it automatic.
    const std::pair<const char*, std::optional<Lang>> replies[] = {
        {"reply:de", Lang::de},       {"reply:xx", std::nullopt}, {"reply:zh-TW", Lang::zh_tw},
        {"reply:auto", std::nullopt}, {"reply:ko", Lang::ko},
    };
    for (const auto& [id, lang] : replies) {
        EventLog events(app.state());
        EXPECT_TRUE(pick_until(id, events, "config_changed")) << id;
        EXPECT_EQ(app.state().config.read()->translation.outgoing_target, lang) << id;
        EXPECT_THAT(events.texts(), ElementsAre(R"({"type":"config_changed"})")) << id;
    }
    EXPECT_EQ(nlohmann::json::parse(
                  file_text(app.data.path() / "config.json"))["translation"]["outgoing_target"],
              "ko");

    // Anything else does nothing; every pick hides the tray window.
    tray_icon_event(shell, TrayButton::right, 900, 900);
    tray_menu_place(shell, 240, 320);
    ASSERT_TRUE(pump_until([&] { return shell.is_visible("tray"); }, 5s));
    EventLog nothing(app.state());
    const auto before = app.state().config.copy();
    pick("reboot");
    EXPECT_FALSE(shell.is_visible("tray"));
    EXPECT_THAT(nothing.texts(), IsEmpty());
    EXPECT_EQ(app.state().config.copy(), before);

    // Without a state only the window is hidden.
    tray_menu_place(shell, 240, 320);
    ASSERT_TRUE(shell.is_visible("tray"));
    tray_menu_pick_apply(shell, nullptr, "overlay:show");
    EXPECT_FALSE(shell.is_visible("tray"));
    EXPECT_FALSE(app.state().overlay_shown.load());
}

// A first start: no language chosen, the terms not yet accepted. Every native text speaks
// the desktop's language (English here), not the default language translated into
// (Chinese), and Start reads nothing before the consent, saying so where the player looks.
TEST(TrayMenu, BeforeOnboardingItSpeaksTheDesktopsLanguageAndStartWaitsForConsent) {
    RunningApp app(R"({"version":6})");
    ASSERT_TRUE(app.app);
    leave_placing_to_the_test(app);
    app.state().system_lang = Lang::en;
    ASSERT_EQ(app.state().config.read()->user_lang, Lang::zh);
    Shell& shell = app.shell();
    const auto state = app.state_handle();
    overlay_setup(state);

    const auto items = tray_menu_items(tray_menu_snapshot(shell, app.state()));
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[0].label, "Open Quillmar AI");
    EXPECT_EQ(items[2].label, "Start translating");
    // English texts everywhere; the reply languages carry their own names, as on the pages.
    std::vector<std::string> labels;
    for (const auto& item : items) {
        labels.push_back(item.label);
        for (const auto& child : item.children)
            if (const auto lang = lang_from_locale(child.id.substr(child.id.find(':') + 1)))
                EXPECT_EQ(child.label, lang_own_name(*lang));
            else
                labels.push_back(child.label);
    }
    for (const auto& label : labels)
        EXPECT_TRUE(std::ranges::all_of(label, [](char c) { return c >= 0; })) << label;

    shell.hide("main");
    EventLog refused(app.state());
    tray_menu_pick_apply(shell, state, "start");
    pump_for(50ms);
    EXPECT_FALSE(app.state().pipeline.lock()->has_value());
    EXPECT_FALSE(app.state().overlay_shown.load());
    EXPECT_TRUE(shell.is_visible("main"));
    EXPECT_THAT(refused.texts(),
                ElementsAre(R"({"type":"toast","level":"error","message":"Accept the Terms of )"
                            R"(Service and the Privacy Policy in the main window first"})"));

    // The overlay's own toast and notice speak it too.
    EventLog shown(app.state());
    tray_menu_pick_apply(shell, state, "overlay:show");
    pump_for(50ms);
    EXPECT_THAT(shown.texts(),
                ElementsAre(R"({"type":"toast","level":"info","message":"Translation box shown"})",
                            HasSubstr(R"("text":"Ctrl+Alt+E move / resize · Ctrl+Alt+O hide / show")")));
    overlay_set_visible(app.state(), false);
}

TEST(TrayMenu, TheTrayWindowOpensAtTheClickPoint) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    leave_placing_to_the_test(app);
    Shell& shell = app.shell();
    // Bottom right of the 1920 x 1080 screen: left of and above the pointer.
    tray_icon_event(shell, TrayButton::right, 1900, 1060);
    tray_menu_place(shell, 240, 320);
    const std::uint64_t xid = shell.native_handle("tray");
    ASSERT_TRUE(pump_until(
        [&] {
            const auto g = x_window_geometry(shell.native_handle("tray"));
            return g.x == 1660 && g.y == 740 && g.width == 240 && g.height == 320;
        },
        5s));
    EXPECT_TRUE(x_viewable(xid));

    // Shown again while open: moved and resized in place.
    tray_icon_event(shell, TrayButton::right, 5, 5);
    tray_menu_place(shell, 200, 150);
    EXPECT_TRUE(pump_until(
        [&] {
            const auto g = x_window_geometry(xid);
            return g.x == 5 && g.y == 5 && g.width == 200 && g.height == 150;
        },
        5s));
    EXPECT_EQ(shell.native_handle("tray"), xid);

    tray_menu_close(shell);
    EXPECT_FALSE(shell.is_visible("tray"));
    // A left click brings up the main window.
    shell.hide("main");
    tray_icon_event(shell, TrayButton::left, 0, 0);
    EXPECT_TRUE(shell.is_visible("main"));
}

// Quit ends the loop at once, with zero; the pipeline stops as the application ends.
TEST(TrayMenu, QuitEndsWithZeroAndThePipelineStopsWithTheApplication) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    std::atomic<bool> ended{false};
    start_fake_pipeline(app.state(), ended);
    const auto state = app.state_handle();
    Shell& shell = app.shell();
    std::function<void()> quit = [&] { tray_menu_pick_apply(shell, state, "quit"); };
    g_idle_add(
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        &quit);
    EXPECT_EQ(shell.run(), 0);
    app.app.reset();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(state->pipeline.lock()->has_value());
}

// ---- the icon as a tray host sees it ----

// The share of a picture's pixels that are not see-through.
double opaque_share(GdkPixbuf* pixels) {
    if (!gdk_pixbuf_get_has_alpha(pixels)) return 1.0;
    const int width = gdk_pixbuf_get_width(pixels), height = gdk_pixbuf_get_height(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    int opaque = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) opaque += data[y * stride + x * 4 + 3] > 200;
    return static_cast<double>(opaque) / (width * height);
}

TEST(TrayIcon, ATrayHostShowsItsMenuAndClicksRunTheItems) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    leave_placing_to_the_test(app);
    FakeTrayHost host;
    const auto state = app.state_handle();
    overlay_setup(state);
    ASSERT_TRUE(tray_create(app.shell(), state));
    // The item registers once the library's own bus connection is up: slow on a loaded machine.
    ASSERT_TRUE(host.wait_for_item(90s));

    // The item carries the logo: a picture the host finds under the icon's name in the
    // folder the item names.
    const auto icon_name = host.item_text("IconName");
    const auto icon_folder = host.item_text("IconThemePath");
    ASSERT_TRUE(icon_name && icon_folder);
    const auto icon_file = std::filesystem::path(*icon_folder) / (*icon_name + ".png");
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr);
    ASSERT_NE(icon, nullptr) << icon_file;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 64);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 64);
    EXPECT_GT(opaque_share(icon), 0.4) << "an icon the tray shows as an empty slot";
    g_object_unref(icon);

    const auto layout = [&] { return host.menu(); };
    const auto click = [&](std::string_view label) {
        ASSERT_TRUE(host.click(label)) << label;
        pump_for(100ms);
    };
    const auto find_label = [](const TrayMenuEntry& menu, std::string_view label) {
        return tray_menu_find(menu, label);
    };

    // The items of the state, labelled in English.
    const TrayMenuEntry root = layout();
    std::vector<std::string> labels;
    for (const auto& entry : root.children)
        labels.push_back(entry.type == "separator" ? "-" : entry.label);
    EXPECT_THAT(labels,
                ElementsAre("Open Quillmar AI", "-", "Start translating", "Show translation box",
                            "Move / resize translation box", "Reply language", "-", "Settings",
                            "Check for updates", "-", "Quit"));
    const TrayMenuEntry* automatic = find_label(root, "Automatic");
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(automatic->toggle_state, 1);

    // A click on the language already chosen keeps it chosen, in the state and in the menu.
    click("Automatic");
    EXPECT_EQ(app.state().config.read()->translation.outgoing_target, std::nullopt);
    pump_for(500ms);
    EXPECT_EQ(find_label(layout(), "Automatic")->toggle_state, 1);

    // A click runs the item; the menu follows the state.
    click("Show translation box");
    EXPECT_TRUE(app.state().overlay_shown.load());
    EXPECT_TRUE(
        pump_until([&] { return find_label(layout(), "Hide translation box") != nullptr; }, 5s));
    click(lang_own_name(Lang::es));
    EXPECT_TRUE(pump_until(
        [&] { return app.state().config.read()->translation.outgoing_target == Lang::es; }, 10s));
    EXPECT_TRUE(pump_until(
        [&] {
            const TrayMenuEntry now = layout();
            const TrayMenuEntry* spanish = find_label(now, lang_own_name(Lang::es));
            return spanish && spanish->toggle_state == 1 &&
                   find_label(now, "Automatic")->toggle_state == 0;
        },
        5s));
    // A change from elsewhere shows too.
    state_change_config(app.state(), [](AppConfig& config) { config.ui_lang = Lang::de; });
    EXPECT_TRUE(pump_until(
        [&] { return find_label(layout(), i18n_lookup(Lang::de, "tray.quit")) != nullptr; }, 5s));

    // The tray window, once open, goes when it loses the focus.
    tray_icon_event(app.shell(), TrayButton::right, 800, 800);
    tray_menu_place(app.shell(), 240, 320);
    ASSERT_TRUE(pump_until([&] { return app.shell().is_visible("tray"); }, 5s));
    ASSERT_TRUE(pump_until(
        [&] {
            GdkWindow* focused = nullptr;
            for (GList *all = gtk_window_list_toplevels(), *it = all; it; it = it->next)
                if (gtk_window_has_toplevel_focus(GTK_WINDOW(it->data)))
                    focused = gtk_widget_get_window(GTK_WIDGET(it->data));
            return focused && GDK_WINDOW_XID(focused) == app.shell().native_handle("tray");
        },
        5s));
    app.shell().focus("main");
    EXPECT_TRUE(pump_until([&] { return !app.shell().is_visible("tray"); }, 5s));
}

}  // namespace
}  // namespace quillmar::desktop
