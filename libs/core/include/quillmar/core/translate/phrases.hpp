// The phrase book (data file glossary/phrases.json): stock chat phrases ("gg", "ty",
// "?", laughter) answered from a table in the target language, with no provider asked.
//
// A message and the table's keys are compared in one normalized form, so that letter
// case, full-width forms, trailing "!" and ".", stretched letters, extra spaces and the
// many spellings of laughter do not matter. The book is built once per translator and
// read by many tasks at once without a lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/core/translate/data.hpp"

namespace quillmar {

struct Phrase {
    std::vector<std::string> keys;   // the written forms, in any language
    std::map<Lang, std::string> tr;  // the reply per target language
    bool operator==(const Phrase&) const = default;
};

struct PhraseFile {
    std::vector<Phrase> phrases;
    bool operator==(const PhraseFile&) const = default;
};

json::Result<PhraseFile> phrase_file_from_json(std::string_view text);

struct PhraseBook {
    std::vector<Phrase> phrases;
    std::unordered_map<std::string, std::size_t>
        key_index;  // normalized key → phrase; the first phrase wins
};

// A message whose normalized form is longer than this many characters is never looked up.
inline constexpr std::size_t kPhraseMaxChars = 24;

// The book of a phrase file's text; a text that does not read gives "invalid phrases JSON".
DataResult<PhraseBook> phrasebook_parse(std::string_view text);
// glossary/phrases.json through `embedded_data`; an override that does not parse gives
// one WARN and the built-in book.
PhraseBook phrasebook_load();

// The key form: NFKC, each character lower-cased, trailing ! . ~ 。 ！ dropped, a text of
// only question and exclamation marks as "?", white space runs as one space, runs of
// one character cut to two, and any laughter as "lol".
std::string phrase_normalize(std::string_view text);
// The book's reply to `text` in `target`; none for a text that is not a stock phrase or
// a phrase without a reply in that language.
std::optional<std::string_view> phrase_lookup(const PhraseBook& book, std::string_view text,
                                              Lang target);

}  // namespace quillmar

// ---- field tables ----

namespace quillmar::json {

template <>
struct RecordInfo<Phrase> {
    static constexpr std::string_view name = "Phrase";
    static constexpr auto fields = std::tuple{
        json::field("keys", &Phrase::keys),
        json::field("tr", &Phrase::tr),
    };
};

template <>
struct RecordInfo<PhraseFile> {
    static constexpr std::string_view name = "PhraseFile";
    static constexpr auto fields = std::tuple{
        json::field("phrases", &PhraseFile::phrases),
    };
};

}  // namespace quillmar::json
