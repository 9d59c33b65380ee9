/*
 * Compares a folder of files compiled into the program with the same files on disk, and checks how
 * lookups behave. The folder object lists its paths and finds a file's bytes by exact path, and
 * repeated lookups must hand out the same memory even when threads race for the first one.
 */
#include "quillmar/core/support/embed.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillmar/embedded/embed_test_files.hpp"

namespace quillmar {
namespace {

// Binary mode avoids newline translation, which would break the comparison with the embedded
// bytes.
std::string read_fixture(const std::string& relative) {
    std::ifstream in(std::string(QUILLMAR_FIXTURES_DIR) + "/embed/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedFolder, HoldsEveryVisibleFileByteForByte) {
    const auto& folder = embedded::embed_test_files();
    EXPECT_EQ(folder.paths(), (std::vector<std::string_view>{"a.txt", "empty.txt", "sub/b.bin"}));
    for (const auto path : folder.paths()) {
        SCOPED_TRACE(path);
        const auto bytes = folder.find(path);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, read_fixture(std::string(path)));
    }
}

TEST(EmbeddedFolder, UnknownPathsAreMissing) {
    const auto& folder = embedded::embed_test_files();
    // Near misses of real entries: a hidden file, a directory, a name without its directory, a
    // leading slash, a different case and an empty path. Matching is exact, with no normalisation.
    for (const auto* path : {".hidden", "sub", "b.bin", "/a.txt", "A.TXT", ""}) {
        EXPECT_FALSE(folder.find(path).has_value()) << path;
    }
}

TEST(EmbeddedFolder, ConcurrentFirstLookupsShareOneCopy) {
    const auto& folder = embedded::embed_test_files();
    std::vector<const char*> seen(8);
    {
        // The inner scope matters: a jthread joins when destroyed, so all eight pointers are
        // written before the comparison. Each thread writes only its own element.
        std::vector<std::jthread> threads;
        for (auto& s : seen) threads.emplace_back([&] { s = folder.find("sub/b.bin")->data(); });
    }
    for (const auto* p : seen) EXPECT_EQ(p, seen.front());
}

}  // namespace
}  // namespace quillmar
