// The diagnostics file: its sections, hidden names and secrets, the log tail and the folder.
#include "quillmar/desktop/diagnostics/diagnostics.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "quillmar/desktop/state.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Lines are numbered from 0, so the last one carries count - 1. Binary mode keeps the CRLF endings
// exactly as written, which lets the tail test see that the carriage returns are removed.
void write_lines(const fs::path& path, std::string_view tag, int count) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < count; ++i) out << tag << ' ' << i << "\r\n";
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error, so
// callers assert that the export succeeded first.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A value under either name key is replaced whatever its type, be it a number or a whole object.
// Null stays null, so a reader can still tell an unset name from a hidden one.
TEST(Diagnostics, NamesHiddenAtAnyDepthNullsKept) {
    auto value = nlohmann::json::parse(R"({
        "my_name": "Me", "games": {"dota2": {"my_name": null, "detected_name": {"a": 1}},
                                   "cs2": {"my_name": 5, "detected_name": null}},
        "list": [{"detected_name": "X", "other": "Y"}]})");
    diagnostics_hide_names(value);
    // The J delimiter is needed here: the text holds a closing parenthesis followed by a quote,
    // which would end a plain raw string early.
    const auto expected = nlohmann::json::parse(R"J({
        "my_name": "(hidden)", "games": {"dota2": {"my_name": null, "detected_name": "(hidden)"},
                                         "cs2": {"my_name": "(hidden)", "detected_name": null}},
        "list": [{"detected_name": "(hidden)", "other": "Y"}]})J");
    EXPECT_EQ(value, expected);
}

// Two limits apply in turn: first the three newest files are taken, then the last 3000 lines of
// them joined oldest first.
TEST(Diagnostics, LogTailOfTheNewestThreeFiles) {
    quillmar::test::TempDir dir{"quillmar-logtail"};
    write_lines(dir.path() / "quillmar.2026-01-01.log", "a", 10);
    write_lines(dir.path() / "quillmar.2026-01-02.log", "b", 10);
    write_lines(dir.path() / "quillmar.2026-01-03.log", "c", 1200);
    write_lines(dir.path() / "quillmar.2026-01-04.log", "d", 1500);
    write_lines(dir.path() / "quillmar.2026-01-05.log", "e", 800);
    // None of these counts as a log file: a bare .log has no extension, the match is
    // case-sensitive, and a.log.1 ends in .1.
    for (const char* name : {".log", "a.LOG", "a.log.1"}) write_lines(dir.path() / name, "x", 5);
    EXPECT_EQ(diagnostics_list_files(dir.path()).size(), 5u);
    const std::string tail = diagnostics_log_tail(dir.path(), 3000);
    // Files c, d and e hold 1200 + 1500 + 800 = 3500 lines, so the first 500 of c are dropped and
    // the tail begins at "c 500". With no newline after the last line, 3000 lines have 2999
    // breaks.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 2999);
    EXPECT_TRUE(tail.starts_with("c 500\n"));
    EXPECT_TRUE(tail.ends_with("\ne 799"));
    EXPECT_EQ(tail.find('\r'), std::string::npos);

    quillmar::test::TempDir odd{"quillmar-logtail"};
    write_lines(odd.path() / "app.LOG", "x", 3);
    EXPECT_EQ(diagnostics_log_tail(odd.path(), 3000), "");
    // These bytes are not valid UTF-8. Such a file adds nothing to the tail, and the readable one
    // beside it still comes through.
    std::ofstream(odd.path() / "bad.log", std::ios::binary) << "\xff\xfe\n";
    write_lines(odd.path() / "good.log", "g", 2);
    EXPECT_EQ(diagnostics_log_tail(odd.path(), 3000), "g 0\ng 1");
    // A folder that does not exist gives an empty tail, not a failure, so a report can be made
    // before anything was logged.
    EXPECT_EQ(diagnostics_log_tail(odd.path() / "missing", 3000), "");
}

// The account text has three shapes: not signed in, signed in with the server's error code, or the
// user with the route. The consent part appears for the cn account and not for the global one.
TEST(Diagnostics, AccountAndSystemTexts) {
    EXPECT_EQ(diagnostics_account_text(false, std::nullopt), "not signed in");
    EXPECT_EQ(diagnostics_account_text(true, std::unexpected(std::string("cloud:login_required"))),
              "signed in; couldn't reach the server: cloud:login_required");
    // With no region set the route reads global.
    EXPECT_EQ(diagnostics_account_text(true, Account{.user = "u@x"}), "u@x \u00b7 route global");
    EXPECT_EQ(
        diagnostics_account_text(true, Account{.user = "u", .region = "cn", .cn_consent = false}),
        "u \u00b7 route cn \u00b7 not agreed");
    // The name is taken from PRETTY_NAME, not from NAME, and loses its quotes. Without that entry
    // it becomes "unknown" while the kernel version is still shown.
    EXPECT_EQ(
        diagnostics_os_text("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0"),
        "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)");
    EXPECT_EQ(diagnostics_os_text("", "6.1.0"), "unknown (kernel 6.1.0)");
    // This reads the machine the test runs on, so just the part that does not depend on the
    // distribution is checked.
    EXPECT_THAT(os_version_text(), HasSubstr("(kernel "));
}

// The fraction grows in groups of three digits: none, 3, 6 or 9, whichever is the shortest that
// loses nothing. 120 ms therefore prints as .120 and not .12, and 1 microsecond needs six digits.
TEST(Diagnostics, TimeWithTheFewestFractionDigits) {
    // POSIX zone strings count westward, so the sign is the reverse of the printed +02:00.
    quillmar::test::ScopedEnv tz("TZ", "UTC-2");  // two hours east of UTC
    // Makes the C library read the changed TZ; without it, conversions could go on using the
    // earlier zone.
    tzset();
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1767225600)};  // 2026-01-01T00:00:00Z
    EXPECT_EQ(diagnostics_time_text(base), "2026-01-01T02:00:00+02:00");
    EXPECT_EQ(diagnostics_time_text(base + milliseconds(120)), "2026-01-01T02:00:00.120+02:00");
    EXPECT_EQ(diagnostics_time_text(base + microseconds(1)), "2026-01-01T02:00:00.000001+02:00");
    // This addition compiles because the clock's own tick is a nanosecond here; a coarser clock
    // would need an explicit cast.
    EXPECT_EQ(diagnostics_time_text(base + nanoseconds(5)), "2026-01-01T02:00:00.000000005+02:00");
}

// Folders are created from the least preferred to the most preferred, so each step shows a better
// candidate winning over one that still exists.
TEST(Diagnostics, FolderDesktopElseDownloadsElseDataFolder) {
    quillmar::test::TempDir home{"quillmar-home"};
    const fs::path desktop = home.path() / "Desktop", downloads = home.path() / "Downloads";
    const fs::path data = home.path() / "data";
    // None of the candidates exists yet, not even the data folder, which is returned as the last
    // resort without that being checked.
    EXPECT_EQ(diagnostics_folder_choose(desktop, downloads, home.path(), data), data);
    fs::create_directories(downloads);
    EXPECT_EQ(diagnostics_folder_choose(desktop, downloads, home.path(), data), downloads);
    fs::create_directories(desktop);
    EXPECT_EQ(diagnostics_folder_choose(desktop, downloads, home.path(), data), desktop);
    // A folder setting that names the home folder itself does not count.
    EXPECT_EQ(diagnostics_folder_choose(home.path(), std::nullopt, home.path(), data), data);
}

// A token under 4 characters is no secret worth hiding and would rewrite every place its
// letters appear: the text stays as it is.
TEST(Diagnostics, ATokenTooShortToHideLeavesTheTextAlone) {
    quillmar::test::TempDir data{"quillmar-diag-short"};
    auto state = app_state_new(nullptr, data.path());
    // Each of these occurs in the fixed text of the report, for example "ion" in "Translation".
    // Replacing them would break the heading or the label checked below.
    for (const char* token : {"a", "Qu", "ion"}) {
        quillmar::test::ScopedEnv env_token("QUILLMAR_TOKEN", token);
        const std::string text = diagnostics_text(*state, "not signed in");
        EXPECT_TRUE(text.starts_with("Quillmar AI diagnostics\n")) << token;
        EXPECT_THAT(text, HasSubstr("\nTranslation: ")) << token;
        EXPECT_THAT(text, Not(HasSubstr("[redacted]"))) << token;
    }
}

TEST(Diagnostics, ExportHoldsTheSectionsAndNoSecret) {
    // The same value is expected in the request's authorization header and planted in a log line,
    // so one search of the finished file covers both ways it could leak.
    const std::string token = "tok-5ecret-diagnostics-7781";
    quillmar::test::ScopedEnv env_token("QUILLMAR_TOKEN", token);
    quillmar::test::FakeHttpServer gateway;
    quillmar::test::ScopedEnv env_gateway("QUILLMAR_GATEWAY_URL", gateway.url());
    // Replies are served in the order queued: the first export gets the account, the second gets
    // the 401.
    gateway.enqueue(quillmar::test::FakeResponse::json(
        200, R"({"user":"u-17","email":"p@x.test","region":"cn","cn_consent":true})"));
    gateway.enqueue(quillmar::test::FakeResponse::json(401, R"({"error":"login_required"})"));
    quillmar::test::TempDir data{"quillmar-diag"};
    fs::create_directories(data.path() / "logs");
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // export reads the folder.
    std::ofstream(data.path() / "logs" / "quillmar.2026-01-01.log")
        << "2026-01-01T00:00:00.000000Z  INFO quillmar_desktop: a line with " << token << "\n";
    auto state = app_state_new(nullptr, data.path());
    // A name found nowhere else in the report, so a search for it proves whether the settings
    // section hides it.
    state->config.lock()->games[GameId::dota2].my_name = "PlayerOne";

    fs::path shown;
    // The hooks keep the test off the real desktop: the file goes to the temporary data folder,
    // and its path is recorded instead of being opened in a file manager.
    DiagnosticsHooks hooks{.show_file = [&](const fs::path& file) { shown = file; },
                           .folder = [](AppState& s) { return s.data_dir; }};
    const auto path = quillmar::test::run_async(diagnostics_export(state, hooks));
    ASSERT_TRUE(path) << path.error();
    // The path returned to the caller is the same one handed to the show hook.
    EXPECT_EQ(*path, shown);
    EXPECT_THAT(path->filename().string(),
                ::testing::MatchesRegex("Quillmar-AI-diagnostics-[0-9]{8}-[0-9]{6}\\.txt"));
    const std::string text = read_file(*path);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> head;
    // Takes the six header lines and the blank line that closes them. The size is asserted next
    // because the checks after it index straight into the vector.
    for (int i = 0; i < 7 && std::getline(lines, line); ++i) head.push_back(line);
    ASSERT_EQ(head.size(), 7u);
    EXPECT_EQ(head[0], "Quillmar AI diagnostics");
    EXPECT_THAT(head[1], ::testing::MatchesRegex("App: 0\\.1\\.3 \\((release|debug)\\)"));
    EXPECT_THAT(head[2], ::testing::StartsWith("Linux: "));
    EXPECT_THAT(head[3], ::testing::StartsWith("Time: "));
    EXPECT_EQ(head[4], "Account: u-17 \u00b7 route cn \u00b7 agreed");
    // The account line comes from a live request made during the export, signed with the token
    // from the environment.
    EXPECT_EQ(gateway.requests().at(0).target, "/v1/me");
    EXPECT_EQ(gateway.requests().at(0).header("authorization"), "Bearer " + token);
    EXPECT_EQ(head[5], "Translation: through the Quillmar AI server");
    EXPECT_EQ(head[6], "");
    EXPECT_THAT(text, HasSubstr("\nSettings:\n{\n  \""));
    EXPECT_THAT(text, HasSubstr("\n\nThis session:\n{"));
    EXPECT_THAT(text, HasSubstr("\n\nLog (the last 3000 lines):\n2026-01-01T00:00:00.000000Z"));
    EXPECT_THAT(text, HasSubstr("\"my_name\": \"(hidden)\""));
    EXPECT_THAT(text, Not(HasSubstr("PlayerOne")));
    EXPECT_THAT(text, Not(HasSubstr(token)));
    // Redaction replaces the token in place and keeps the rest of the log line readable.
    EXPECT_THAT(text, HasSubstr("INFO quillmar_desktop: a line with [redacted]\n"));
    EXPECT_TRUE(text.ends_with("\n"));

    // The gateway refuses the sign-in: the export goes on with the failure's code.
    const auto second = quillmar::test::run_async(diagnostics_export(state, hooks));
    // A failed account lookup must not fail the export, since a report is most needed when the
    // server cannot be used.
    ASSERT_TRUE(second) << second.error();
    EXPECT_THAT(read_file(*second), HasSubstr("\nAccount: signed in; couldn't reach the server: "));
    EXPECT_THAT(read_file(*second), Not(HasSubstr(token)));

    // A provider named for every route: the translator has no gateway client.
    {
        // The variable is set before a second state is built, and the block limits it to that
        // state; the first one keeps its gateway route.
        quillmar::test::ScopedEnv provider("QUILLMAR_PROVIDER", "mock");
        auto direct = app_state_new(nullptr, data.path());
        EXPECT_THAT(diagnostics_text(*direct, "not signed in"),
                    HasSubstr("\nTranslation: direct (developer keys)\n"));
    }

    // A folder that cannot be written: the write error, nothing shown.
    shown.clear();
    // The export does not create the chosen folder, so opening the file fails and the system's own
    // message is returned as the error.
    hooks.folder = [&](AppState&) { return data.path() / "missing"; };
    const auto failed = quillmar::test::run_async(diagnostics_export(state, hooks));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("No such file or directory"));
    EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace quillmar::desktop
