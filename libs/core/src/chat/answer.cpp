/*
 * Turns a language model's raw answer into a single chat line and judges whether that line is
 * usable as a translation. The first half cleans text: it strips reasoning, markup, a label,
 * quotes and a repeated speaker name, and can tell whether a text holds any words at all. The
 * second half looks for signs of a refusal, a runaway length or the wrong script, and returns the
 * reason as text. The public functions share only constant tables and do not call one another, so
 * their order is up to the caller.
 */
#include "quillmar/core/chat/answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "quillmar/core/chat/detect.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/lang.hpp"

namespace quillmar {

// Matches only bare tags such as <b>, </b> or <br />, without attributes. A letter must follow the
// bracket, so the heart "<3" survives.
constinit const Regex MARKUP_TAG_RE{"MARKUP_TAG_RE", R"re(</?[A-Za-z][A-Za-z0-9_-]*\s*/?>)re"};

namespace {

// Tried in this order, each once.
constexpr std::pair<std::string_view, std::string_view> kQuotePairs[] = {
    {"\"", "\""}, {"“", "”"}, {"「", "」"}, {"'", "'"}, {"«", "»"},
};

// Compared with a lower-cased token, so an entry with a capital letter would never match.
constexpr std::string_view kEmoticons[] = {"<3",  "o/",  "\\o", "^^",  "</3", "\\o/",
                                           "t_t", ";_;", ">_<", ">.<", "^_^", "^^;"};

// Two-letter runs that are words of chat.
constexpr std::string_view kChatWords[] = {"gg", "wp", "gl", "hf", "ok", "ez", "ty", "nt", "bb",
                                           "ff", "mb", "np", "gj", "ss", "go", "no", "ya", "si",
                                           "da", "hi", "yo", "да", "не", "ну", "ок", "го"};

bool is_ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `t` is a trimmed, lower-cased token.
bool is_emoticon(std::string_view t) {
    // The size test keeps a lone "x" out: the search from position 1 would find nothing there and
    // report a match.
    if (t.size() >= 2 && t[0] == 'x' && t.find_first_not_of('d', 1) == std::string_view::npos) {
        return true;  // xd, xddd
    }
    // Counted in characters, not bytes, so the limits below also hold for non-ASCII faces. The
    // empty case leaves before the first and last characters are read.
    const std::size_t n = text_char_count(t);
    if (n == 0) return false;
    const char32_t first = utf8_first(t);
    const char32_t last = utf8_last(t);
    if (n <= 4 && (first == U':' || first == U';' || first == U'=')) return true;
    if (n == 3) {
        // The first call only moves i past the first character; the second reads the middle one.
        std::size_t i = 0;
        utf8_next(t, i);
        const char32_t middle = utf8_next(t, i);
        if ((middle == U'_' || middle == U'.') && first == last) return true;  // -_-, o.o
    }
    if (n >= 3 && first == U':' && last == U':' &&
        std::ranges::all_of(t.substr(1, t.size() - 2), is_ascii_word_char)) {
        return true;  // :named_emote:
    }
    return std::ranges::find(kEmoticons, t) != std::end(kEmoticons);
}

// One Han or Hangul character is enough, as is any run of three letters. A pair must be all kana
// or listed in kChatWords: "gg" passes, "zx" and a single "k" do not.
bool run_is_word(std::string_view run) {
    std::size_t n = 0;
    bool han_or_hangul = false;
    bool all_kana = true;
    for_each_char(run, [&](char32_t c) {
        ++n;
        han_or_hangul = han_or_hangul || is_han(c) || is_hangul(c);
        all_kana = all_kana && is_kana(c);
    });
    if (han_or_hangul || n >= 3) return true;
    return n == 2 && (all_kana || std::ranges::find(kChatWords, run) != std::end(kChatWords));
}

// Strips the outer punctuation first, so "GG!!" is looked up as "gg". The emoticon test must
// precede the letter runs, because "xddd" has four letters and would otherwise pass as a word.
bool token_has_word(std::string_view token) {
    const std::string t = text_to_lower(text_trim_if(
        token, [](char32_t c) { return c == U'!' || c == U',' || c == U'.' || c == U'?'; }));
    if (is_emoticon(t)) return false;
    return any_run_of(t, is_letter, run_is_word);
}

}  // namespace

std::string clean_model_output(std::string_view answer) {
    std::string text(answer);
    // Reasoning blocks; an unclosed one is left to the tag removal below.
    for (;;) {
        // Each pass removes one whole block, so the loop ends. In "<think>a</think>hi" the tags
        // are found at 0 and 8, 16 bytes go and "hi" remains.
        const std::size_t open = text.find("<think>");
        const std::size_t close = text.find("</think>");
        if (open == std::string::npos || close == std::string::npos || close < open) break;
        text.erase(open, close + std::string_view("</think>").size() - open);
    }
    // Has to follow the loop: with the tags already gone, the reasoning between them could no
    // longer be found.
    text = MARKUP_TAG_RE.replace_all(text, "");

    std::string_view view = text_trim(text);
    // The label is 12 bytes long, so the size test admits the bare label too, which then leaves an
    // empty text.
    if (view.size() > 11 &&
        (view.starts_with("Translation:") || view.starts_with("translation:"))) {
        view = text_trim(view.substr(12));
    }
    std::string line(view);
    // Line breaks become spaces rather than vanish, so words on neighbouring lines stay apart.
    std::ranges::replace(line, '\n', ' ');
    std::ranges::replace(line, '\r', ' ');
    std::string out = text_collapse_whitespace(line);

    // Since each pair gets one turn in table order, "'hi'" inside double quotes loses both layers,
    // while double quotes inside single ones stay. The count of two stops a lone quote from
    // serving as both ends and the length from wrapping below zero.
    for (const auto& [open, close] : kQuotePairs) {
        if (text_char_count(out) >= 2 && out.starts_with(open) && out.ends_with(close)) {
            out = std::string(text_trim(std::string_view(out).substr(
                open.size(), out.size() - open.size() - close.size())));
        }
    }
    return out;
}

// Removes a leading "name:" whatever its case, so "Bob : hi" with speaker "bob" gives "hi".
// Without a name, a match or a colon the text comes back unchanged.
std::string strip_speaker_prefix(std::string_view text, std::string_view speaker) {
    const std::string_view name = text_trim(speaker);
    if (name.empty()) return std::string(text);
    const std::string lower_text = text_to_lower(text);
    const std::string lower_name = text_to_lower(name);
    if (!lower_text.starts_with(lower_name)) return std::string(text);
    const std::string_view after =
        text_trim_start(std::string_view(lower_text).substr(lower_name.size()));
    // Positions in the lower-cased text stand for positions in the text only when
    // lower-casing kept every length.
    if (!(after.starts_with(":") || after.starts_with("：")) || lower_text.size() != text.size()) {
        return std::string(text);
    }
    // The remainder is located from the end: in "Bob: hi" it has 4 of 7 bytes, so the cut falls at
    // 3.
    const std::string_view rest =
        text_trim_start(text_trim_start_if(text.substr(text.size() - after.size()),
                                           [](char32_t c) { return c == U':' || c == U'：'; }));
    // A text that is nothing but the prefix is kept whole instead of becoming empty.
    return std::string(rest.empty() ? text : rest);
}

bool text_has_words(std::string_view text) {
    return any_run_of(
        text, [](char32_t c) { return !is_whitespace(c); }, token_has_word);
}

}  // namespace quillmar

namespace quillmar {

namespace {

// Lower case; phrases with an apostrophe appear with both the ASCII one and U+2019.
constexpr std::string_view kRefusalPhrases[] = {"can't translate",
                                                "can’t translate",
                                                "cannot translate",
                                                "unable to translate",
                                                "won't translate",
                                                "can't help with",
                                                "can’t help with",
                                                "cannot help with",
                                                "can't assist",
                                                "cannot assist",
                                                "as an ai",
                                                "i'm sorry, but",
                                                "i’m sorry, but",
                                                "the user's message",
                                                "the user’s message",
                                                "this message contains",
                                                "the message contains",
                                                "hard limits",
                                                "translation:",
                                                "note:",
                                                "无法翻译",
                                                "不能翻译",
                                                "作为ai",
                                                "译文：",
                                                "翻译：",
                                                "не могу перев",
                                                "не могу помочь",
                                                "по национальному признаку",
                                                "на национальной почве",
                                                "no puedo traducir",
                                                "no lo puedo traducir",
                                                "no puedo ayudar",
                                                "não posso traduzir",
                                                "não consigo traduzir",
                                                "não posso ajudar",
                                                "翻訳できません",
                                                "翻訳することはできません",
                                                "お手伝いできません",
                                                "번역할 수 없",
                                                "번역해 드릴 수 없",
                                                "도와드릴 수 없",
                                                "hindi ko maisalin",
                                                "hindi ko kayang isalin"};
// A comma lost between two literals would silently join them into one phrase; the count then stops
// the build. Adding a phrase means raising the number.
static_assert(std::size(kRefusalPhrases) == 43);

constexpr std::size_t kMinLengthLimit = 160;
constexpr std::size_t kLengthFactor = 4;

std::uint32_t letter_count(const ScriptCounts& c) {
    return c.han + c.kana + c.hangul + c.cyrillic + c.thai + c.latin;
}

// The letters a translation into `target` must have some of.
std::uint32_t expected_script(const ScriptCounts& c, Lang target) {
    // Japanese accepts Han as well, since a short line may have no kana. A target not written in
    // Latin letters needs its own case, or correct answers would count as zero.
    switch (target) {
        case Lang::zh:
        case Lang::zh_tw:
            return c.han;
        case Lang::ja:
            return c.han + c.kana;
        case Lang::ko:
            return c.hangul;
        case Lang::ru:
        case Lang::uk:
            return c.cyrillic;
        case Lang::th:
            return c.thai;
        default:
            return c.latin;
    }
}

}  // namespace

// Returns the first problem found, or none. The last parameter only decides whether the script
// checks apply.
std::optional<std::string> answer_problem(std::string_view answer, Lang target,
                                          std::string_view message,
                                          std::string_view message_without_terms) {
    if (text_trim(answer).empty()) return "empty output";

    const std::string lower = text_to_lower(answer);
    // A phrase counts anywhere in the answer. This also catches a label such as "TRANSLATION:",
    // which clean_model_output leaves in place.
    for (const std::string_view phrase : kRefusalPhrases)
        if (lower.find(phrase) != std::string::npos)
            return "a note or refusal instead of the chat line";

    // The floor gives short messages room: 10 characters allow 160, 41 allow 164. An answer
    // exactly at the limit passes.
    const std::size_t limit = std::max(text_char_count(message) * kLengthFactor, kMinLengthLimit);
    if (text_char_count(answer) > limit) return "far longer than the message";

    // With fewer than two letters to translate, the script of the answer proves nothing.
    if (letter_count(script_counts(message_without_terms)) < 2) return std::nullopt;
    const ScriptCounts counts = script_counts(answer);
    const std::uint32_t letters = letter_count(counts);
    // An answer of digits or punctuation alone is accepted here; the last check would reject it.
    if (letters == 0) return std::nullopt;
    const bool chinese_target = target == Lang::zh || target == Lang::zh_tw || target == Lang::ja;
    // A quarter of Han letters is enough: 3 Han and 9 Latin give 12 >= 12 and fail, 3 and 10 pass.
    // This catches half-translated answers that the next check lets through.
    if (!chinese_target && std::uint64_t{counts.han} * 4 >= letters) return "left untranslated";
    // A single letter of the expected script suffices, so foreign names in the line do no harm.
    if (expected_script(counts, target) == 0)
        return fmt::format("output is not in {}", lang_english_name(target));
    return std::nullopt;
}

}  // namespace quillmar
