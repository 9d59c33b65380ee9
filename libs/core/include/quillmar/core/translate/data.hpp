// The translation core's data files: the provider catalogue, the prompt templates, the
// style notes, the glossaries and the phrase book, built into the program from data/.
//
// `embedded_data` is the one way to get a file's text. The folder named by
// QUILLMAR_DATA_DIR overrides the built-in files file by file, at every lookup: an
// override that is missing, unreadable or not UTF-8 falls back to the built-in text
// without a word. Nothing is cached here; readers that keep a parsed form decide when
// to read again. Every function may be called from any thread.
//
// The JSON files are read by the record codec (record.hpp). An override that reads but
// does not parse is its reader's business: `data_or_builtin` logs one WARN with the
// reader's context and position and builds from the built-in copy instead, which
// always parses.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/json.hpp"

namespace quillmar {

// The text of one data file: the built-in bytes (static, never copied) or the text of
// an override file (owned). Readers treat both alike.
class DataText {
  public:
    static DataText borrowed(std::string_view text) { return DataText(text); }
    static DataText owned(std::string text) { return DataText(std::move(text)); }

    std::string_view view() const {
        if (const auto* s = std::get_if<std::string>(&text_)) return *s;
        return std::get<std::string_view>(text_);
    }
    operator std::string_view() const { return view(); }
    bool is_builtin() const { return std::holds_alternative<std::string_view>(text_); }

  private:
    explicit DataText(std::string_view text) : text_(text) {}
    explicit DataText(std::string text) : text_(std::move(text)) {}
    std::variant<std::string_view, std::string> text_;
};

// The text of the data file at `path` ("providers.json", "prompts/incoming.md", ...):
// the override's text when QUILLMAR_DATA_DIR is set (valid UTF-8; the empty value means
// the working folder) and the file there is a readable regular file holding UTF-8, else
// the built-in text. A path that is neither built in nor in the override folder ends
// the program with "unknown embedded data file: <path>".
DataText embedded_data(std::string_view path);

// The built-in text alone, whatever the override folder holds; the same fatal error for
// an unknown path.
DataText embedded_builtin(std::string_view path);

// "styles/<code>.md" through `embedded_data`.
DataText style_guide(Lang lang);

// A data file that does not read as its record: the reader's context ("invalid
// providers JSON") and its error with position.
struct DataError {
    std::string context;
    json::JsonError cause;

    // "invalid providers JSON: missing field `id` at line 3 column 7"
    std::string text() const;
};

template <class T>
using DataResult = std::expected<T, DataError>;

// Logs the WARN of an override that does not parse (target quillmar_core::data).
void data_warn_invalid(const DataError& error);
// Ends the program: a built-in data file that does not parse is a broken build.
[[noreturn]] void data_fatal_builtin(const DataError& error);

// Builds a value from data files through `build(read)`, where `read` is the function
// that gives a file's text (`embedded_data` on the first try). When that fails, the
// error is logged once at WARN and the value is built again from the built-in texts.
//
//   auto book = data_or_builtin([](auto read) { return
//   phrasebook_parse(read("glossary/phrases.json")); });
template <class F>
auto data_or_builtin(F&& build) -> typename decltype(build(&embedded_data))::value_type {
    auto made = build(&embedded_data);
    if (made) return std::move(*made);
    data_warn_invalid(made.error());
    auto builtin = build(&embedded_builtin);
    if (!builtin) data_fatal_builtin(builtin.error());
    return std::move(*builtin);
}

}  // namespace quillmar
