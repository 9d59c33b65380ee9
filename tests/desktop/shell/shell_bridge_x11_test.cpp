// A test page in real web views under Xvfb drives the bridge: command results and refusal
// texts, native events from the state's bus (also those sent before the pages loaded), what
// the page's security policy lets through, and that a page can neither leave the
// application's pages nor reach the net.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/desktop/app/shell_app.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/embedded/shell_test_pages.hpp"
#include "quillmar/embedded/web.hpp"
#include "shell_x11_support.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;

// The test pages first, then the application's front end (for js/bridge.js).
AppContext test_context() {
    AppContext context = app_context_build([](std::string_view path) {
        if (auto file = embedded::shell_test_pages().find(path)) return file;
        return embedded::web().find(path);
    });
    context.windows[0].page = "bridge_test.html";  // main, away from where other tests put theirs
    context.windows[0].placement = WindowPlacement::at;
    context.windows[0].position = {1300, 100};
    context.windows[3].page = "bridge_test.html";  // tray
    context.windows[3].page_on_demand = false;     // reports at start beside main
    return context;
}

struct PageEvent {
    std::string window;
    std::string name;
    Json payload;
};

TEST(ShellBridge, PagesReachOnlyTheApplication) {
    if (!have_display()) GTEST_SKIP() << "no X display";
    quillmar::test::TempDir data("quillmar-bridge");
    CountingServer server;
    const AppContext context = test_context();
    std::vector<std::string> opened;
    auto started = ShellApp::start(context, data.path(),
                                   {.open_external = [&](const std::string& url) { opened.push_back(url); }});
    ASSERT_TRUE(started) << started.error();
    ShellApp& app = **started;

    // The calls the main page makes, and what each must answer.
    const Json plan = {
        {"remote", server.url()},
        {"calls",
         {{{"cmd", "get_config"}, {"args", Json::object()}},
          {{"cmd", "get_Config"}, {"args", Json::object()}},
          {{"cmd", "get_config "}, {"args", Json::object()}},
          {{"cmd", "show_overlay"}, {"args", Json::object()}},
          {{"cmd", "show_overlay"}, {"args", {{"visible", "yes"}}}},
          {{"cmd", "start_pipeline"}, {"args", {{"game", "dota3"}}}},
          {{"cmd", "account_me"}, {"args", Json::object()}},
          {{"cmd", "get_feed"}, {"args", {{"unused", 1}}}},
          {{"cmd", "stream_url"}, {"args", Json::object()}}}},
    };
    const Json expected = {
        {{"ok", Json::parse(app_config_to_json(app_config_default()))}},
        {{"err", "Command get_Config not found"}},
        {{"err", "Command get_config  not found"}},
        {{"err", "invalid args `visible` for command `show_overlay`: command show_overlay missing "
                 "required key visible"}},
        {{"err", "invalid args `visible` for command `show_overlay`: invalid type: string \"yes\", "
                 "expected a boolean"}},
        {{"err", "invalid args `game` for command `start_pipeline`: unknown variant `dota3`, "
                 "expected one of `dota2`, `cs2`, `lol`"}},
        // A task command's refusal meant for the player: marked, in the player's language.
        {{"err_marked", true}},
        {{"ok", Json::array()}},
        {{"ok", "http://127.0.0.1:17890/overlay"}},
    };

    std::map<std::string, Json> reports;
    std::vector<PageEvent> events;
    std::optional<Json> still_here;
    app.shell().set_command_handler([&](CommandCall& call) {
        if (call.name == "test_plan") {
            call.reply.resolve(call.window == "main" ? plan.dump() : R"({"calls":[]})");
        } else if (call.name == "test_report") {
            reports[call.window] = call.args;
            call.reply.resolve("null");
        } else if (call.name == "test_event") {
            events.push_back({call.window, call.args["name"], call.args["payload"]});
            call.reply.resolve("null");
        } else if (call.name == "test_still_here") {
            still_here = call.args;
            call.reply.resolve("null");
        } else {
            return app.dispatcher().invoke(call);
        }
        return true;
    });

    ASSERT_TRUE(pump_until([&] { return reports.contains("main") && reports.contains("tray"); }, 60s));
    const Json& report = reports["main"];
    ASSERT_EQ(report["results"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& got = report["results"][i];
        if (expected[i].contains("err_marked")) {
            EXPECT_TRUE(got.contains("err") && got["err"].is_string() &&
                        got["err"].get<std::string>().starts_with("\u2063"))
                << "call " << i << ": " << got;
            continue;
        }
        EXPECT_EQ(got, expected[i]) << "call " << i << ": " << plan["calls"][i];
    }

    const Json& security = report["security"];
    EXPECT_EQ(security["remote_script"], "blocked");
    EXPECT_EQ(security["remote_image"], "blocked");
    EXPECT_EQ(security["remote_fetch"], "blocked");
    EXPECT_EQ(security["data_image"], "loaded");
    EXPECT_EQ(security["inline_script"], "blocked");
    EXPECT_EQ(security["eval"], "blocked");
    EXPECT_EQ(security["forbidden_window_op"], R"(window operation "set_size" is not allowed)");
    EXPECT_THAT(security["violations"].get<std::vector<std::string>>(),
                ::testing::IsSupersetOf({"script-src-elem", "img-src", "connect-src"}));

    // An event on the state's bus reaches every page that listens, unchanged; the tray page
    // alone gets "tray-open"; a listener that stopped gets nothing.
    const std::string message = "a \"quoted\" line \xe2\x80\xa8 with \xf0\x9f\x98\x80 </script>";
    emit_event(app.state(), app_event_toast("info", message));
    app.shell().emit("tray", "tray-open", R"({"x":1})");
    auto seen = [&](std::string_view window, std::string_view name) {
        return std::ranges::count_if(events, [&](const PageEvent& e) {
            return e.window == window && e.name == name;
        });
    };
    ASSERT_TRUE(pump_until(
        [&] { return seen("main", "quillmar:event") && seen("tray", "quillmar:event") && seen("tray", "tray-open"); },
        20s));
    pump_for(300ms);
    for (const auto& e : events) {
        if (e.name != "quillmar:event") continue;
        EXPECT_EQ(e.payload, (Json{{"type", "toast"}, {"level", "info"}, {"message", message}})) << e.window;
    }
    EXPECT_EQ(seen("main", "quillmar:event"), 1);
    EXPECT_EQ(seen("main", "tray-open"), 0);
    EXPECT_EQ(seen("main", "stopped listener") + seen("tray", "stopped listener"), 0);
    for (const auto& e : events) {
        if (e.name == "tray-open") {
            EXPECT_EQ(e.payload, (Json{{"x", 1}}));
        }
    }

    // A real click on an https link opens the system browser; a script's click, a pop-up and
    // a change of address lead nowhere, and the page stays.
    const std::uint64_t xid = app.shell().native_handle("main");
    const WindowGeometry g = x_window_geometry(xid);
    ASSERT_TRUE(x_click_in(xid, g.x + 50, g.y + 50));
    ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, 10s));
    app.shell().emit("main", "test:navigate", "{}");
    ASSERT_TRUE(pump_until([&] { return still_here.has_value(); }, 10s));
    pump_for(500ms);
    EXPECT_THAT(opened, ::testing::ElementsAre("https://example.invalid/clicked"));
    EXPECT_EQ((*still_here)["href"], "quillmar://app/bridge_test.html");
    EXPECT_EQ((*still_here)["popup"], true);
    EXPECT_EQ(app.shell().current_url("main"), "quillmar://app/bridge_test.html");
    EXPECT_EQ(server.connections(), 0) << "a page reached a server outside the application";

    // Web storage is kept in the data folder.
    started->reset();
    const auto storage = data.path() / "webview";
    ASSERT_TRUE(std::filesystem::is_directory(storage));
    EXPECT_TRUE(std::ranges::any_of(std::filesystem::recursive_directory_iterator(storage),
                                    [](const auto& entry) { return entry.is_regular_file(); }));
}

// Answers the test page's own calls and records the events it reports.
void record_events(ShellApp& app, std::vector<PageEvent>& events) {
    app.shell().set_command_handler([&events](CommandCall& call) {
        if (call.name == "test_plan") {
            call.reply.resolve(R"({"calls":[]})");
        } else if (call.name == "test_report") {
            call.reply.resolve("null");
        } else if (call.name == "test_event") {
            events.push_back({call.window, call.args["name"], call.args["payload"]});
            call.reply.resolve("null");
        } else {
            return false;
        }
        return true;
    });
}

// The events `window` reported, as {name: payload}, in order.
std::vector<Json> received_by(const std::vector<PageEvent>& events, std::string_view window) {
    std::vector<Json> got;
    for (const auto& e : events)
        if (e.window == window) got.push_back(Json{{e.name, e.payload}});
    return got;
}

// The shell with the test pages, recording what they report, its UI loop not yet run: no
// page can have loaded yet. The log is captured from before the start.
class ShellBridgeLoading : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "no X display";
        auto started = ShellApp::start(context, data_.path());
        ASSERT_TRUE(started) << started.error();
        app_ = std::move(*started);
        record_events(*app_, events);
    }
    Shell& shell() { return app_->shell(); }

    quillmar::test::LogCapture log;
    const AppContext context = test_context();
    std::vector<PageEvent> events;

  private:
    quillmar::test::TempDir data_{"quillmar-bridge-early"};
    std::unique_ptr<ShellApp> app_;
};

// Events sent before the pages have loaded (the program's start-up sends some before its UI
// loop has run once) wait for each page and reach it once, in the order they were sent.
TEST_F(ShellBridgeLoading, EventsSentWhileThePagesLoadArriveOnceTheyHaveLoaded) {
    constexpr int kSent = 5;
    for (int i = 0; i < kSent; ++i)
        shell().emit_all(kUiEventName, Json{{"type", "toast"}, {"n", i}}.dump());
    shell().emit("tray", "tray-open", R"({"x":1})");

    auto received = [&](std::string_view window) { return received_by(events, window); };
    std::vector<Json> expected;
    for (int i = 0; i < kSent; ++i)
        expected.push_back({{"quillmar:event", {{"type", "toast"}, {"n", i}}}});
    ASSERT_TRUE(pump_until(
        [&] { return received("main").size() >= kSent && received("tray").size() > kSent; }, 60s))
        << "main got " << Json(received("main")) << ", tray got " << Json(received("tray"));
    pump_for(500ms);
    EXPECT_EQ(received("main"), expected);
    expected.push_back({{"tray-open", {{"x", 1}}}});
    EXPECT_EQ(received("tray"), expected);
}

// A flood of events while the pages load (a busy chat when the program starts): each page
// gets the newest it can hold, in order, once it has loaded, and the log tells once per page
// how many were dropped instead of a line per event.
TEST_F(ShellBridgeLoading, AFloodWhileThePagesLoadKeepsTheNewestAndIsLoggedOncePerPage) {
    constexpr int kHeld = 1024;  // what the shell holds for a page that is still loading
    constexpr int kDropped = 500;
    for (int i = 0; i < kHeld + kDropped; ++i)
        shell().emit_all(kUiEventName, Json{{"n", i}}.dump());
    EXPECT_THAT(log.find(spdlog::level::warn, "dropped"), ::testing::IsEmpty())
        << "told before the load";

    std::vector<Json> expected;
    for (int i = kDropped; i < kHeld + kDropped; ++i)
        expected.push_back({{"quillmar:event", {{"n", i}}}});
    // Every window's page loads at start here, and each had the flood sent to it: each tells
    // once, when it has loaded.
    std::vector<std::string> expected_warnings;
    for (const auto& window : context.windows)
        expected_warnings.push_back("a loading page dropped its 500 oldest held events window=" +
                                    std::string(window.label));
    auto warnings = [&] {
        std::vector<std::string> messages;
        for (const auto& e : log.find(spdlog::level::warn, "dropped"))
            messages.push_back(e.message);
        return messages;
    };
    // Each answer pumps the loop once: the count is cheap.
    auto count = [&](std::string_view window) {
        return std::ranges::count_if(events,
                                     [&](const PageEvent& e) { return e.window == window; });
    };
    ASSERT_TRUE(pump_until(
        [&] {
            return count("main") >= kHeld && count("tray") >= kHeld &&
                   log.find(spdlog::level::warn, "dropped").size() >= expected_warnings.size();
        },
        60s))
        << "main got " << count("main") << ", tray got " << count("tray") << "; "
        << Json(warnings());
    pump_for(500ms);
    EXPECT_EQ(received_by(events, "main"), expected);
    EXPECT_EQ(received_by(events, "tray"), expected);
    EXPECT_THAT(warnings(), ::testing::UnorderedElementsAreArray(expected_warnings));
}

}  // namespace
}  // namespace quillmar::desktop
