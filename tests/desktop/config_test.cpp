/*
 * Exercises loading and saving of the settings file on real files in a temporary folder, with log
 * messages captured. A test usually puts a text at the path, calls `config_load` or `config_save`,
 * and then compares three things: the returned record, the bytes left on disk (the file, its
 * `.bad` copy, the `.tmp` file) and the warnings. The load tests cover rejected files, overlong
 * texts and migration by stored version; the save tests cover errors, leftovers at the temporary
 * name, parallel writers and a killed process. Two tests fork, so what happens in their child
 * reaches the parent only through the files and the exit status.
 */
#include "quillmar/desktop/config.hpp"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string, not a failure, so a comparison
// with the expected text also proves that the file is there.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line runs. Existing content is replaced. The parent folder must exist, and a failed
// write is not reported here.
void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// GoogleTest builds a new fixture for each test, so no file or log entry carries over. `dir` must
// stay declared before `file` and `bad`: members are initialised in declaration order and both
// paths are built from it.
class ConfigFile : public ::testing::Test {
  protected:
    test::TempDir dir{"quillmar-config"};
    fs::path file = dir.path() / "config.json";
    fs::path bad = dir.path() / "config.json.bad";
    test::LogCapture log;

    std::size_t warnings() const { return log.find(spdlog::level::warn, "").size(); }
};

TEST_F(ConfigFile, MissingFileGivesDefaultsSilentlyAndNoFileUntilTheFirstSave) {
    EXPECT_EQ(config_load(file), app_config_default());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(ConfigFile, NotUtf8IsReportedAndKeptAsideThroughLaterSaves) {
    // 0xE9 opens a three-byte sequence in UTF-8, but a plain `t` follows, so the text is not valid
    // UTF-8. The hex escape ends at `t` because that is not a hex digit; a letter from a to f
    // there would be read as part of the escape.
    const std::string not_utf8 = "{\"version\":6,\"user_lang\":\"en\"} \xe9t\xe9\n";
    put(file, not_utf8);
    EXPECT_EQ(config_load(file), app_config_default());
    // The load itself leaves the rejected file alone; only the save below replaces it.
    EXPECT_EQ(slurp(file), not_utf8);
    EXPECT_EQ(slurp(bad), not_utf8);  // byte for byte
    const auto warned = log.find(spdlog::level::warn, "config is invalid");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message,
              "config is invalid (the file is not valid UTF-8 text); starting with defaults");

    // The next save replaces the file; the player's copy stays.
    ASSERT_TRUE(config_save(app_config_default(), file));
    EXPECT_EQ(slurp(file), app_config_to_json_pretty(app_config_default()));
    EXPECT_EQ(slurp(bad), not_utf8);
}

TEST_F(ConfigFile, UnreadableFileIsReportedWithItsCause) {
    // On Linux a directory can be opened for reading, but the read then fails with "Is a
    // directory", so this reaches the read error and not the missing-file case.
    fs::create_directory(file);  // exists, but cannot be read as a file
    EXPECT_EQ(config_load(file), app_config_default());
    const auto warned = log.find(spdlog::level::warn, "config is invalid");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "config is invalid (cannot read " + file.string() +
                                     ": Is a directory); starting with defaults");
    // With no bytes read there is nothing to copy, and the directory is not moved aside either.
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_TRUE(fs::is_directory(file));
}

// Runs `body` in a child process as a user whom a file's mode can keep from reading it: the
// user itself, or "nobody" with `dir` made its own when the test runs as root (root reads any
// file). A failure in the child fails the test.
void as_plain_user(const fs::path& dir, const std::function<void()>& body) {
    // Exit status for "could not switch user". It has to differ from the 0 and 1 that the child
    // uses for its test result, so that the parent can skip instead of fail.
    constexpr int kCannotChangeUser = 77;
    // The child works on a copy of the memory: failures recorded and variables changed there are
    // not seen by the parent, which learns the outcome from the exit status alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0) {
            constexpr uid_t nobody = 65534;
            // The user id goes last: changing the owner, the groups and the group id needs root's
            // rights, which are gone after `setresuid`. The supplementary groups are dropped too,
            // or the child would keep the access they give.
            if (::chown(dir.c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(kCannotChangeUser);
        }
        // A failed ASSERT inside `body` returns from the lambda only, so control still comes here
        // and `HasFailure` reports it. `_exit` then ends the child without running destructors,
        // which leaves the fixture and its folder to the parent.
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // This must come before the check below, which would count the special status as a failure.
    // The skip returns from this helper and marks the running test as skipped.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotChangeUser)
        GTEST_SKIP() << "running as root, and the test could not become an unprivileged user";
    // A child ended by a signal has no exit status and fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the unprivileged part failed (its output is above); status " << status;
}

// A file this user may not read cannot be copied aside: it is moved aside instead, so that
// the next save does not replace the player's settings. Only when the folder does not let it
// be moved either is the player's file left in place with a warning.
TEST_F(ConfigFile, UnreadableFileIsMovedAsideWhenItCannotBeCopied) {
    as_plain_user(dir.path(), [&] {
        const std::string text = R"({"version":6,"user_lang":"de"})";
        put(file, text);
        ASSERT_EQ(::chmod(file.c_str(), 0), 0);
        // `access` checks the real user id, not the effective one. `as_plain_user` sets both when
        // it leaves root, so the answer matches what opening the file would give.
        ASSERT_NE(::access(file.c_str(), R_OK), 0) << "this user reads a file of mode 000";
        std::optional<ConfigReset> reset;
        EXPECT_EQ(config_load(file, reset), app_config_default());
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->kept_as, bad);
        // Renaming needs write permission on the folder, not on the file, so it works where a copy
        // fails.
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(fs::exists(bad));
        const auto warned = log.find(spdlog::level::warn, "");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].message, "config is invalid (cannot read " + file.string() +
                                         ": Permission denied); starting with defaults");
        // The next save writes a new file; the player's stays as it was.
        ASSERT_TRUE(config_save(app_config_default(), file));
        // The rename kept mode 000, so the owner has to give itself read access before the content
        // can be compared.
        ASSERT_EQ(::chmod(bad.c_str(), 0600), 0);
        EXPECT_EQ(slurp(bad), text);

        // A folder that may not be changed keeps the file where it is, and says so.
        const fs::path locked = dir.path() / "locked";
        fs::create_directory(locked);
        put(locked / "config.json", text);
        ASSERT_EQ(::chmod((locked / "config.json").c_str(), 0), 0);
        // Mode 0500 lets the folder be listed and entered but not changed, so the rename fails
        // too. The mode is put back at the end because deleting the folder's content needs write
        // permission.
        ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
        // Cleared so that the check below shows what the second load reported, not what the first
        // one left.
        reset.reset();
        EXPECT_EQ(config_load(locked / "config.json", reset), app_config_default());
        ASSERT_TRUE(reset);
        // `reset` is filled, since defaults were used, but it names no kept copy: the two facts
        // are reported separately.
        EXPECT_EQ(reset->kept_as, std::nullopt);
        EXPECT_TRUE(fs::exists(locked / "config.json"));
        const auto kept = log.find(spdlog::level::warn, "could not keep the invalid config as ");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].message, "could not keep the invalid config as " +
                                       (locked / "config.json.bad").string() +
                                       ": Permission denied");
        ::chmod(locked.c_str(), 0700);
    });
}

// A file larger than a settings file can be is not read whole: it is refused and kept aside
// like an invalid one. Up to that size a valid file is read.
TEST_F(ConfigFile, TooLargeFileIsRefusedAndKeptAside) {
    // Builds a valid settings text of exactly `bytes` bytes by padding the brand text. The head is
    // 54 bytes and the tail 3, so `with_brand(100)` holds 43 letters. A size below 57 would make
    // the unsigned subtraction wrap around.
    const auto with_brand = [](std::size_t bytes) {
        const std::string head = R"({"version":6,"user_lang":"de","stream":{"brand_text":")";
        const std::string tail = R"("}})";
        return head + std::string(bytes - head.size() - tail.size(), 'q') + tail;
    };
    const std::string too_large = with_brand(kConfigFileMaxBytes + 1);
    put(file, too_large);
    std::optional<ConfigReset> reset;
    EXPECT_EQ(config_load(file, reset), app_config_default());
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->kept_as, bad);
    EXPECT_EQ(slurp(bad).size(), too_large.size());
    EXPECT_EQ(slurp(file).size(), too_large.size());  // left in place until the next save
    const auto warned = log.find(spdlog::level::warn, "config is invalid");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message,
              "config is invalid (the file is larger than 1024 KiB); starting with defaults");

    // Exactly at the limit the file is still read. Its brand text is far beyond the 200 characters
    // that are kept, so the empty `reset` below also shows that cutting a text does not count as a
    // reset.
    put(file, with_brand(kConfigFileMaxBytes));
    reset.reset();
    EXPECT_EQ(config_load(file, reset).user_lang, Lang::de);
    EXPECT_FALSE(reset);
}

// Texts no page lets the player type that long are cut to their first characters (whole
// characters: the cut never splits one) when the settings are read; a console-log path no
// file can have is dropped. Each is logged; texts within their length stay as they are.
TEST_F(ConfigFile, LongFreeTextsAreCutWhenRead) {
    AppConfig c = app_config_default();
    // `n` counts pieces, not characters: 40 times `ctrl+` is 200 characters.
    const auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    c.stream.brand_text = repeat("\u26A1\u0436", 150);  // 300 characters of 3 and 2 bytes
    c.consent = Consent{.version = 3, .accepted_at = repeat("9", 100)};
    c.translation.incoming = repeat("i", 65);
    c.translation.fallback = repeat("f", 64);  // at its length: kept
    c.hotkeys.mark = repeat("ctrl+", 40);
    // The slash makes this path 4097 characters, one more than the 4096 of the cs2 path below,
    // which is kept.
    c.games[GameId::dota2] = GameSettings{.console_log = "/" + repeat("d", 4096),
                                          .my_name = repeat("\u0416", 70),
                                          .detected_name = repeat("n", 64)};
    c.games[GameId::cs2] = GameSettings{.console_log = "/" + repeat("d", 4095)};
    put(file, app_config_to_json_pretty(c));

    const AppConfig loaded = config_load(file);
    // The limit counts characters, not bytes: 100 pairs are 200 characters but 500 bytes.
    EXPECT_EQ(loaded.stream.brand_text, repeat("\u26A1\u0436", 100));
    EXPECT_EQ(loaded.consent->accepted_at, repeat("9", 64));
    EXPECT_EQ(loaded.translation.incoming, repeat("i", 64));
    EXPECT_EQ(loaded.translation.fallback, repeat("f", 64));
    // Twelve pieces make 60 characters and the next four complete the 64. The cut limits the
    // length only; the result need not be a combo that reads.
    EXPECT_EQ(loaded.hotkeys.mark, repeat("ctrl+", 12) + "ctrl");
    EXPECT_EQ(loaded.games.at(GameId::dota2).console_log, std::nullopt);
    EXPECT_EQ(loaded.games.at(GameId::dota2).my_name, repeat("\u0416", 64));
    EXPECT_EQ(loaded.games.at(GameId::dota2).detected_name, repeat("n", 64));
    EXPECT_EQ(loaded.games.at(GameId::cs2).console_log, "/" + repeat("d", 4095));
    std::vector<std::string> warned;
    for (const auto& event : log.find(spdlog::level::warn, "")) warned.push_back(event.message);
    // The list is complete, so it also proves that the texts exactly at their limit caused no
    // warning. The order of the warnings is left open.
    EXPECT_THAT(warned,
                ::testing::UnorderedElementsAre(
                    "stream.brand_text is longer than 200 characters: only its first 200 are kept",
                    "consent.accepted_at is longer than 64 characters: only its first 64 are kept",
                    "translation.incoming is longer than 64 characters: only its first 64 are kept",
                    "a hotkey is longer than 64 characters: only its first 64 are kept",
                    "a game's my_name is longer than 64 characters: only its first 64 are kept",
                    "a game's console_log is longer than a path can be: not used"));
}

TEST_F(ConfigFile, InvalidFileIsReportedCopiedAsideAndLeftInPlace) {
    // Three ways to be invalid: the wrong JSON type, a second value after the first, and a port
    // above the 65535 that fits in 16 bits.
    for (std::string_view text : {"null", "{} {}", R"({"stream":{"port":70000}})"}) {
        put(file, text);
        EXPECT_EQ(config_load(file), app_config_default()) << text;
        EXPECT_EQ(slurp(file), text);
        EXPECT_EQ(slurp(bad), text);  // a later invalid file replaces the earlier copy
    }
    const auto warned = log.find(spdlog::level::warn, "config is invalid");
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_EQ(
        warned[0].message,
        "config is invalid (invalid type: null, expected struct AppConfig at line 1 column 4); "
        "starting with defaults");
    EXPECT_EQ(warned[0].target, "quillmar_desktop::config");
    // Column 23 is the last digit of the number: 18 characters come before it and it has five.
    EXPECT_EQ(
        warned[2].message,
        "config is invalid (invalid value: integer `70000`, expected u16 at line 1 column 23); "
        "starting with defaults");
}

TEST_F(ConfigFile, EmptyObjectIsMigratedAndRewritten) {
    // A file without a version counts as an old one, so the migration steps run on it and the
    // result is saved.
    put(file, "{}");
    AppConfig want = app_config_default();
    want.ui_lang = Lang::zh;
    EXPECT_EQ(config_load(file), want);
    EXPECT_EQ(slurp(file), app_config_to_json_pretty(want));
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
    EXPECT_EQ(warnings(), 0u);
}

// A stored file of `version` with `body` members, loaded.
struct Migration {
    // Written into the file as its stored version; it decides which steps run.
    std::uint32_t version;
    // Bare JSON members without the outer braces, because the test puts them after the version
    // inside one object.
    std::string_view body;
    std::function<void(const AppConfig&)> check;
};

TEST_F(ConfigFile, MigrationStepsRunByStoredVersion) {
    // Neighbouring versions are paired on purpose: a value that a step changes at one version
    // appears again at the next, where it must survive. The capture flag is cleared at version 1
    // and kept at 2; an unset `ui_lang` is filled at 4 and stays unset at 5.
    const Migration cases[] = {
        {1, R"("overlay":{"exclude_from_capture":true})",
         [](const AppConfig& c) { EXPECT_FALSE(c.overlay.exclude_from_capture); }},
        {2,
         R"("overlay":{"exclude_from_capture":true},"translation":{"incoming":"sonnet","outgoing":"sonnet","trashtalk":"sonnet","fallback":"gemini-flash-lite"})",
         [](const AppConfig& c) {
             EXPECT_TRUE(c.overlay.exclude_from_capture);
             // The same value is replaced in the two fields below but kept here: the step goes by
             // field, not by the text alone.
             EXPECT_EQ(c.translation.incoming, "sonnet");
             EXPECT_EQ(c.translation.outgoing, "gpt-6-luna-fast");
             EXPECT_EQ(c.translation.trashtalk, "gpt-6-luna-fast");
             EXPECT_EQ(c.translation.fallback, "deepseek-flash");
         }},
        {2, R"("translation":{"outgoing":"Sonnet","fallback":null})",
         [](const AppConfig& c) {
             // The step matches the exact spelling, so a capital letter is enough to keep the
             // value.
             EXPECT_EQ(c.translation.outgoing, "Sonnet");
             // Null is a stored choice and is not filled with the new fallback.
             EXPECT_EQ(c.translation.fallback, std::nullopt);
         }},
        {3, R"("translation":{"outgoing":"sonnet"},"stream":{"brand_text":"Tovenik by Tovenik!"})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.translation.outgoing, "sonnet");
             // Both occurrences are replaced, and the text around them stays.
             EXPECT_EQ(c.stream.brand_text, "Quillmar AI by Quillmar AI!");
         }},
        {4, R"("stream":{"brand_text":"Tovenik"},"ui_lang":null,"user_lang":"ru")",
         [](const AppConfig& c) {
             EXPECT_EQ(c.stream.brand_text, "Tovenik");
             // The interface language was null, so it is taken from `user_lang`.
             EXPECT_EQ(c.ui_lang, Lang::ru);
         }},
        {5, R"("ui_lang":null,"user_lang":"ru","stream":{"brand_text":"Live by Morvel AI"})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.ui_lang, std::nullopt);
             EXPECT_EQ(c.stream.brand_text, "Live by Quillmar AI");
         }},
    };
    for (const auto& m : cases) {
        SCOPED_TRACE(m.body);
        // Doubled braces are literal braces in the format string, so version 4 gives
        // `{"version":4,` followed by the body and `}`.
        put(file, fmt::format(R"({{"version":{},{}}})", m.version, m.body));
        const AppConfig loaded = config_load(file);
        EXPECT_EQ(loaded.version, config_version);
        m.check(loaded);
        // The migrated record was saved at once.
        auto stored = app_config_from_json(slurp(file));
        ASSERT_TRUE(stored);
        // Since the stored record equals the loaded one, current version included, the next load
        // has nothing left to migrate.
        EXPECT_EQ(*stored, loaded);
    }
}

TEST_F(ConfigFile, CurrentOrNewerVersionIsLeftAsItIsAndGameIsReset) {
    const std::string newer = R"({"version":7,"game":"lol","ui_lang":null})";
    put(file, newer);
    const AppConfig loaded = config_load(file);
    // The higher number is kept in memory, not lowered to the version this program knows.
    EXPECT_EQ(loaded.version, 7u);
    EXPECT_EQ(loaded.ui_lang, std::nullopt);
    EXPECT_EQ(loaded.game, GameId::dota2);
    // The game was reset in the loaded record only; that change alone does not cause a save.
    EXPECT_EQ(slurp(file), newer);

    const std::string current = R"({"version":6,"game":"lol"})";
    put(file, current);
    EXPECT_EQ(config_load(file), app_config_default());
    EXPECT_EQ(slurp(file), current);
}

TEST_F(ConfigFile, FailedSaveAfterMigrationIsLoggedAndTheRecordStillUsed) {
    put(file, R"({"version":4,"user_lang":"ja"})");
    fs::create_directory(dir.path() / "config.json.tmp");  // the temporary file cannot be written
    const AppConfig loaded = config_load(file);
    EXPECT_EQ(loaded.ui_lang, Lang::ja);
    EXPECT_EQ(loaded.version, config_version);
    const auto warned = log.find(spdlog::level::warn, "saving the updated config failed: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "saving the updated config failed: Is a directory");
    // The file still says version 4, so the next load can run the migration again and no setting
    // is lost.
    EXPECT_EQ(slurp(file), R"({"version":4,"user_lang":"ja"})");
}

TEST_F(ConfigFile, SaveCreatesTheFolderAndReportsTheSystemError) {
    const fs::path nested = dir.path() / "gone" / "deeper" / "config.json";
    AppConfig c;
    c.user_lang = Lang::pl;
    ASSERT_TRUE(config_save(c, nested));
    EXPECT_EQ(config_load(nested).user_lang, Lang::pl);
    // The second save shows that the folders are created whenever they are missing, not just the
    // first time.
    fs::remove_all(dir.path() / "gone");
    ASSERT_TRUE(config_save(c, nested));
    EXPECT_TRUE(fs::exists(nested));

    // A regular file stands where a folder is needed, so neither the folder nor the file in it can
    // be created.
    put(dir.path() / "plain", "x");
    auto failed = config_save(c, dir.path() / "plain" / "config.json");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().message().empty());
}

// Whatever waits at the temporary file's name is replaced, never written through: a link
// planted there (to a file of the player's, or to nothing yet) leaves its target alone, and
// the settings file ends up a regular file of its own, not that link.
TEST_F(ConfigFile, WhatLiesAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
    const fs::path tmp = dir.path() / "config.json.tmp";
    const fs::path victim = dir.path() / "victim.txt";
    const fs::path nowhere = dir.path() / "created-through-the-link";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to an existing file", [&] { fs::create_symlink(victim, tmp); }},
        {"a link to nothing", [&] { fs::create_symlink(nowhere, tmp); }},
        {"the leftover of a save cut short", [&] { put(tmp, "{\"version\":6,"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(victim, "the player's own file");
        c.plant();
        AppConfig config;
        // The width is 601, 602 and 603 in turn, so a file left by the round before cannot pass
        // for this round's save.
        config.overlay.width = static_cast<std::uint32_t>(600 + ++n);
        ASSERT_TRUE(config_save(config, file));
        EXPECT_EQ(slurp(victim), "the player's own file");
        // `symlink_status` looks at the name itself and does not follow a link. A plain `exists`
        // on `tmp` would be false for a link to nothing even if that link were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        auto saved = app_config_from_json(slurp(file));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->overlay.width, config.overlay.width);
    }
}

// Makes a record that can be recognised by its width, `n`, which must not be negative. The brand
// text has `n % 997 * 7` letters: 210 for 30, 231 for 1030, and at most 6972.
AppConfig numbered(int n) {
    AppConfig c;
    c.overlay.width = static_cast<std::uint32_t>(n);
    // Lengths vary so that a torn write could not pass for a whole file.
    c.stream.brand_text = std::string(static_cast<std::size_t>(n % 997) * 7, 'q');
    return c;
}

TEST_F(ConfigFile, ConcurrentSavesAlwaysLeaveAWholeFile) {
    // The file must exist before the reader starts, or its first reads would find nothing and
    // count as torn.
    ASSERT_TRUE(config_save(numbered(0), file));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            if (!app_config_from_json(slurp(file))) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&, t] {
            // Each writer has its own range of widths: writer 2 saves 2001 to 2030. All six share
            // one target path.
            for (int i = 1; i <= 30; ++i) EXPECT_TRUE(config_save(numbered(t * 1000 + i), file));
        });
    }
    // The order matters: the reader runs until the last writer is finished, and `done` must be set
    // before the reader is joined or the join would not return.
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    auto last = app_config_from_json(slurp(file));
    ASSERT_TRUE(last);
    // Whichever writer came last, its own earlier saves were already over, so the file holds a
    // thirtieth save: 30, 1030 and so on up to 5030.
    EXPECT_EQ(last->overlay.width % 1000, 30u);
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
}

TEST_F(ConfigFile, ProcessKilledWhileSavingNeverLeavesABrokenFile) {
    // A whole file exists from the start, so a child killed before its first save is finished
    // still leaves something valid to read.
    ASSERT_TRUE(config_save(numbered(1), file));
    // The wait grows from 2 ms to 18.5 ms over the twelve rounds, so that the kill falls at
    // different points of a save.
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no end, so the child cannot run on into the parent's part of the test;
            // the kill is what stops it.
            for (int i = 0;; ++i) (void)config_save(numbered(i), file);
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 1500));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Confirms that a signal ended the child and that it did not exit by itself. A temporary
        // file it left behind stays for the next round, whose saves must cope with it.
        ASSERT_TRUE(WIFSIGNALED(status));
        auto text = slurp(file);
        auto loaded = app_config_from_json(text);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().text();
    }
}

}  // namespace
}  // namespace quillmar
