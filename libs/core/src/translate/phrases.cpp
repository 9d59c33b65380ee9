/*
 * Answers stock chat messages from a phrase list, with no translation call. Parsing puts each key
 * through phrase_normalize and maps it to its phrase's position, and a lookup normalizes the
 * message the same way. Both sides must share that function, or keys would stop matching. A hit
 * also needs a reply in the target language.
 */
#include "quillmar/core/translate/phrases.hpp"

#include <algorithm>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/regex.hpp"

namespace quillmar {

namespace {

// Laughter in the languages of the chat: haha, jaja, kkkk, ㅋㅋ, ㅎㅎ, www, 草草, xD, lol,
// lmao, kek, кек. Matched against the normalized text with its spaces removed.
constinit const Regex LAUGHTER_RE{"LAUGHTER_RE",
                                  "^(?:(?:ha|he|ja|je|hue|rs|ks){2,}|k{2,}|[\u314B\u110F]{2,}|["
                                  "\u314E\u1112]{2,}|w{2,}|\u8349+|x+d+|lo+l+|lma+o+|"
                                  "lmfa+o+|ke+k+w?|\u043A\u0435\u043A+)$"};

bool is_trailing_mark(char32_t c) {
    return c == U'!' || c == U'.' || c == U'~' || c == U'\u3002' || c == U'\uFF01';
}

// The exclamation mark is included so that "!?" also becomes "?".
bool is_question_mark(char32_t c) {
    return c == U'?' || c == U'!' || c == U'\u00BF' || c == U'\uFF1F';
}

}  // namespace

json::Result<PhraseFile> phrase_file_from_json(std::string_view text) {
    return json::from_json<PhraseFile>(text);
}

DataResult<PhraseBook> phrasebook_parse(std::string_view text) {
    auto file = phrase_file_from_json(text);
    if (!file) return std::unexpected(DataError{"invalid phrases JSON", std::move(file.error())});
    PhraseBook book;
    // When two keys normalize to the same text, try_emplace keeps the first, so order in the file
    // decides.
    for (std::size_t i = 0; i < file->phrases.size(); ++i)
        for (const auto& key : file->phrases[i].keys)
            book.key_index.try_emplace(phrase_normalize(key), i);
    // Moved only after the loop has read the keys; the stored positions stay valid.
    book.phrases = std::move(file->phrases);
    return book;
}

PhraseBook phrasebook_load() {
    return data_or_builtin(
        [](auto read) { return phrasebook_parse(read("glossary/phrases.json")); });
}

// Makes spelling variants share one key: "  GGGG !!" is lowered, loses its marks and outer spaces,
// and ends as "gg".
std::string phrase_normalize(std::string_view text) {
    const auto lowered = text_to_lower_chars(text_nfkc(text));
    auto t = text_trim(lowered);
    t = text_trim_end_if(t, is_trailing_mark);
    t = text_trim(t);

    bool only_marks = !t.empty();
    for_each_char(t, [&](char32_t c) { only_marks = only_marks && is_question_mark(c); });
    if (only_marks) return "?";

    // White space runs become one space; runs of one character are cut to two.
    std::string out;
    out.reserve(t.size());
    char32_t last = 0;
    int run = 0;
    bool pending_space = false;
    for (std::size_t i = 0; i < t.size();) {
        const char32_t c = utf8_next(t, i);
        if (is_whitespace(c)) {
            pending_space = true;
            continue;
        }
        // The space counts as the last character, so runs on its two sides are not joined.
        if (pending_space) {
            out += ' ';
            pending_space = false;
            last = U' ';
            run = 1;
        }
        run = c == last ? run + 1 : 1;
        last = c;
        if (run <= 2) utf8_append(out, c);
    }

    std::string compact;
    std::ranges::copy_if(out, std::back_inserter(compact), [](char c) { return c != ' '; });
    // "ha ha ha" is compacted to "hahaha" and gives "lol". The length test keeps a single
    // character from counting as laughter.
    if (text_char_count(compact) >= 2 && LAUGHTER_RE.is_match(compact)) return "lol";
    return out;
}

// The returned view points into the book, so it must not outlive it.
std::optional<std::string_view> phrase_lookup(const PhraseBook& book, std::string_view text,
                                              Lang target) {
    const auto key = phrase_normalize(text);
    if (key.empty() || text_char_count(key) > kPhraseMaxChars || book.key_index.empty())
        return std::nullopt;
    const auto it = book.key_index.find(key);
    if (it == book.key_index.end()) return std::nullopt;
    const auto& tr = book.phrases[it->second].tr;
    const auto reply = tr.find(target);
    if (reply == tr.end()) return std::nullopt;
    return std::string_view(reply->second);
}

}  // namespace quillmar
