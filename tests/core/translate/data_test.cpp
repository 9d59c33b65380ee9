/*
 * Looks up the data files built into the program and checks when a file in the folder named by
 * QUILLMAR_DATA_DIR takes their place. Each test sets or clears that variable before its first
 * lookup, so the caller's environment can't change the result. Built-in bytes are compared with
 * the source tree, while override cases write into a temporary folder and look the same name up
 * again. Where an override can't be used, the expected value comes from embedded_builtin, which
 * ignores the folder.
 */
#include "quillmar/core/translate/data.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Creates missing parent folders first, since opening a stream doesn't. Binary mode and an
// explicit length keep line ends, NULs and invalid UTF-8 exactly as given, and a second call
// replaces the old content.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened yields an empty string, which shows up as a mismatch in the
// comparison.
std::string source_file(std::string_view relative) {
    std::ifstream in(fs::path(QUILLMAR_SOURCE_DIR) / "data" / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The working folder changed for one test.
class ScopedCwd {
  public:
    // The old folder must be saved before the switch, and the initializer list guarantees that.
    // The working folder belongs to the whole process.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

  private:
    fs::path old_;
};

// Nine fixed names plus one style file per language. The expected total of 26 therefore means 17
// Lang values; a new language changes the total and needs its own style file.
const std::vector<std::string> kDataFiles = [] {
    std::vector<std::string> files{
        "providers.json",       "prompts/incoming.md",  "prompts/outgoing.md",
        "prompts/trashtalk.md", "glossary/common.json", "glossary/dota2.json",
        "glossary/cs2.json",    "glossary/lol.json",    "glossary/phrases.json"};
    for (const auto lang : enum_values<Lang>())
        files.push_back(fmt::format("styles/{}.md", enum_word(lang)));
    return files;
}();

TEST(EmbeddedData, HoldsTheTwentySixFilesByteForByte) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    ASSERT_EQ(kDataFiles.size(), 26u);
    for (const auto& path : kDataFiles) {
        SCOPED_TRACE(path);
        const auto text = embedded_data(path);
        EXPECT_TRUE(text.is_builtin());
        EXPECT_EQ(text.view(), source_file(path));
    }
}

TEST(EmbeddedData, VerbatimFilesKeepTheirSizesAndLineEnds) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    struct Case {
        std::string_view path;
        std::size_t bytes;
        bool crlf;
    };
    for (const auto& c :
         {Case{"providers.json", 12685, true}, Case{"prompts/incoming.md", 2357, false},
          Case{"prompts/outgoing.md", 1806, true}, Case{"prompts/trashtalk.md", 1096, false},
          Case{"glossary/common.json", 7127, false}, Case{"glossary/phrases.json", 6713, false},
          Case{"styles/en.md", 447, false}}) {
        SCOPED_TRACE(c.path);
        const auto text = embedded_data(c.path).view();
        EXPECT_EQ(text.size(), c.bytes);
        // Counts line feeds and those right after a carriage return. Equal counts mean CR LF
        // throughout, zero means plain LF throughout. A mixed text such as "a\r\nb\n" gives 2 and
        // 1 and fails either way.
        std::size_t lf = 0, crlf = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\n') continue;
            ++lf;
            if (i > 0 && text[i - 1] == '\r') ++crlf;
        }
        // Without this, a text with no line ends would pass the next check as 0 == 0.
        EXPECT_GT(lf, 0u);
        EXPECT_EQ(crlf, c.crlf ? lf : 0u);
        EXPECT_TRUE(text.ends_with('\n'));
    }
}

TEST(EmbeddedData, EveryLanguageHasAStyleNote) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    for (const auto lang : enum_values<Lang>()) {
        SCOPED_TRACE(enum_word(lang));
        const auto text = style_guide(lang);
        EXPECT_TRUE(text.view().starts_with("Style for ")) << text.view();
    }
    // Two full headings are pinned because the shared prefix alone wouldn't notice one language
    // getting another's note.
    EXPECT_TRUE(
        style_guide(Lang::en).view().starts_with("Style for English (international servers):\n"));
    EXPECT_TRUE(style_guide(Lang::zh_tw)
                    .view()
                    .starts_with("Style for Traditional Chinese (Taiwan / Hong Kong gamers):\n"));
}

TEST(EmbeddedData, OverrideFolderReplacesFileByFileAtEveryLookup) {
    test::TempDir dir;
    ScopedEnv env("QUILLMAR_DATA_DIR", dir.path().string());
    test::LogCapture logs;
    write_file(dir.path() / "prompts/incoming.md", "edited {{game}}\n");

    const auto incoming = embedded_data("prompts/incoming.md");
    EXPECT_FALSE(incoming.is_builtin());
    EXPECT_EQ(incoming.view(), "edited {{game}}\n");
    // The folder exists but lacks these two files, so each falls back on its own.
    EXPECT_TRUE(embedded_data("prompts/outgoing.md").is_builtin());
    EXPECT_TRUE(style_guide(Lang::ru).is_builtin());

    // An edit shows at the next lookup; nothing is cached.
    write_file(dir.path() / "prompts/incoming.md", "edited again\n");
    EXPECT_EQ(embedded_data("prompts/incoming.md").view(), "edited again\n");
    EXPECT_TRUE(logs.events().empty());
}

// Every case here must give the built-in text and log nothing; the log check at the end covers
// them all.
TEST(EmbeddedData, UnusableOverridesFallBackSilently) {
    test::TempDir dir;
    ScopedEnv env("QUILLMAR_DATA_DIR", dir.path().string());
    test::LogCapture logs;
    const auto builtin = [](std::string_view path) { return embedded_builtin(path).view(); };

    // 0xC3 opens a two-byte character, but 0x28 is not a continuation byte.
    write_file(dir.path() / "prompts/trashtalk.md", "bad \xC3\x28 bytes\n");  // not UTF-8
    EXPECT_EQ(embedded_data("prompts/trashtalk.md").view(), builtin("prompts/trashtalk.md"));

    fs::create_directories(dir.path() / "styles/en.md");  // a folder under the file's name
    EXPECT_EQ(embedded_data("styles/en.md").view(), builtin("styles/en.md"));

    // A FIFO is never opened for a blocking read.
    fs::create_directories(dir.path() / "glossary");
    // With no writer, opening this for a blocking read would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "glossary/phrases.json").c_str(), 0600), 0);
    EXPECT_EQ(embedded_data("glossary/phrases.json").view(), builtin("glossary/phrases.json"));

    write_file(dir.path() / "providers.json", "{}");
    ::chmod((dir.path() / "providers.json").c_str(), 0);
    // Root can read a file whatever its mode bits, so the fallback can only be expected for other
    // users.
    if (::geteuid() != 0) {
        EXPECT_EQ(embedded_data("providers.json").view(), builtin("providers.json"));
    }

    EXPECT_EQ(embedded_data("prompts/outgoing.md").view(),
              builtin("prompts/outgoing.md"));  // missing
    EXPECT_TRUE(logs.events().empty());
}

TEST(EmbeddedData, VariableThatIsNotUtf8IsIgnored) {
    test::TempDir dir;
    // 0xFF occurs nowhere in valid UTF-8. The override file does exist below this folder, so only
    // the folder's name can cause the fallback.
    const std::string bad = dir.path().string() + "/\xFF";
    write_file(fs::path(bad) / "prompts/incoming.md", "from a folder with a non-UTF-8 name\n");
    ScopedEnv env("QUILLMAR_DATA_DIR", bad);
    EXPECT_TRUE(embedded_data("prompts/incoming.md").is_builtin());
}

TEST(EmbeddedData, EmptyFolderNameMeansTheWorkingFolder) {
    test::TempDir dir;
    write_file(dir.path() / "styles/de.md", "Style for German (from the working folder):\n");
    ScopedCwd cwd(dir.path());
    {
        ScopedEnv env("QUILLMAR_DATA_DIR", "");
        EXPECT_EQ(style_guide(Lang::de).view(), "Style for German (from the working folder):\n");
    }
    // The working folder still holds styles/de.md here, which shows that an unset variable, unlike
    // an empty one, doesn't search it.
    ScopedEnv unset("QUILLMAR_DATA_DIR", std::nullopt);
    EXPECT_TRUE(style_guide(Lang::de).is_builtin());
}

TEST(EmbeddedData, ByteOrderMarkIsKept) {
    test::TempDir dir;
    ScopedEnv env("QUILLMAR_DATA_DIR", dir.path().string());
    // EF BB BF is valid UTF-8, so the file passes as an override and its mark reaches the caller
    // unstripped.
    write_file(dir.path() / "prompts/incoming.md", "\xEF\xBB\xBFwith a mark\n");
    EXPECT_EQ(embedded_data("prompts/incoming.md").view(), "\xEF\xBB\xBFwith a mark\n");
}

TEST(EmbeddedData, UnknownPathIsFatalUnlessTheOverrideHasIt) {
    // In this style the child process runs the test again from its start, so it makes its own
    // temporary folder before reaching the dying call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    ScopedEnv env("QUILLMAR_DATA_DIR", dir.path().string());
    EXPECT_DEATH(embedded_data("styles/xx.md"), "unknown embedded data file: styles/xx\\.md");
    // Names are matched by case: providers.json exists, Providers.json doesn't.
    EXPECT_DEATH(embedded_data("Providers.json"), "unknown embedded data file: Providers\\.json");

    write_file(dir.path() / "styles/xx.md", "Style for a language of our own:\n");
    EXPECT_EQ(embedded_data("styles/xx.md").view(), "Style for a language of our own:\n");
    EXPECT_DEATH(embedded_builtin("styles/xx.md"), "unknown embedded data file: styles/xx\\.md");
}

TEST(EmbeddedData, ConcurrentLookupsAgree) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // appends only to its own string.
    std::vector<std::string> seen(8);
    {
        // Leaving this block joins the threads, which must happen before the strings are compared.
        std::vector<std::jthread> threads;
        for (auto& s : seen)
            threads.emplace_back([&s] {
                for (const auto lang : enum_values<Lang>()) s += style_guide(lang).view();
            });
    }
    for (const auto& s : seen) EXPECT_EQ(s, seen.front());
}

}  // namespace
}  // namespace quillmar
