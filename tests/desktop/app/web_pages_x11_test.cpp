// The real front end in the application's own web views (WebKitGTK) under a private X server,
// session bus and keyring, with the real dispatcher: the four pages load without a script
// error (the composer and the tray page when first needed), a line and its delta sent on the
// event bus show in the feed and on the overlay, the tray page opened by a right click on the
// icon sizes itself and runs a picked item; without a translation server the player chooses
// and keys a provider on the Translation page and the demo lines are translated by it; and
// screenshots of the pages land in build/test-artifacts/.
//
// The test serves its own js/build.js (the file of build-time constants every page loads
// first): besides the constants it reports uncaught errors and rejected promises to the test,
// answers "test:probe" with what the page shows and does what "test:act" asks, as a player's
// click or entry would: a click on an element, or a value put into a field followed by the
// event the field sends.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fake_providers.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/desktop/app/shell_app.hpp"
#include "quillmar/desktop/controls/tray.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/pipeline/demo.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"
#include "scoped_env.hpp"
#include "window_x11_support.hpp"
#include "compositor_x11.hpp"

#include <X11/Xutil.h>  // after the headers above, whose names its macros would break

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;

// The keyring holds the provider key a page stores.
const auto* const kServers = ::testing::AddGlobalTestEnvironment(
    new quillmar::test::ServersEnvironment(quillmar::test::Servers::x_bus_and_keyring));

constexpr std::string_view kTestBuildScript = R"js(
window.QUILLMAR_BUILD = Object.freeze({ developer: false });
(() => {
  const report = (kind, detail) =>
    quillmar.invoke("test_script_error", { kind, detail: String(detail), page: location.pathname }).catch(() => {});
  window.addEventListener("error", (e) => report("error", `${e.message} at ${e.filename}:${e.lineno}`));
  window.addEventListener("unhandledrejection", (e) => report("rejection", e.reason?.stack ?? e.reason));
  quillmar.listen("test:act", (act) => {
    const node = document.querySelector(act.selector);
    if (!node) return report("error", `test:act: no ${act.selector}`);
    if (act.value === undefined) return node.click();
    node.value = act.value;
    node.dispatchEvent(new Event(act.event ?? "change", { bubbles: true }));
  });
  quillmar.listen("test:probe", (query) => {
    const node = query?.rect ? document.querySelector(query.rect) : null;
    const r = node?.getBoundingClientRect();
    quillmar.invoke("test_report", {
      text: document.body.innerText,
      lang: document.documentElement.lang,
      rect: r ? { x: r.x, y: r.y, w: r.width, h: r.height } : null,
    });
  });
})();
)js";

// A settings file of a player who has chosen English and given consent, with `extra`
// settings ("key":value,...) before the consent.
std::string consented_config(std::string_view extra = "") {
    return fmt::format(R"({{"version":6,"ui_lang":"en","user_lang":"en",{}{})"
                       R"("consent":{{"version":3,"accepted_at":"2026-12-01T10:00:00.000Z"}}}})",
                       extra, extra.empty() ? "" : ",");
}

struct Call {
    std::string window;
    std::string name;
    Json args;
};

class PagesInWebKit {
  public:
    explicit PagesInWebKit(const std::string& config = consented_config()) {
        std::ofstream(data.path() / "config.json") << config;
        context = app_context_build([](std::string_view path) -> std::optional<std::string_view> {
            if (path == "js/build.js") return kTestBuildScript;
            return embedded_front_end()(path);
        });
        auto started = ShellApp::start(context, data.path());
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        app = std::move(*started);
        app->shell().set_command_handler([this](CommandCall& call) {
            if (call.name == "test_script_error") {
                errors.push_back(call.args.dump());
                call.reply.resolve("null");
                return true;
            }
            if (call.name == "test_report") {
                reports[call.window] = call.args;
                call.reply.resolve("null");
                return true;
            }
            calls.push_back({call.window, call.name, call.args});
            return app->dispatcher().invoke(call);
        });
    }
    ~PagesInWebKit() {
        app.reset();
        pump_for(50ms);
    }

    bool called(std::string_view window, std::string_view name) const {
        return std::ranges::any_of(
            calls, [&](const Call& c) { return c.window == window && c.name == name; });
    }
    // Asks a page what it shows, optionally with the place of one element.
    Json probe(std::string_view window, const Json& query = Json::object()) {
        reports.erase(std::string(window));
        app->shell().emit(window, "test:probe", query.dump());
        pump_until([&] { return reports.contains(std::string(window)); }, 60s);
        return reports.contains(std::string(window)) ? reports[std::string(window)] : Json();
    }
    // Does what a player would on the page (see the build script).
    void act(std::string_view window, const Json& what) {
        app->shell().emit(window, "test:act", what.dump());
    }
    bool page_shows(std::string_view window, std::string_view text,
                    std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const Json seen = probe(window);
            if (seen.is_object() && seen["text"].get<std::string>().find(text) != std::string::npos)
                return true;
            pump_for(100ms);
        }
        return false;
    }

    quillmar::test::TempDir data{"quillmar-webkit-pages"};
    AppContext context;
    std::unique_ptr<ShellApp> app;
    std::vector<Call> calls;
    std::map<std::string, Json> reports;
    std::vector<std::string> errors;
};

// Saves what a window shows once it has settled.
void screenshot(Shell& shell, std::string_view label, const std::string& name) {
    const std::uint64_t xid = shell.native_handle(label);
    ASSERT_NE(xid, 0u) << label;
    GdkPixbuf* pixels = x_window_settled_pixels(xid, 0x121b2d, 0.0, 5s);
    ASSERT_NE(pixels, nullptr) << label;
    const auto artifacts = std::filesystem::path(QUILLMAR_SOURCE_DIR) / "build" / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    const auto file = artifacts / (name + ".png");
    EXPECT_TRUE(gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr));
    std::cout << "screenshot: " << file.string() << std::endl;
    g_object_unref(pixels);
}

// The width and height of a window as the X server has it.
std::pair<int, int> window_size(Shell& shell, std::string_view label) {
    const WindowGeometry g = x_window_geometry(shell.native_handle(label));
    return {g.width, g.height};
}

// Pixels beside a line's box (from its right edge to the window's) that differ from the
// window's empty top-right corner, among those the window shows (within its shape: without
// a compositing manager it is cut to its lines).
int leftover_pixels(GdkPixbuf* pixels, const Json& rect, const std::vector<Box>& shown) {
    const int width = gdk_pixbuf_get_width(pixels), height = gdk_pixbuf_get_height(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    const auto at = [&](int x, int y) { return data + y * stride + x * channels; };
    const guchar* empty = at(width - 2, 2);
    const int x0 =
        static_cast<int>(std::ceil(rect["x"].get<double>() + rect["w"].get<double>())) + 2;
    const int y0 = std::max(0, static_cast<int>(rect["y"].get<double>()));
    const int y1 =
        std::min(height, static_cast<int>(rect["y"].get<double>() + rect["h"].get<double>()));
    int differ = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < width - 2; ++x)
            if (!std::equal(empty, empty + 3, at(x, y)) &&
                std::ranges::any_of(shown, [&](const Box& b) { return b.near(x, y); }))
                ++differ;
    return differ;
}

FeedItem sample_line() {
    return {.id = 1,
            .source = "ocr",
            .game = GameId::dota2,
            .channel = ChatChannel::all,
            .speaker = "Vovan",
            .color = Rgb{255, 120, 40},
            .text = "мид не ходи, там трое",
            .lang = Lang::ru,
            .overlay = true,
            .ts = 1765944000000};
}

TEST(WebPagesInWebKit, LoadShowEventsAndRunTheTrayMenu) {
    PagesInWebKit pages;
    ASSERT_TRUE(pages.app);
    Shell& shell = pages.app->shell();

    // The main page, the overlay and the composer start: main reads the settings and the
    // feed, the others the settings. The tray page loads when it is first needed.
    ASSERT_TRUE(pump_until(
        [&] {
            return pages.called("main", "get_feed") && pages.called("overlay", "get_config") &&
                   pages.called("composer", "get_config");
        },
        // Pages in one sanitized web process: slow on a loaded machine.
        120s));
    ASSERT_TRUE(pages.page_shows("main", "Start translating"));
    EXPECT_FALSE(pages.called("tray", "get_config"));
    screenshot(shell, "main", "webkit-main-home");

    // A line and its delta on the event bus reach the feed and the overlay.
    shell.show("overlay");
    AppState& state = pages.app->state();
    emit_event(state, event::Line{sample_line()});
    emit_event(state, event::Delta{1, "Don't go mid, there are three"});
    EXPECT_TRUE(pages.page_shows("main", "Don't go mid, there are three"));
    EXPECT_TRUE(pages.page_shows("main", "мид не ходи, там трое"));
    EXPECT_TRUE(pages.page_shows("overlay", "Don't go mid, there are three"));
    EXPECT_EQ(window_size(shell, "overlay"), std::make_pair(560, 300));
    emit_event(state, event::Translated{1,
                                        "Don't go mid, there are three of them",
                                        "gpt-6-luna-fast",
                                        180,
                                        640,
                                        {},
                                        {},
                                        {},
                                        false});
    EXPECT_TRUE(pages.page_shows("overlay", "there are three of them"));
    screenshot(shell, "main", "webkit-main-feed");
    screenshot(shell, "overlay", "webkit-overlay-lines");

    // The overlay is see-through: when its line gets shorter, nothing of the longer text may
    // stay beside it.
    emit_event(state,
               event::Translated{1, "Mid: 3", "gpt-6-luna-fast", 180, 640, {}, {}, {}, false});
    EXPECT_TRUE(pump_until(
        [&] {
            const Json seen = pages.probe("overlay");
            return seen.is_object() &&
                   seen["text"].get<std::string>().find("three of them") == std::string::npos;
        },
        60s));
    const Json line = pages.probe("overlay", {{"rect", ".ov-line"}});
    ASSERT_TRUE(line["rect"].is_object()) << line.dump();
    GdkPixbuf* after = x_window_settled_pixels(shell.native_handle("overlay"), 0, 0.0, 10s);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(leftover_pixels(after, line["rect"],
                              shape_of(shell.native_handle("overlay"), ShapeBounding)),
              0)
        << "the longer text stayed on the overlay";
    g_object_unref(after);

    // The composer page, shown as the hotkey would.
    shell.show("composer");
    EXPECT_TRUE(pages.page_shows("composer", "Reply"));
    // A window of fixed size keeps its designed size whatever height its page's content has.
    EXPECT_EQ(window_size(shell, "composer"), std::make_pair(720, 210));
    screenshot(shell, "composer", "webkit-composer");
    shell.hide("composer");

    // A right click on the tray icon opens the tray page, which sizes itself through
    // tray_menu_show at the click point: the opening event waits for the page, loaded on it.
    tray_icon_event(shell, TrayButton::right, 1700, 1000);
    ASSERT_TRUE(pump_until(
        [&] { return pages.called("tray", "tray_menu_show") && shell.is_visible("tray"); }, 15s));
    const Json size = std::ranges::find_if(pages.calls, [](const Call& c) {
                          return c.name == "tray_menu_show";
                      })->args;
    const Json menu = pages.probe("tray", {{"rect", "#menu"}});
    ASSERT_TRUE(menu["rect"].is_object()) << menu.dump();
    EXPECT_EQ(size["width"], std::ceil(menu["rect"]["w"].get<double>()));
    EXPECT_EQ(size["height"], std::ceil(menu["rect"]["h"].get<double>()));
    const std::uint64_t tray = shell.native_handle("tray");
    ASSERT_TRUE(
        pump_until([&] { return x_window_geometry(tray).width == size["width"].get<int>(); }, 5s));
    const WindowGeometry g = x_window_geometry(tray);
    EXPECT_EQ(g.height, size["height"].get<int>());
    // Opened to the left of the click and above it, inside the screen.
    EXPECT_EQ(g.x, 1700 - g.width);
    EXPECT_EQ(g.y, 1000 - g.height);
    EXPECT_TRUE(pages.page_shows("tray", "Start translating"));
    screenshot(shell, "tray", "webkit-tray");

    // A picked item runs: Settings brings the main window up on its settings pages.
    const Json item = pages.probe("tray", {{"rect", R"([data-id="settings"])"}});
    ASSERT_TRUE(item["rect"].is_object()) << item.dump();
    const int cx = g.x + static_cast<int>(item["rect"]["x"].get<double>() +
                                          item["rect"]["w"].get<double>() / 2);
    const int cy = g.y + static_cast<int>(item["rect"]["y"].get<double>() +
                                          item["rect"]["h"].get<double>() / 2);
    ASSERT_TRUE(x_click_in(tray, cx, cy));
    ASSERT_TRUE(pump_until([&] { return pages.called("tray", "tray_menu_pick"); }, 60s));
    EXPECT_EQ(
        std::ranges::find_if(pages.calls, [](const Call& c) { return c.name == "tray_menu_pick"; })
            ->args,
        (Json{{"id", "settings"}}));
    EXPECT_TRUE(pump_until([&] { return !shell.is_visible("tray"); }, 5s));
    EXPECT_TRUE(pages.page_shows("main", "App language"));
    screenshot(shell, "main", "webkit-main-settings");

    pump_for(300ms);
    EXPECT_THAT(pages.errors, ::testing::IsEmpty()) << "uncaught script errors in the pages";
}

// ---- the overlay under a compositing window manager ----

// Pixels of a see-through window that hold anything (alpha above zero), as another X client
// reads them: what a compositing manager shows is the window's own pixels. -1 when the
// window cannot be read or has no alpha.
int drawn_pixels(std::uint64_t xid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return -1;
    int drawn = -1;
    XRaiseWindow(display, xid);
    XSync(display, False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, xid, &attributes) && attributes.depth == 32) {
        if (XImage* image = XGetImage(display, xid, 0, 0, attributes.width, attributes.height,
                                      AllPlanes, ZPixmap)) {
            drawn = 0;
            for (int y = 0; y < attributes.height; ++y)
                for (int x = 0; x < attributes.width; ++x)
                    drawn += (XGetPixel(image, x, y) >> 24) != 0;
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return drawn;
}

// The overlay's drawn pixels once `done` holds for them (or as last read when it never does),
// read every 200 ms. Read on every turn of the loop, the slow read would keep the loop's
// 10 ms tick always due, and GTK's redraw, of lower priority than the tick, would never run:
// the window would keep its last picture for as long as the test looked at it.
int drawn_pixels_once(Shell& shell, const std::function<bool(int)>& done,
                      std::chrono::milliseconds timeout) {
    int drawn = -1;
    auto next = std::chrono::steady_clock::now();
    pump_until(
        [&] {
            if (std::chrono::steady_clock::now() < next) return false;
            next = std::chrono::steady_clock::now() + 200ms;
            drawn = drawn_pixels(shell.native_handle("overlay"));
            return done(drawn);
        },
        timeout);
    return drawn;
}

// What the overlay's X window holds once nothing is shown on it: its pixels drawn, waited
// for (some seconds) to become none.
int pixels_left(Shell& shell) {
    return drawn_pixels_once(shell, [](int drawn) { return drawn == 0; }, 10s);
}

class OverlayUnderACompositor : public ::testing::TestWithParam<std::string> {};

// The overlay is a see-through window: whatever its page stops showing (lines that fade,
// the notice naming its keys, the frame of edit mode) must go from the window's own pixels
// too, which a compositing manager shows as they are. No compositor: the X server's own.
// The line fades after 3 s, time enough to see it drawn first on a loaded machine.
TEST_P(OverlayUnderACompositor, HoldsNothingButTheLinesItShows) {
    const Compositor compositor(GetParam());
    ASSERT_TRUE(compositor.ready()) << compositor.output();
    PagesInWebKit pages(consented_config(R"("overlay":{"fade_secs":3})"));
    ASSERT_TRUE(pages.app);
    Shell& shell = pages.app->shell();
    AppState& state = pages.app->state();
    ASSERT_TRUE(pump_until([&] { return pages.called("overlay", "get_config"); }, 120s));
    overlay_setup(pages.app->state_handle());
    overlay_set_visible(state, true);

    // A line shows, then fades out.
    emit_event(state, event::Line{sample_line()});
    emit_event(state, event::Translated{1, "Don't go mid", "mock", 10, 20, {}, {}, {}, false});
    ASSERT_TRUE(pages.page_shows("overlay", "Don't go mid"));
    EXPECT_GT(drawn_pixels_once(shell, [](int drawn) { return drawn > 1000; }, 10s), 1000)
        << "the line is not on the window";
    ASSERT_TRUE(pump_until(
        [&] { return pages.probe("overlay")["text"].get<std::string>().find("mid") == std::string::npos; },
        20s));
    EXPECT_EQ(pixels_left(shell), 0) << "the faded line stayed on the overlay";

    // The notice goes when its time is up.
    emit_event(state, event::Notice{.text = "Ctrl+Alt+E move / resize", .ms = 1000});
    ASSERT_TRUE(pages.page_shows("overlay", "move / resize"));
    ASSERT_TRUE(pump_until(
        [&] { return pages.probe("overlay")["text"].get<std::string>().find("move") == std::string::npos; },
        20s));
    EXPECT_EQ(pixels_left(shell), 0) << "the notice stayed on the overlay";

    // Edit mode draws a frame and a bar; Done takes both away.
    overlay_set_editing(state, true);
    ASSERT_TRUE(pages.page_shows("overlay", "Done"));
    overlay_set_editing(state, false);
    ASSERT_TRUE(pump_until(
        [&] { return pages.probe("overlay")["text"].get<std::string>().find("Done") == std::string::npos; },
        20s));
    EXPECT_EQ(pixels_left(shell), 0) << "the edit frame stayed on the overlay";
    overlay_set_visible(state, false);
    EXPECT_THAT(pages.errors, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Compositors, OverlayUnderACompositor,
                         ::testing::Values("", "xcompmgr", "picom"),
                         [](const auto& info) { return info.param.empty() ? std::string("none") : info.param; });

}  // namespace
}  // namespace quillmar::desktop

namespace quillmar::desktop {
namespace {

// What the fake provider makes of a prompt: the number of the demo line it translates, the
// latest one it holds (the lines before it come along as context).
std::string fake_translation(const std::string& body) {
    const auto lines = demo_lines(GameId::dota2);
    for (std::size_t i = lines.size(); i-- > 0;)
        if (body.find(lines[i].text) != std::string::npos)
            return "translated line " + std::to_string(i);
    return "translated something else";
}

// A build that names no translation server, as a release build: the Account page says so,
// Start refuses while no provider can translate, and a provider chosen and keyed on the
// Translation page translates the demo lines through its own service (a fake
// OpenAI-compatible one on 127.0.0.1, reached through the slot's base-URL override).
TEST(WebPagesInWebKit, WithoutAServerAProviderChosenAndKeyedOnTheTranslationPageTranslates) {
    test::FakeHttpServer service;
    service.set_handler([](const test::FakeRequest& request) {
        // The warm-up's HEAD request: an answer without a body, as HTTP has it.
        if (request.method == "HEAD") return test::FakeResponse::text(200, "");
        if (request.method != "POST" || !request.target.ends_with("/chat/completions"))
            return test::FakeResponse::json(404, R"({"error":{"message":"not found"}})");
        if (request.header("authorization") != "Bearer sk-test")
            return test::FakeResponse::json(401, R"({"error":{"message":"invalid key"}})");
        return test::openai_stream({fake_translation(request.body)}, "stop",
                                   {.prompt = 40, .completion = 4});
    });
    quillmar::test::ScopedEnv no_gateway("QUILLMAR_GATEWAY_URL", std::nullopt);
    quillmar::test::ScopedEnv no_override("QUILLMAR_PROVIDER", std::nullopt);
    quillmar::test::ScopedEnv no_env_key("DEEPSEEK_API_KEY", std::nullopt);
    quillmar::test::ScopedEnv base_url("deepseek_base_url", service.url());
    (void)win::credential_delete("deepseek");

    PagesInWebKit pages;
    ASSERT_TRUE(pages.app);
    Shell& shell = pages.app->shell();
    AppState& state = pages.app->state();
    ASSERT_TRUE(pump_until([&] { return pages.called("main", "account_status"); }, 120s));
    EXPECT_TRUE(pages.page_shows("main", "Choose a provider and add its API key"));

    // Start can only fail: it refuses and says where translation is set up.
    pages.act("main", {{"selector", "#start-btn"}});
    EXPECT_TRUE(pages.page_shows("main", "in Settings \u2192 Translation to start translating"));
    EXPECT_FALSE(pipeline_status_snapshot(state).running);

    // The Account page: no server here, and the way to the Translation page.
    pages.act("main", {{"selector", "#tb-settings"}});
    pages.act("main", {{"selector", R"(#settings-tabs [data-page="account"])"}});
    EXPECT_TRUE(pages.page_shows("main", "No translation server in this build"));
    EXPECT_FALSE(pages.called("main", "account_methods"));
    screenshot(shell, "main", "webkit-main-account-no-server");
    pages.act("main", {{"selector", "#acc-open-translation"}});
    ASSERT_TRUE(pages.page_shows("main", "API keys"));

    // A provider chosen, and its key pasted and saved.
    ASSERT_TRUE(pump_until([&] { return pages.called("main", "key_list"); }, 30s));
    pages.act("main", {{"selector", "#t-incoming"}, {"value", "deepseek-flash"}});
    ASSERT_TRUE(pump_until(
        [&] { return state.config.read()->translation.incoming == "deepseek-flash"; }, 30s));
    const std::string key_row = R"(.key-row[data-slot="deepseek"])";
    pages.act("main",
              {{"selector", key_row + " input"}, {"value", " sk-test "}, {"event", "input"}});
    pages.act("main", {{"selector", key_row + " .key-actions button"}});
    ASSERT_TRUE(pump_until(
        [&] {
            const auto provider = translator_current(state)->provider("deepseek-flash");
            return provider && provider->key == "sk-test";
        },
        60s));
    EXPECT_EQ(win::credential_get("deepseek"), "sk-test");
    EXPECT_TRUE(pages.page_shows("main", "Ready: chat is translated by DeepSeek V4.1 Flash."));
    screenshot(shell, "main", "webkit-main-translation");

    // Now Start starts, and the demo lines come back translated by that provider.
    pages.act("main", {{"selector", "#tb-home"}});
    pages.act("main", {{"selector", "#start-btn"}});
    EXPECT_TRUE(pump_until([&] { return pipeline_status_snapshot(state).running; }, 30s));
    pipeline_stop(state);
    demo_feed_start(state);
    const auto lines = demo_lines(GameId::dota2);
    const auto translated = [&] {
        std::size_t n = 0;
        for (const FeedItem& item : feed_list(state))
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (item.text == lines[i].text && item.route == "deepseek-flash" &&
                    item.translation == "translated line " + std::to_string(i))
                    ++n;
        return n;
    };
    EXPECT_TRUE(pump_until([&] { return translated() == lines.size(); }, 60s))
        << json::to_json(feed_list(state));
    for (const char* line : {"translated line 0", "translated line 3"})
        EXPECT_TRUE(pages.page_shows("main", line)) << line;
    for (const auto& request : service.requests())
        if (request.method == "POST") EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
    screenshot(shell, "main", "webkit-main-feed-direct");

    pump_for(300ms);
    EXPECT_THAT(pages.errors, ::testing::IsEmpty()) << "uncaught script errors in the pages";
    (void)win::credential_delete("deepseek");
}

}  // namespace
}  // namespace quillmar::desktop
