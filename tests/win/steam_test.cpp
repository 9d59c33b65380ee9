// Steam's files and folders: the key-tree parsers on texts, and a fake Steam installation
// under a temporary home folder.
#include "quillmar/win/steam.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.hpp"

namespace quillmar::win {
namespace {

namespace fs = std::filesystem;

// Builds one account block as Steam lays it out, with the quoted id over a braced body. The body
// goes in verbatim, so callers supply their own quotes, escapes and line breaks. That lets a test
// put malformed pairs or a nested block inside.
std::string user_block(std::string_view id, std::string_view body) {
    return "\t\"" + std::string(id) + "\"\n\t{\n" + std::string(body) + "\t}\n";
}
// Wraps the joined blocks in the outer "users" key, under which the parser looks for accounts.
std::string users_file(std::string_view blocks) {
    return "\"users\"\n{\n" + std::string(blocks) + "}\n";
}

TEST(SteamLoginUsers, ParsesBlocksAsSteamWritesThem) {
    // Key names match in any letter case, and spaces around a persona name are trimmed. The flag
    // counts when its value is exactly "1": "01" and "true" both read as false. A number may carry
    // a plus sign, so "+7" gives 7, while "-5", "12abc" and 2^64 fall back to 0 without costing
    // the user its place in the list.
    const std::string text = users_file(
        user_block("76561197960287930",
                   "\t\t\"AccountName\"\t\t\"acc\"\n\t\t\"PersonaName\"\t\t\"  Night fall \"\n"
                   "\t\t\"MostRecent\"\t\t\"1\"\n\t\t\"Timestamp\"\t\t\"1700000000\"\n") +
        user_block("not-a-number",
                   "\"PERSONANAME\" \"Caps\" \"mostrecent\" \"01\" "
                   "\"TIMESTAMP\" \"+7\"\n") +
        user_block("3", "\"personaname\" \"   \" \"MostRecent\" \"1\"\n") +  // blank name
        user_block("4", "\"AccountName\" \"no persona\"\n") +                // no name
        user_block("5",
                   "\"PersonaName\" \"Say \\\"hi\\\" \\\\o/\" \"MostRecent\" \"true\" "
                   "\"Timestamp\" \"-5\"\n") +
        user_block("6",
                   "\"PersonaName\" \"Outer\" \"Timestamp\" \"12abc\"\n"
                   "\"nested\" { \"PersonaName\" \"Inner\" \"Timestamp\" \"9\" }\n") +
        user_block("7", "\"PersonaName\" \"Big\" \"Timestamp\" \"18446744073709551616\"\n"));
    // Seven blocks give five users, in file order: 3 and 4 drop out for want of a name. An id that
    // is not a number becomes 0, and the pairs inside "nested" do not replace the outer ones, so
    // user 6 keeps "Outer" and timestamp 0.
    const std::vector<SteamUser> expected = {
        {"Night fall", 76561197960287930ULL, 1700000000, true},
        {"Caps", 0, 7, false},
        {"Say \"hi\" \\o/", 5, 0, false},
        {"Outer", 6, 0, false},
        {"Big", 7, 0, false},  // above the u64 range
    };
    EXPECT_EQ(steam_parse_loginusers(text), expected);
}

// Damaged text must still yield the users that can be read, without an error. In the first case
// user 1 keeps timestamp 0: the 5 written in the second block does not reach it.
TEST(SteamLoginUsers, OddTokens) {
    // A key without a value takes the closing brace as its value: the block stays open and
    // the next one's pairs join it.
    EXPECT_EQ(
        steam_parse_loginusers(users_file(user_block("1", "\"PersonaName\" \"A\" \"Stray\"\n") +
                                          user_block("2", "\"Timestamp\" \"5\"\n"))),
        (std::vector<SteamUser>{{"A", 1, 0, false}}));
    // An unterminated quote at the end still gives its token.
    EXPECT_EQ(steam_parse_loginusers("\"users\" { \"9\" { \"PersonaName\" \"Open ended"),
              std::vector<SteamUser>{});
    // User 9 counts because its own block is closed, although "users" is not. User 10 is cut off
    // inside its block and is left out. Its text ends in a lone backslash, so the escape has no
    // character after it and the reader must stop at the end of the text.
    EXPECT_EQ(steam_parse_loginusers("\"users\" { \"9\" { \"PersonaName\" \"Open\" } "
                                     "\"10\" { \"PersonaName\" \"Tail\\"),
              (std::vector<SteamUser>{{"Open", 9, 0, false}}));
    EXPECT_EQ(steam_parse_loginusers(""), std::vector<SteamUser>{});
    // Closing braces with nothing open, a pair outside "users" and opening braces without a key
    // all pass without yielding a user.
    EXPECT_EQ(steam_parse_loginusers("}}} \"x\" \"y\" {{{"), std::vector<SteamUser>{});
}

TEST(SteamLoginUsers, PicksTheActiveElseTheMostRecentUser) {
    // The flag outranks the time: the first user wins with 100 against 200.
    const std::vector<SteamUser> recent_beats_newer = {{"First", 1, 100, true},
                                                       {"Second", 2, 200, false}};
    EXPECT_EQ(steam_pick_persona(recent_beats_newer, std::nullopt), "First");
    // With no flag set and equal times, the later entry wins.
    const std::vector<SteamUser> tie = {{"First", 1, 100, false}, {"Second", 2, 100, false}};
    EXPECT_EQ(steam_pick_persona(tie, std::nullopt), "Second");
    // The larger time wins from the first place too, so position decides nothing but ties.
    const std::vector<SteamUser> newer = {{"First", 1, 300, false}, {"Second", 2, 100, false}};
    EXPECT_EQ(steam_pick_persona(newer, std::nullopt), "First");

    const std::vector<SteamUser> active = {{"Recent", 1, 100, true},
                                           {"Active", 76561197960287930ULL, 0, false}};
    // The active user is given as a 32-bit account number, which is the low half of the 64-bit id:
    // 76561197960287930 - 76561197960265728 = 22202. The match outranks the other user's flag and
    // newer time.
    EXPECT_EQ(steam_pick_persona(active, 22202), "Active");
    EXPECT_EQ(steam_pick_persona(active, 22203), "Recent");  // no such user
    EXPECT_EQ(steam_pick_persona(active, 0), "Recent");
    EXPECT_EQ(steam_pick_persona({}, 22202), std::nullopt);
}

TEST(SteamRegistry, ActiveUserUnderActiveProcess) {
    // Gives a registry text with the full chain of keys down to Steam. The key holding ActiveUser
    // and its value are the parts that vary, so a case can break either one alone.
    const auto registry = [](std::string_view process_key, std::string_view value) {
        return "\"Registry\"\n{\n\"HKCU\"\n{\n\"Software\"\n{\n\"Valve\"\n{\n\"Steam\"\n{\n"
               "\"SteamPath\" \"/home/u/.local/share/Steam\"\n\"" +
               std::string(process_key) + "\"\n{\n\"pid\" \"4242\"\n\"ActiveUser\" \"" +
               std::string(value) + "\"\n}\n}\n}\n}\n}\n}\n";
    };
    EXPECT_EQ(steam_parse_active_user(registry("ActiveProcess", "22202")), 22202u);
    EXPECT_EQ(steam_parse_active_user(registry("activeprocess", "4294967295")), 4294967295u);
    // One above the 32-bit maximum is refused; cut to 32 bits it would have become 0.
    EXPECT_EQ(steam_parse_active_user(registry("ActiveProcess", "4294967296")), std::nullopt);
    // Zero stands for no active user, so callers see the same empty result as for a missing value.
    EXPECT_EQ(steam_parse_active_user(registry("ActiveProcess", "0")), std::nullopt);
    EXPECT_EQ(steam_parse_active_user(registry("ActiveProcess", "x1")), std::nullopt);
    EXPECT_EQ(steam_parse_active_user(registry("Other", "22202")), std::nullopt);
    // The value counts under its whole key path, not wherever the name turns up.
    EXPECT_EQ(steam_parse_active_user("\"ActiveUser\" \"22202\""), std::nullopt);
}

TEST(SteamPaths, EqualByComponents) {
    // A trailing slash makes two std::filesystem paths unequal under ==, so the first row needs a
    // comparison of its own. Whole components are compared, with letter case, so "Steam2" does not
    // pass for "Steam".
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/home/u/Steam", "/home/u/Steam/", true},
        {"/home/u//Steam", "/home/u/Steam", true},
        {"/home/u/Steam", "/home/u/steam", false},
        {"/home/u/Steam", "/home/u/Steam2", false},
        {"/", "/", true},
        {"/a/./b", "/a/b", false},  // nothing is resolved
    };
    for (const auto& [a, b, equal] : cases)
        EXPECT_EQ(steam_paths_equal(a, b), equal) << a << " " << b;
}

// A home folder of the test's own, with HOME pointing at it.
class FakeSteam : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    // HOME belongs to the whole process, so later tests would otherwise inherit this folder. A
    // variable that was unset is removed again, not left as an empty string.
    void TearDown() override {
        if (old_home_)
            ::setenv("HOME", old_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    static void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the code under test opens the file. An existing file is replaced.
        std::ofstream(path, std::ios::binary) << text;
    }
    fs::path home() const { return home_.path(); }
    fs::path native() const { return home() / ".local/share/Steam"; }
    fs::path flatpak() const {
        return home() / ".var/app/com.valvesoftware.Steam/.local/share/Steam";
    }
    static fs::path dota_log(const fs::path& root) {
        return root / "steamapps/common/dota 2 beta/game/dota/console.log";
    }

    test::TempDir home_{"quillmar-steam-home"};
    std::optional<std::string> old_home_;
};

TEST_F(FakeSteam, NoSteamGivesTheKnownRootsOnly) {
    EXPECT_EQ(steam_install_dir(), std::nullopt);
    EXPECT_EQ(steam_read_loginusers(), std::nullopt);
    EXPECT_EQ(steam_persona_names(), std::vector<std::string>{});
    EXPECT_EQ(steam_active_persona(), std::nullopt);

    // Without a Steam folder the known roots are listed in a fixed order, whether or not they
    // exist; finding a log among them is a separate step.
    EXPECT_EQ(console_log_candidates(GameId::dota2, std::nullopt),
              (std::vector<fs::path>{dota_log(home() / ".steam/steam"), dota_log(native()),
                                     dota_log(flatpak())}));
    EXPECT_EQ(console_log_candidates(GameId::cs2, std::nullopt)[1],
              native() / "steamapps/common/Counter-Strike Global Offensive/game/csgo/console.log");
    EXPECT_EQ(console_log_candidates(GameId::lol, native()), std::vector<fs::path>{});
    EXPECT_EQ(console_log_find(GameId::lol, native()), std::nullopt);
    EXPECT_EQ(console_log_find(GameId::dota2, std::nullopt), std::nullopt);

    // The Flatpak alone.
    fs::create_directories(flatpak());
    // The bare folder is enough to count as an installation; no file in it is needed.
    EXPECT_EQ(steam_install_dir(), flatpak());
}

TEST_F(FakeSteam, FindsTheSteamFolderItsLibrariesUsersAndTheConsoleLog) {
    // The native install with its ~/.steam/steam link, and a second library elsewhere.
    fs::create_directories(native());
    fs::create_directories(home() / ".steam");
    fs::create_directory_symlink(native(), home() / ".steam/steam");
    test::TempDir library_dir("quillmar-steam-library");
    const fs::path library = library_dir.path() / "SteamLibrary";
    const fs::path library_case = library_dir.path() / "steamlibrary";
    // Entry 0 is the Steam folder itself, 2 repeats 1 with a trailing slash, 3 differs from 1 in
    // letter case, and 4 has escaped backslashes.
    write(native() / "steamapps/libraryfolders.vdf",
          "\"libraryfolders\"\n{\n"
          "\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
              native().string() +
              "\"\n\t\t\"label\"\t\t\"\"\n\t}\n"
              "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
              library.string() +
              "\"\n\t}\n"
              "\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" +
              library.string() +
              "/\"\n\t}\n"
              "\t\"3\"\n\t{\n\t\t\"path\"\t\t\"" +
              library_case.string() +
              "\"\n\t}\n"
              "\t\"4\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\Games\\\\Steam\"\n\t}\n}\n");
    write(native() / "config/loginusers.vdf",
          users_file(user_block("76561197960287930", "\"PersonaName\" \"Active One\"\n") +
                     user_block("76561197960265729",
                                "\"PersonaName\" \"Recent One\" "
                                "\"MostRecent\" \"1\"\n")));

    const auto steam = steam_install_dir();
    ASSERT_TRUE(steam);
    EXPECT_EQ(*steam, fs::canonical(native()));
    // Five entries give four folders: the Steam folder comes first and once, and entry 2 merges
    // into 1. Entry 4 is kept although no such folder exists here.
    EXPECT_EQ(steam_library_folders(*steam),
              (std::vector<fs::path>{*steam, library, library_case, "D:\\Games\\Steam"}));

    // The known roots follow the libraries; the two that name the Steam folder are not
    // listed again.
    const std::vector<fs::path> candidates = console_log_candidates(GameId::dota2, steam);
    EXPECT_EQ(candidates,
              (std::vector<fs::path>{dota_log(*steam), dota_log(library), dota_log(library_case),
                                     dota_log("D:\\Games\\Steam"), dota_log(flatpak())}));
    EXPECT_EQ(console_log_find(GameId::dota2, steam), std::nullopt);
    // An empty file is enough, as the search goes by existence. The later library gets its log
    // first, so that the next write can show that list order decides.
    write(dota_log(library_case), "");
    EXPECT_EQ(console_log_find(GameId::dota2, steam), dota_log(library_case));
    write(dota_log(library), "");
    EXPECT_EQ(console_log_find(GameId::dota2, steam), dota_log(library));    // the earlier one
    EXPECT_EQ(console_log_find(GameId::dota2, std::nullopt), std::nullopt);  // not a known root

    EXPECT_EQ(steam_persona_names(), (std::vector<std::string>{"Active One", "Recent One"}));
    // No registry file exists yet, so the choice falls to the MostRecent flag. The file written
    // next turns it to the other user, which is why it must come after this check.
    EXPECT_EQ(steam_active_persona(), "Recent One");
    write(home() / ".steam/registry.vdf",
          "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"ActiveProcess\" "
          "{ \"ActiveUser\" \"22202\" } } } } } }");
    EXPECT_EQ(steam_active_user(), 22202u);
    EXPECT_EQ(steam_active_persona(), "Active One");
}

TEST_F(FakeSteam, AnUnreadableLibraryListLeavesTheSteamFolder) {
    fs::create_directories(native());
    // A lone 0xE9 byte is not valid UTF-8. The list then shrinks to the folder passed in and does
    // not come back empty.
    write(native() / "steamapps/libraryfolders.vdf", "\"path\" \"/caf\xE9\"");
    EXPECT_EQ(steam_library_folders(native()), std::vector<fs::path>{native()});
    write(native() / "config/loginusers.vdf", "\"users\" { \"1\" { \"PersonaName\" \"\xFF\" } }");
    // Undecodable text gives no value at all, unlike readable text without users, which parses to
    // an empty list.
    EXPECT_EQ(steam_read_loginusers(), std::nullopt);
    EXPECT_EQ(steam_persona_names(), std::vector<std::string>{});
}

// Steam's files are read while a pipeline starts, on the UI thread: FIFOs under their names
// are passed over at once, as if the files were missing.
TEST_F(FakeSteam, FifosUnderSteamsFileNamesAreNotWaitedFor) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the test instead of failing it.
    for (const fs::path& path : {native() / "steamapps/libraryfolders.vdf",
                                 native() / "config/loginusers.vdf", home() / ".steam/registry.vdf"}) {
        fs::create_directories(path.parent_path());
        // This must stop the test on failure: with no FIFO in place the path would just be
        // missing, and the checks below would pass without proving anything.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }
    EXPECT_EQ(steam_library_folders(native()), std::vector<fs::path>{native()});
    EXPECT_EQ(steam_read_loginusers(), std::nullopt);
    EXPECT_EQ(steam_active_user(), std::nullopt);
    EXPECT_EQ(steam_active_persona(), std::nullopt);
}

}  // namespace
}  // namespace quillmar::win
