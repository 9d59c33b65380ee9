// The glossary the glossary, prompt and line tests share: the built-in common slang file
// and a small game glossary of our own (tests/fixtures/glossary/fixture.json), so that
// their expectations do not move when the shipped game glossaries are edited.
// Header-only: the fixture folder is known to test programs, not to the support library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/translate/glossary.hpp"

namespace quillmar::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Built from the common file, the fixture and `more` glossary texts, in this order.
inline Glossary fixture_glossary(std::vector<std::string_view> more = {}) {
    const auto common = embedded_builtin("glossary/common.json");
    const auto own =
        read_file(std::filesystem::path(QUILLMAR_FIXTURES_DIR) / "glossary/fixture.json");
    std::vector<std::string_view> texts{common.view(), own};
    texts.insert(texts.end(), more.begin(), more.end());
    auto built = glossary_build(texts);
    EXPECT_TRUE(built.has_value()) << built.error().text();
    return built ? std::move(*built) : Glossary{};
}

}  // namespace quillmar::test
