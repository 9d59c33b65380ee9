// Update checks and installation against a local update server, with installers signed by
// the real minisign tool and key pairs made here; the version marker in a temp folder.
#include "quillmar/desktop/updates/update.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "log_capture.hpp"
#include "quillmar/core/translate/http.hpp"
#include "quillmar/desktop/commands/commands.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/state.hpp"
#include "reply_probe.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using quillmar::test::FakeHttpServer;
using quillmar::test::FakeRequest;
using quillmar::test::FakeResponse;
using quillmar::test::run_async;
using ::testing::HasSubstr;

// Drives the update code from check to install against a local server and observes it through
// results, bus events, log lines and files on disk. The fixture owns the state these paths share.
// A test first serves a signed release, then runs a check, which stores the release found, and
// only then an install, which works on that stored release and fails without one. Browser and quit
// calls are replaced by recorders, so an install can finish inside the test process. The tests
// without the fixture cover version parsing, the version marker, manifest rules, changelog
// addresses and percentages.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller signs, serves or runs it. Earlier content is replaced.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Returns void because ASSERT_EQ needs it. A failed command ends only this helper: the failure is
// recorded, and the caller goes on with its next line.
void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A minisign key pair in a folder: its public key as the updater takes it.
struct KeyPair {
    // Both commands pass through the shell with paths in single quotes, so the folder and name
    // must not hold a single quote themselves.
    KeyPair(const fs::path& folder, std::string_view name) : dir(folder) {
        pub = dir / fmt::format("{}.pub", name);
        sec = dir / fmt::format("{}.key", name);
        // -W makes a key without a password, so neither this command nor a later signing stops at
        // a prompt. -f replaces a pair of the same name.
        run(fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null", pub.string(),
                        sec.string()));
        // The whole .pub text is encoded, its comment line included. -w0 keeps the result on one
        // line, and the redirect goes to a file that is read back as the setting's value.
        run(fmt::format("base64 -w0 '{}' > '{}.b64'", pub.string(), pub.string()));
        public_b64 = read_file(pub.string() + ".b64");
    }
    // The base64 of the .minisig text of `file`, signed for `trusted`.
    std::string sign(const fs::path& file, std::string_view trusted) const {
        // The signature lies next to the signed file under a fixed name, so signing the same file
        // again replaces the earlier one. A test that edits the .minisig text relies on finding it
        // there.
        const fs::path sig = file.string() + ".minisig";
        // Without this, a failed signing would leave the previous signature in place to be encoded
        // and served as if it were new.
        fs::remove(sig);
        // The text after -t becomes the trusted comment, which minisign covers with a second
        // signature of its own. The updater reads the version from it.
        run(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null", sec.string(),
                        file.string(), sig.string(), trusted));
        run(fmt::format("base64 -w0 '{}' > '{}.b64'", sig.string(), sig.string()));
        return read_file(sig.string() + ".b64");
    }
    fs::path dir, pub, sec;
    std::string public_b64;
};

// The doubled braces are fmt's escape for single ones. The values go in without JSON escaping, so
// callers must pass text free of quotes and backslashes; one-line base64 fits.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
    return fmt::format(
        R"({{"version":"{}","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
        version, url, signature);
}

// Takes what is queued at this moment and never waits, so the work that sends the events must have
// finished first. Items other than an AppEvent are dropped. Tests also call it just to discard
// earlier events before the step they measure.
std::vector<AppEvent> drain(EventBus::Receiver& rx) {
    std::vector<AppEvent> events;
    while (auto got = rx.try_recv())
        if (auto* e = std::get_if<AppEvent>(&*got)) events.push_back(*e);
    return events;
}

// Keeps the order of sending, so back() on the result is the latest event of that kind. E must be
// one of the alternatives of AppEvent.
template <class E>
std::vector<E> of_kind(const std::vector<AppEvent>& events) {
    std::vector<E> out;
    for (const auto& e : events)
        if (auto* k = std::get_if<E>(&e)) out.push_back(*k);
    return out;
}

// Members are initialised in the order they are declared: the paths build on data, and updates
// writes its marker into that folder. Moving a member above one it uses would read it before it
// exists.
class UpdateTest : public ::testing::Test {
  protected:
    UpdateTest() {
        fs::create_directories(tmp);
        fs::create_directories(work);
        // The installer is a small shell script that writes the marker file, so the marker's
        // existence shows that the script really ran.
        write_file(installer, fmt::format("#!/bin/sh\necho ran > '{}'\n", marker.string()));
        // Both bodies are read afresh on each request, so a test changes the release by replacing
        // them and need not set a new handler. They sit behind locks because requests are answered
        // while the test runs.
        server.set_handler([this](const FakeRequest& request) {
            if (request.target == "/stable/latest.json") {
                auto body = *manifest_body.lock();
                return FakeResponse::json(200, body);
            }
            if (request.target == "/installer")
                return FakeResponse::text(200, *installer_body.lock(), "application/octet-stream");
            return FakeResponse::text(404, "");
        });
        // The version given here is the one the releases are compared with: 0.2.0 counts as newer
        // and 0.1.3 as nothing new. The temp folder is the fixture's own, so whatever an install
        // leaves behind can be listed.
        auto service = std::make_shared<UpdateService>();
        service->updates = updates;
        service->settings = {.endpoint = server.url() + "/stable/latest.json",
                             .public_key = key.public_b64};
        service->version = "0.1.3";
        service->temp_dir = tmp;
        service->site = "https://example.test";
        // Only records the address and reports success, so no browser opens.
        service->open_url = [this](const std::string& url) -> std::expected<void, std::string> {
            opened = url;
            return {};
        };
        // Counted instead of ending the process; the tests tell a started installer from a refused
        // one by this number.
        service->quit = [this] { ++quits; };
        // The code under test finds the service through the state. The two executors set next let
        // it run background work on the fixture's runtime, and the destructor takes them out
        // again.
        update_service_register(*state, service);
        *state->task_executor.lock() = runtime.tasks();
        *state->blocking_executor.lock() = runtime.blocking();
        // Fixed because the tests compare toast texts in English and expect the changelog address
        // without a language part.
        state->config.lock()->ui_lang = Lang::en;
    }
    ~UpdateTest() override {
        // The stop comes first, while the executors are still in place. They are cleared
        // afterwards, so the state no longer holds any when the runtime is destroyed with the
        // other members.
        pipeline_stop(*state);
        *state->task_executor.lock() = std::nullopt;
        *state->blocking_executor.lock() = std::nullopt;
    }

    // Serves a release of `version` whose installer is signed for `signed_for` with `signer`.
    void serve(std::string_view version, std::string_view signed_for, const KeyPair& signer) {
        *installer_body.lock() = read_file(installer);
        // The version in the signature is separate from the one in the manifest, so a test can
        // announce 0.2.0 with an installer signed for 0.1.9. The installer is read from disk, so a
        // test that wants another script must write it before calling serve.
        const std::string signature = signer.sign(installer, fmt::format("version:{}", signed_for));
        *manifest_body.lock() = manifest(version, server.url() + "/installer", signature);
    }

    // Lists every entry directly in the temp folder, whatever its name, so an empty result means
    // an install left nothing at all there.
    std::vector<fs::path> update_folders() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(tmp)) out.push_back(entry.path());
        return out;
    }

    quillmar::test::TempDir data{"quillmar-update"};
    const fs::path tmp = data.path() / "tmp";
    const fs::path work = data.path() / "work";
    const fs::path installer = work / "installer.sh";
    const fs::path marker = data.path() / "installer-ran";
    KeyPair key{work, "ours"};
    FakeHttpServer server;
    Guarded<std::string> manifest_body;
    Guarded<std::string> installer_body;
    Runtime runtime;
    std::shared_ptr<AppState> state = app_state_new(nullptr, data.path());
    // Started as the first run after an update from 0.1.2.
    std::shared_ptr<Updates> updates = [this] {
        // Must be written before the version is noted: the step from 0.1.2 to 0.1.3 is what makes
        // update_installed answer 0.1.3 once.
        write_file(data.path() / "last_version", "0.1.2");
        return update_note_version(data.path(), "0.1.3");
    }();
    // Subscribed while the fixture is built, so events sent from the first line of a test body on
    // are received.
    EventBus::Receiver events = state->events.subscribe();
    std::string opened;
    int quits = 0;
};

TEST(UpdateVersion, PartsUpToTheFirstPieceThatIsNoNumber) {
    // Dots, dashes and plus signs all separate pieces, so 1.2.3-2 has four parts while
    // 1.2.3-beta.1 stops at beta. An empty piece also ends the parse, as in 1..2. The long number
    // is 2 to the power of 64, one more than 64 bits hold, and yields no part.
    const std::pair<std::string_view, std::vector<std::uint64_t>> cases[] = {
        {"0.1.3", {0, 1, 3}},
        {" 1.2.3-beta.1\n", {1, 2, 3}},
        {"1.2.3+build", {1, 2, 3}},
        {"1.2.3-2", {1, 2, 3, 2}},
        {"v1.2", {}},
        {"1..2", {1}},
        {"18446744073709551616", {}},
        {"", {}},
        {"1.-2", {1}},
    };
    for (const auto& [text, parts] : cases) EXPECT_EQ(update_version_parse(text), parts) << text;
}

TEST(UpdateMarker, NotesTheRunningVersionAndWhetherThisStartFollowsAnUpdate) {
    // No stored value means that no marker file exists, as on a first start.
    struct Case {
        std::optional<std::string_view> stored;
        std::optional<std::string> updated;
        bool rewritten;
    };
    // Numbers decide the notice and the text decides the rewrite. 0.1.3-beta has the same numbers
    // as 0.1.3, so there is no notice, but the file is rewritten; 0.1 is shorter and counts as
    // older; a step down from 0.2.0 gives no notice. A trailing newline alone does not cause a
    // rewrite.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {"0.1.2", "0.1.3", true},
        {"0.1.3\n", std::nullopt, false},
        {"0.1.3-beta", std::nullopt, true},
        {"0.1", "0.1.3", true},
        {"0.2.0", std::nullopt, true},
        {"beta", std::nullopt, true},
        {"\xff\xfe", std::nullopt, true},
    };
    for (const auto& c : cases) {
        quillmar::test::TempDir dir{"quillmar-marker"};
        const fs::path file = dir.path() / "last_version";
        if (c.stored) write_file(file, *c.stored);
        const auto updates = update_note_version(dir.path(), "0.1.3");
        const std::string label(c.stored.value_or("(none)"));
        EXPECT_EQ(update_installed_take(*updates), c.updated) << label;
        // Taking the notice uses it up, so the second call finds nothing.
        EXPECT_EQ(update_installed_take(*updates), std::nullopt) << label;
        // Where no rewrite is expected, the comparison is with the stored text including its
        // newline, which shows that the file was left as it was. The stored value is read only in
        // that branch, so the case without one is never dereferenced.
        EXPECT_EQ(read_file(file), c.rewritten ? "0.1.3" : std::string(*c.stored)) << label;
        EXPECT_FALSE(updates->required.load());
    }
}

TEST(UpdateMarker, AFolderThatCannotBeWrittenIsLoggedAndStartUpGoesOn) {
    quillmar::test::LogCapture log;
    quillmar::test::TempDir dir{"quillmar-marker"};
    // The subfolder was never created, so writing the marker fails. The call must still return a
    // usable object.
    const auto updates = update_note_version(dir.path() / "missing", "0.1.3");
    EXPECT_EQ(update_installed_take(*updates), std::nullopt);
    EXPECT_EQ(log.find(spdlog::level::info, "couldn't note the version: ").size(), 1u);
}

TEST_F(UpdateTest, NewerReleaseSendsTheEventSameVersionNone) {
    quillmar::test::LogCapture log;
    serve("0.2.0", "0.2.0", key);
    // Each of the two checks sends its event, but the log line for the same release appears once.
    for (int i = 0; i < 2; ++i) {
        const auto found = run_async(update_check_run(state));
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, (UpdateInfo{"0.2.0", false}));
    }
    EXPECT_EQ(of_kind<event::Update>(drain(events)).size(), 2u);
    EXPECT_EQ(log.find(spdlog::level::info, "update available version=0.2.0").size(), 1u);
    EXPECT_EQ(update_status_snapshot(*updates), (UpdateInfo{"0.2.0", false}));

    // The server down: the check fails and the release found stays.
    const auto down = [&] {
        // This server lives only as long as the lambda, so the endpoint set here points to a
        // server that is gone by the time the check runs.
        FakeHttpServer gone;
        update_service(*state)->settings.endpoint = gone.url() + "/stable/latest.json";
        return gone.url();
    }();
    const auto failed = run_async(update_check_run(state));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("couldn't fetch the update manifest"));
    EXPECT_EQ(update_status_snapshot(*updates), (UpdateInfo{"0.2.0", false}));

    // The same version as ours: no release, no event, and the earlier one is dropped.
    update_service(*state)->settings.endpoint = server.url() + "/stable/latest.json";
    serve("0.1.3", "0.1.3", key);
    const auto none = run_async(update_check_run(state));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
    // The bus was last emptied before the failed check, so this shows that neither that check nor
    // the one for the equal version sent an event.
    EXPECT_TRUE(drain(events).empty());
    EXPECT_EQ(update_status_snapshot(*updates), std::nullopt);
    // The check above dropped the stored release, so the install has nothing to work on.
    const auto refused = run_async(update_install_run(state));
    EXPECT_EQ(refused.error(), "no update to install");
}

TEST_F(UpdateTest, RefusedInstallersStartNothing) {
    const KeyPair other{work, "other"};
    // Each case prepares its own release and names a part of the error it must end in, so a
    // refusal for a different reason fails the test.
    struct Case {
        std::string_view name;
        std::function<void()> prepare;
        std::string_view error;
    };
    const Case cases[] = {
        {"tampered byte",
         [&] {
             // The signature is made over the intact file first; then one bit in the middle of the
             // served copy is flipped. The lock ends with the lambda, before the check and the
             // install make their requests.
             serve("0.2.0", "0.2.0", key);
             auto body = installer_body.lock();
             (*body)[body->size() / 2] ^= 0x01;
         },
         "the signature does not match the file"},
        {"another key", [&] { serve("0.2.0", "0.2.0", other); }, "made with another key"},
        {"old installer under a newer manifest", [&] { serve("0.2.0", "0.1.9", key); },
         "signature is for version 0.1.9, not for the announced 0.2.0"},
        // A real signature of an older release whose trusted comment was changed to name
        // the new version: the comment's own signature no longer verifies.
        {"trusted comment edited to the new version",
         [&] {
             serve("0.2.0", "0.1.9", key);
             const fs::path sig = installer.string() + ".minisig";
             std::string text = read_file(sig);
             const auto at = text.find("version:0.1.9");
             ASSERT_NE(at, std::string::npos);
             // 13 is the length of version:0.1.9, and the new text is equally long, so the rest of
             // the signature file stays unchanged.
             text.replace(at, 13, "version:0.2.0");
             write_file(sig, text);
             // The encoded copy still holds the text from before the edit, so it has to be made
             // again for the manifest.
             run(fmt::format("base64 -w0 '{}' > '{}.b64'", sig.string(), sig.string()));
             *manifest_body.lock() =
                 manifest("0.2.0", server.url() + "/installer", read_file(sig.string() + ".b64"));
         },
         "the signature's trusted comment does not verify"},
        {"no version in the signature",
         [&] {
             serve("0.2.0", "0.2.0", key);
             // Signed again by hand because serve always puts a version in the trusted comment.
             // The signature itself is valid; only the version is absent.
             const std::string signature = key.sign(installer, "timestamp:1 file:installer.sh");
             *manifest_body.lock() = manifest("0.2.0", server.url() + "/installer", signature);
         },
         "does not name the version"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the count of one warning below belongs to this case
        // alone.
        quillmar::test::LogCapture log;
        c.prepare();
        // The check accepts all of these releases, since the signature is judged only at
        // installation.
        ASSERT_TRUE(run_async(update_check_run(state))) << c.name;
        const auto installed = run_async(update_install_run(state));
        ASSERT_FALSE(installed) << c.name;
        EXPECT_THAT(installed.error(), HasSubstr(c.error)) << c.name;
        EXPECT_EQ(log.find(spdlog::level::warn, "update download failed: ").size(), 1u) << c.name;
        EXPECT_TRUE(update_folders().empty()) << c.name;
        EXPECT_FALSE(fs::exists(marker)) << c.name;
        EXPECT_EQ(quits, 0);
        // The player may try again: the release stays.
        EXPECT_TRUE(update_status_snapshot(*updates)) << c.name;
    }
}

TEST_F(UpdateTest, GoodInstallerRunsAndTheApplicationEnds) {
    serve("0.2.0", "0.2.0", key);
    ASSERT_TRUE(run_async(update_check_run(state)));
    drain(events);
    const auto installed = run_async(update_install_run(state));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(quits, 1);
    // The installer is a process of its own and may still be starting when the install returns.
    // The wait lasts at most 200 times 25 ms, five seconds.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(read_file(marker), "ran\n");
    const auto folders = update_folders();
    // After a successful start the download folder stays, and the part of its name after the fixed
    // prefix is left open here.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_THAT(folders[0].filename().string(),
                ::testing::StartsWith("Quillmar AI-0.2.0-updater-"));
    // The small body arrives in one piece: 100 during the download, 100 before installing.
    const auto progress = of_kind<event::UpdateProgress>(drain(events));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().percent, 100);

    // Such a folder is what the next start's clean-up takes away.
    update_remove_old_downloads(tmp);
    EXPECT_TRUE(update_folders().empty());
}

// The pipeline stops and the page hears 100 before the installer is started; an installer
// that cannot start is the command's rejection, and the release stays for another try.
TEST_F(UpdateTest, AnInstallerThatCannotStartIsRejectedAfterTheStop) {
    const fs::path log = data.path() / "console.log";
    // Gives the pipeline a log file to follow. It has to be running before the install, or finding
    // it stopped afterwards would show nothing.
    write_file(log, "L 01/01/2026 - 00:00:00: started\n");
    {
        // The lock is held only in this block and released before the pipeline starts.
        auto settings = state->config.lock();
        settings->overlay.enabled = false;
        settings->games[GameId::cs2].source = SourceMode::log;
        settings->games[GameId::cs2].console_log = log.string();
    }
    ASSERT_TRUE(pipeline_start(*state, GameId::cs2));
    // The file exists and its signature is good, but its first line names an interpreter that does
    // not exist, so the failure comes only when the system tries to run it. It is written before
    // serve, which reads and signs it.
    write_file(installer, "#!/nonexistent/interpreter\n");
    serve("0.2.0", "0.2.0", key);
    ASSERT_TRUE(run_async(update_check_run(state)));
    drain(events);
    quillmar::test::LogCapture log_lines;

    const auto installed = run_async(update_install_run(state));
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), HasSubstr("couldn't start the installer"));
    EXPECT_EQ(log_lines.find(spdlog::level::warn, "couldn't start the update's installer: ").size(),
              1u);
    EXPECT_FALSE(pipeline_status_snapshot(*state).running);
    const auto progress = of_kind<event::UpdateProgress>(drain(events));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().percent, 100);
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(update_status_snapshot(*updates));
}

// A connection that breaks half way through the installer: the percents stop where the
// bytes did, nothing is written or started, and the release stays.
TEST_F(UpdateTest, ADownloadBrokenHalfWayStopsWhereItBroke) {
    serve("0.2.0", "0.2.0", key);
    ASSERT_TRUE(run_async(update_check_run(state)));
    // The handler below refers to this string without copying it, so it has to live until the
    // install has finished.
    std::string body(40000, 'x');
    // Replaced only after the check, so the release is already known and just the installer's
    // download meets the broken connection.
    server.set_handler([&](const FakeRequest& request) {
        if (request.target == "/stable/latest.json")
            return FakeResponse::json(200, *manifest_body.lock());
        FakeResponse response = FakeResponse::text(200, "", "application/octet-stream");
        // Pieces of 10000, 10000 and 20000 bytes with pauses between them, so progress can be
        // reported before the connection is reset after 20000 bytes.
        response.body = {{body.substr(0, 10000)},
                         {body.substr(10000, 10000), std::chrono::milliseconds(50)},
                         {body.substr(20000), std::chrono::milliseconds(50)}};
        return std::move(response).reset_after_bytes(20000);
    });
    drain(events);
    quillmar::test::LogCapture log;
    const auto installed = run_async(update_install_run(state));
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), HasSubstr("couldn't download the update"));
    EXPECT_EQ(log.find(spdlog::level::warn, "update download failed: ").size(), 1u);
    const auto progress = of_kind<event::UpdateProgress>(drain(events));
    ASSERT_FALSE(progress.empty());
    // The first piece is 10000 of 40000 bytes, 25 percent, and the break comes at 20000, 50
    // percent. The range allows for the second piece being lost wholly or partly in the reset.
    EXPECT_GE(progress.back().percent, 25);
    EXPECT_LE(progress.back().percent, 50);
    EXPECT_TRUE(update_folders().empty());
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(update_status_snapshot(*updates), (UpdateInfo{"0.2.0", false}));
}

TEST(UpdateManifest, OnlyHttpsInstallersAndPlainVersionTexts) {
    // Plain http passes only for the loopback host itself. The last entry merely begins like that
    // host and is refused, so comparing a prefix would not be enough.
    const std::pair<std::string_view, bool> urls[] = {
        {"https://dl.example.test/q.AppImage", true},
        {"http://dl.example.test/q.AppImage", false},
        {"HTTP://dl.example.test/q.AppImage", false},
        {"ftp://dl.example.test/q", false},
        {"https://", false},
        {"http://127.0.0.1:8080/q", true},  // a local server for testing
        {"http://127.0.0.1.example.test/q", false},
    };
    for (const auto& [url, allowed] : urls)
        EXPECT_EQ(update_download_url_allowed(url), allowed) << url;
    // The version becomes part of the download folder's name, so path separators are refused. The
    // last text is given with its length of 5, since otherwise it would end at the zero byte and
    // pass as 0.2.
    const std::pair<std::string_view, bool> versions[] = {
        {"0.2.0", true},
        {"1.2.3-beta.1+b7", true},
        {"0.2.0/../../x", false},
        {"0.2.0/x", false},
        {"0.2 0", false},
        {"", false},
        {std::string_view("0.2\0x", 5), false},
    };
    for (const auto& [version, safe] : versions)
        EXPECT_EQ(update_version_text_safe(version), safe) << version;

    // The manifest refuses both before anything is downloaded.
    const std::string sig = "dW50cnVzdGVk";  // any base64
    // Each of the two manifests has a single bad field, so each error can be traced to that field.
    auto plain = update_manifest_read(manifest("0.2.0", "http://dl.example.test/q", sig));
    ASSERT_FALSE(plain);
    EXPECT_THAT(plain.error(), HasSubstr("not an https address"));
    auto slash = update_manifest_read(manifest("0.2.0/../x", "https://dl.example.test/q", sig));
    ASSERT_FALSE(slash);
    EXPECT_THAT(slash.error(), HasSubstr("no usable version"));
}

TEST_F(UpdateTest, OldDownloadsRemovedOnlyAsFolders) {
    // The inner folder makes this one non-empty, so its removal has to take the contents along.
    fs::create_directories(tmp / "Quillmar AI-0.1.0-updater-abc" / "inner");
    write_file(tmp / "Quillmar AI-0.1.0-updater-file", "x");
    fs::create_directories(tmp / "Other-0.1.0-updater-abc");
    fs::create_directories(tmp / "keep");
    // The link's name matches, but it is a link and not a folder of its own, so the clean-up must
    // leave it in place.
    fs::create_directory_symlink(tmp / "keep", tmp / "Quillmar AI-0.1.1-updater-link");
    update_remove_old_downloads(tmp);
    EXPECT_FALSE(fs::exists(tmp / "Quillmar AI-0.1.0-updater-abc"));
    EXPECT_TRUE(fs::exists(tmp / "Quillmar AI-0.1.0-updater-file"));
    EXPECT_TRUE(fs::exists(tmp / "Other-0.1.0-updater-abc"));
    EXPECT_TRUE(fs::is_symlink(tmp / "Quillmar AI-0.1.1-updater-link"));
}

TEST_F(UpdateTest, RequiredMarkChecksOnceAndMarksEveryLaterNotice) {
    quillmar::test::LogCapture log;
    serve("0.2.0", "0.2.0", key);
    // The first mark starts a check in the background; the later two must start no other and log
    // no second warning.
    for (int i = 0; i < 3; ++i) update_required_mark(*state);
    ASSERT_TRUE(server.wait_for_requests(1));
    // The request reaches the server before its answer is stored, so the status is polled for up
    // to two seconds.
    for (int i = 0; i < 200 && !update_status_snapshot(*updates); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(update_status_snapshot(*updates), (UpdateInfo{"0.2.0", true}));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(log.find(spdlog::level::warn, "the server no longer serves this version").size(), 1u);
}

TEST_F(UpdateTest, TrayCheckToastsWhenNothingIsFoundOrTheServerIsDown) {
    serve("0.1.3", "0.1.3", key);
    run_async(update_tray_check_task(state));
    // A port on which nothing listens, so the connection fails and the check ends in the error
    // toast.
    update_service(*state)->settings.endpoint = fmt::format(
        "http://127.0.0.1:{}/stable/latest.json", quillmar::test::closed_loopback_port());
    run_async(update_tray_check_task(state));
    const auto toasts = of_kind<event::Toast>(drain(events));
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0].level, "info");
    EXPECT_EQ(toasts[0].message, "You have the newest version");
    EXPECT_EQ(toasts[1].level, "error");
    EXPECT_EQ(toasts[1].message, "Couldn't reach the update server. Try again later.");
}

TEST_F(UpdateTest, TheSixCommandsAnswer) {
    serve("0.2.0", "0.2.0", key);
    // The commands run through a real dispatcher on the fixture's state and marker object, so what
    // one command changes, the next one sees.
    const AppContext context = app_context_build({});
    Dispatcher dispatcher{context, runtime};
    dispatcher.manage(state);
    dispatcher.manage_updates(updates);
    // The answer comes through the reply and not from invoke, so each call has its own probe and
    // waits on it. If none arrives, an empty answer is returned and the comparison fails.
    auto call = [&](std::string_view name) {
        testing::ReplyProbe probe;
        CommandCall c{.window = "main", .name = std::string(name), .reply = probe.reply()};
        EXPECT_TRUE(dispatcher.invoke(c));
        return probe.wait().value_or(testing::Answer{});
    };
    // The order matters: the status is null until update_check stores a release, the installed
    // notice is given once, and update_install needs the stored release.
    EXPECT_EQ(call("update_status").text, "null");
    EXPECT_EQ(call("update_installed").text, "\"0.1.3\"");
    EXPECT_EQ(call("update_installed").text, "null");
    EXPECT_EQ(call("update_check").text, R"({"version":"0.2.0","required":false})");
    EXPECT_EQ(call("update_status").text, R"({"version":"0.2.0","required":false})");
    EXPECT_EQ(call("update_changelog").text, "null");
    EXPECT_EQ(opened, "https://example.test/changelog/");
    const auto installed = call("update_install");
    EXPECT_TRUE(installed.ok) << installed.text;
    // The file goes to the data folder: no Desktop or Downloads in this home.
    quillmar::test::ScopedEnv home("HOME", data.path().string());
    quillmar::test::ScopedEnv config("XDG_CONFIG_HOME", (data.path() / "config").string());
    const auto exported = call("export_diagnostics");
    EXPECT_TRUE(exported.ok) << exported.text;
    // The reply is a JSON string, so it is parsed to get the path without quotes and escapes.
    EXPECT_EQ(fs::path(nlohmann::json::parse(exported.text).get<std::string>()).parent_path(),
              data.path());
}

TEST(UpdateChangelog, ChinesePageForBothChineseLanguages) {
    // The second base address ends in a slash, which must not be doubled. Filipino has no page of
    // its own here and gets the default one.
    EXPECT_EQ(update_changelog_url("https://s.test", Lang::zh), "https://s.test/zh/changelog/");
    EXPECT_EQ(update_changelog_url("https://s.test/", Lang::zh_tw), "https://s.test/zh/changelog/");
    EXPECT_EQ(update_changelog_url("https://s.test", Lang::fil), "https://s.test/changelog/");
}

TEST(UpdateProgressPercent, WholePercentsWithAKnownTotalOnly) {
    struct Case {
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        std::optional<std::uint8_t> percent;
    };
    // Percents are cut, not rounded: 6 of 1000 is 0.6 and gives 0. 1500 of 1000 is held at 100,
    // and a total of zero counts as unknown, which avoids a division by zero. In the last case a
    // product that wrapped at 64 bits would give 0; the expected 1 fits one held at the largest
    // value.
    const Case cases[] = {{1, 1000, 0},
                          {6, 1000, 0},
                          {1000, 1000, 100},
                          {1500, 1000, 100},
                          {5, std::nullopt, std::nullopt},
                          {5, 0, std::nullopt},
                          {UINT64_MAX, UINT64_MAX, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(update_download_percent(c.done, c.total), c.percent) << c.done;
}

}  // namespace
}  // namespace quillmar::desktop
