// File reading shared by the Steam module's parts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillmar::win {

// The whole file; none when it cannot be opened or read, or is no regular file.
std::optional<std::string> read_text_file(const std::filesystem::path& path);
// The same, and none unless the text is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace quillmar::win
