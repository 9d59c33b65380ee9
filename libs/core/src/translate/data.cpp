/*
 * Resolves a named data file to its text, preferring a file under the folder in QUILLMAR_DATA_DIR
 * and otherwise using the copy embedded in the program. An unusable override is passed over
 * silently, while an unknown embedded name ends the process. The two DataError functions divide in
 * a similar way: a warning when the built-in copy can stand in, an abort when the built-in copy
 * itself is bad.
 */
#include "quillmar/core/translate/data.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "quillmar/core/support/embed.hpp"
#include "quillmar/core/support/file.hpp"
#include "quillmar/core/support/log.hpp"

namespace quillmar {
namespace embedded {
// The files of data/ (generated).
const EmbeddedFolder& data();
}  // namespace embedded

namespace {

const std::shared_ptr<spdlog::logger>& data_log() {
    static const auto log = logger("quillmar_core::data");
    return log;
}

// Writes to stderr as well as the log before aborting. Being noreturn is what lets
// embedded_builtin end without a return value after calling it.
[[noreturn]] void fatal(const std::string& message) {
    data_log()->critical("{}", message);
    std::fputs((message + "\n").c_str(), stderr);
    std::abort();
}

// The override's text of `path`, when there is a usable one.
std::optional<std::string> override_text(std::string_view path) {
    const char* dir = std::getenv("QUILLMAR_DATA_DIR");
    if (dir == nullptr || !json::is_utf8(dir)) return std::nullopt;
    // An empty folder name leaves the relative path alone: the working folder.
    const auto full = std::filesystem::path(dir) / std::filesystem::path(path);
    auto text = read_regular_file(full);
    // A file that can't be read or isn't UTF-8 counts as no override.
    if (!text || !json::is_utf8(*text)) return std::nullopt;
    return text;
}

std::optional<std::string_view> builtin_text(std::string_view path) {
    return embedded::data().find(path);
}

}  // namespace

DataText embedded_data(std::string_view path) {
    // Text read from disk is owned by the result; embedded text is borrowed without a copy.
    if (auto text = override_text(path)) return DataText::owned(std::move(*text));
    return embedded_builtin(path);
}

DataText embedded_builtin(std::string_view path) {
    if (const auto text = builtin_text(path)) return DataText::borrowed(*text);
    fatal(fmt::format("unknown embedded data file: {}", path));
}

DataText style_guide(Lang lang) {
    return embedded_data(fmt::format("styles/{}.md", enum_word(lang)));
}

std::string DataError::text() const {
    return fmt::format("{}: {}", context, cause.text());
}

void data_warn_invalid(const DataError& error) {
    data_log()->warn("{}; using the built-in copy", error.text());
}

void data_fatal_builtin(const DataError& error) {
    fatal(fmt::format("built-in data file does not read: {}", error.text()));
}

}  // namespace quillmar
