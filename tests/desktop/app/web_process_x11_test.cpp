// The application's pages when their web process is killed, as an out-of-memory kill or a
// crash of the web engine ends it: the pages load again and take their state from the
// backend (the feed's lines, the overlay's lines whose time is not up), the overlay shows
// nothing stale meanwhile, lines that come during and after the gap reach both; a process
// that is killed again and again is left dead, and a native dialog in the player's language
// says so. The real front end in the application's web views, on an X server and a session
// bus of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "log_capture.hpp"
#include "web_view_probe.hpp"
#include "window_x11_support.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// A player who has given consent and reads the pages in `lang`; the overlay's lines stay
// five minutes, longer than any wait here.
std::string player_config(std::string_view lang) {
    return R"({"version":6,"ui_lang":")" + std::string(lang) +
           R"(","user_lang":"en","overlay":{"fade_secs":300},)"
           R"("consent":{"version":3,"accepted_at":"2026-12-01T10:00:00.000Z"}})";
}

// The web processes this process started (the web engine's name, as the kernel cuts it).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold spaces, the last ')' ends it.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        const pid_t parent = std::atoi(line.c_str() + close + 4);
        if (parent == ::getpid() && comm.starts_with("WebKitWebProces"))
            found.push_back(std::atoi(name.c_str()));
    }
    return found;
}

// Kills every web process of the application as the kernel's out-of-memory killer would;
// answers how many there were.
std::size_t kill_web_processes() {
    const auto pids = web_processes();
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    return pids.size();
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A chat line through the feed as the pipeline gives it, and its translation.
void chat_line(AppState& state, std::uint64_t id, const std::string& text,
               const std::string& translation, std::int64_t ts = now_ms()) {
    feed_push(state, FeedItem{.id = id,
                              .source = "log",
                              .game = GameId::dota2,
                              .channel = ChatChannel::all,
                              .speaker = "Vovan",
                              .text = text,
                              .lang = Lang::ru,
                              .overlay = true,
                              .ts = ts});
    feed_item_set_translation(state, id, translation, "phrase", std::chrono::steady_clock::now());
    emit_event(state, event::Translated{.id = id, .text = translation, .route = "phrase"});
}

std::string shown(WebKitWebView* web, std::string_view selector) {
    const auto text = page_value(web, "document.querySelector('" + std::string(selector) +
                                          "')?.innerText");
    return text.is_string() ? text.get<std::string>() : std::string();
}

bool shows(WebKitWebView* web, std::string_view selector, std::string_view text,
           std::chrono::milliseconds timeout = 60s) {
    return pump_until([&] { return shown(web, selector).find(text) != std::string::npos; },
                      timeout);
}

// The dialog shown now, if any.
GtkMessageDialog* shown_dialog() {
    GtkMessageDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !found; it = it->next)
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_MESSAGE_DIALOG(it->data);
    g_list_free(all);
    return found;
}

std::string property(GtkMessageDialog* dialog, const char* name) {
    gchar* text = nullptr;
    g_object_get(dialog, name, &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// The main window on its Home view, and the overlay shown with its page loaded.
struct Pages {
    explicit Pages(std::string_view lang) : app(player_config(lang)) {
        if (!app.app) return;
        main = web_view_of("Quillmar AI");
        overlay = web_view_of("Quillmar AI Overlay");
        overlay_setup(app.state_handle());
        overlay_set_visible(app.state(), true);
        ready = main && overlay && main_ready(120s) &&
                page_until(overlay, "document.readyState === 'complete'", 60s);
    }
    bool main_ready(std::chrono::milliseconds timeout) {
        return page_until(main, "document.querySelector('#view-home')?.hidden === false", timeout);
    }
    RunningApp app;
    WebKitWebView* main = nullptr;
    WebKitWebView* overlay = nullptr;
    bool ready = false;
};

TEST(PagesWhoseWebProcessIsKilled, LoadAgainWithTheirStateAndShowTheNextLines) {
    const quillmar::test::LogCapture log;
    Pages pages("en");
    ASSERT_TRUE(pages.ready);
    AppState& state = pages.app.state();
    Shell& shell = pages.app.shell();
    chat_line(state, 1, "старая строка", "an old line", now_ms() - 600'000);
    chat_line(state, 2, "мид не ходи", "don't go mid");
    ASSERT_TRUE(shows(pages.overlay, "#lines", "don't go mid"));
    ASSERT_TRUE(shows(pages.main, "#feed", "don't go mid"));
    ASSERT_TRUE(x_viewable(shell.native_handle("overlay")));

    ASSERT_GT(kill_web_processes(), 0u);
    // The overlay hides rather than keep lines that would no longer fade over the game.
    EXPECT_TRUE(pump_until([&] { return !x_viewable(shell.native_handle("overlay")); }, 10s))
        << "the lost page's lines stayed over the game";
    // A line while the pages are away waits for them.
    chat_line(state, 3, "они идут на рошана", "they are going to Roshan");

    // The pages are back within seconds, with the lines the backend kept for them.
    ASSERT_TRUE(pages.main_ready(60s));
    for (const char* line : {"an old line", "don't go mid", "they are going to Roshan"})
        EXPECT_TRUE(shows(pages.main, "#feed", line)) << line;
    for (const char* line : {"don't go mid", "they are going to Roshan"})
        EXPECT_TRUE(shows(pages.overlay, "#lines", line)) << line;
    EXPECT_TRUE(pump_until([&] { return x_viewable(shell.native_handle("overlay")); }, 10s));
    EXPECT_TRUE(state.overlay_shown.load());
    // The line whose time was up stays gone, and the feed keeps its order.
    EXPECT_THAT(shown(pages.overlay, "#lines"), Not(HasSubstr("an old line")));
    const std::string feed = shown(pages.main, "#feed");
    EXPECT_LT(feed.find("an old line"), feed.find("don't go mid")) << feed;
    EXPECT_LT(feed.find("don't go mid"), feed.find("they are going to Roshan")) << feed;
    // A hidden window stays hidden.
    EXPECT_FALSE(shell.is_visible("composer"));

    // The next line reaches both.
    chat_line(state, 4, "гг", "good game");
    EXPECT_TRUE(shows(pages.overlay, "#lines", "good game", 10s));
    EXPECT_TRUE(shows(pages.main, "#feed", "good game", 10s));
    EXPECT_EQ(shown_dialog(), nullptr);

    // A page lost while the player moves the overlay comes back in edit mode, with the bar
    // whose button ends it: the window takes the mouse all the while.
    overlay_set_editing(state, true);
    ASSERT_TRUE(page_until(pages.overlay, "!document.querySelector('#edit-bar').hidden", 30s));
    ASSERT_GT(kill_web_processes(), 0u);
    EXPECT_TRUE(pages.main_ready(60s));
    EXPECT_TRUE(page_until(pages.overlay, "document.querySelector('#edit-bar')?.hidden === false", 60s));
    overlay_set_editing(state, false);

    // Each page's loss is told with its reason, and its reload.
    for (const char* window : {"main", "overlay", "composer"}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(log.find(spdlog::level::warn,
                           std::string("window=") + window + " reason=crashed or was killed")
                      .size(),
                  2u);
        EXPECT_EQ(log.find(spdlog::level::info,
                           std::string("loading the page again window=") + window).size(), 2u);
    }
}

TEST(PagesWhoseWebProcessIsKilled, AreLeftAfterThreeKillsInAMinuteAndAGtkDialogSaysSo) {
    Pages pages("de");
    ASSERT_TRUE(pages.ready);
    Shell& shell = pages.app.shell();
    for (int kill = 1; kill <= 3; ++kill) {
        SCOPED_TRACE(kill);
        const auto killed = web_processes();
        ASSERT_FALSE(killed.empty());
        ASSERT_EQ(kill_web_processes(), killed.size());
        if (kill == 3) break;
        // Killed again once the page is loading again in a new process.
        ASSERT_TRUE(pump_until(
            [&] {
                const auto now = web_processes();
                return !now.empty() && std::ranges::find_first_of(now, killed) == now.end() &&
                       page_value(pages.main, "1") == 1;
            },
            60s));
    }

    ASSERT_TRUE(pump_until([&] { return shown_dialog() != nullptr; }, 30s));
    GtkMessageDialog* dialog = shown_dialog();
    EXPECT_EQ(property(dialog, "text"), i18n_lookup(Lang::de, "notice.pages_stopped"));
    EXPECT_EQ(property(dialog, "secondary-text"),
              i18n_lookup(Lang::de, "notice.pages_stopped_detail"));
    // No page is loaded again, and the overlay shows nothing of the lost one.
    pump_for(2s);
    EXPECT_THAT(web_processes(), ::testing::IsEmpty());
    EXPECT_FALSE(x_viewable(shell.native_handle("overlay")));
    EXPECT_TRUE(shell.is_visible("main"));

    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    EXPECT_TRUE(pump_until([] { return shown_dialog() == nullptr; }, 5s));
}

}  // namespace
}  // namespace quillmar::desktop
