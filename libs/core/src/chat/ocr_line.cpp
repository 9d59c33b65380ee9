/*
 * Turns OCR words into one line of text, rates readings by the characters they hold, and splits a
 * line into speaker and message. The scores count letters and digits against symbols that are
 * treated as misreadings. Both speaker functions rely on the same colon search, which returns a
 * byte offset and the separator's byte length so that callers can cut on either side. The garbling
 * checks work word by word, and the name check first narrows its input to the part between a
 * leading tag and the next square bracket.
 */
#include "quillmar/core/chat/ocr_line.hpp"

#include <algorithm>
#include <array>

namespace quillmar {
namespace {

constexpr std::array<char32_t, 11> kJunk = {U'\\', U'^', U'_', U'`', U'|',  U'~',
                                            0xA6,  0xA9, 0xAC, 0xAE, 0xFFFD};

bool is_junk(char32_t c) {
    return std::ranges::find(kJunk, c) != kJunk.end();
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool closes_after_cjk(char32_t c) {
    constexpr std::u32string_view marks = U"!),.:;?]！），：；？。】";
    return marks.find(c) != std::u32string_view::npos;
}

bool opens(char32_t c) {
    return c == U'(' || c == U'[' || c == U'【' || c == U'（';
}

bool is_opening_square(char32_t c) {
    return c == U'[' || c == U'【';
}

}  // namespace

std::string ocr_join_words(std::span<const std::string> words) {
    std::string out;
    char32_t prev = 0;
    bool have_prev = false;
    for (const std::string& word : words) {
        // An empty word is skipped before it can add a space or replace the remembered last
        // character.
        if (word.empty()) continue;
        if (have_prev) {
            const char32_t first = utf8_first(word);
            // No space goes between two CJK characters, between a CJK character and a closing
            // mark, or after an opening bracket. The words "你", "好", "ok" become "你好 ok".
            const bool glued =
                (ocr_is_cjk(prev) && (ocr_is_cjk(first) || closes_after_cjk(first))) || opens(prev);
            if (!glued) out += ' ';
        }
        out += word;
        prev = utf8_last(word);
        have_prev = true;
    }
    return out;
}

std::size_t ocr_junk_count(std::string_view text) {
    std::size_t n = 0;
    for_each_char(text, [&](char32_t c) { n += is_junk(c); });
    return n;
}

std::int32_t ocr_text_score(std::string_view text) {
    std::int64_t alnum = 0;
    std::int64_t junk = 0;
    for_each_char(text, [&](char32_t c) {
        alnum += is_alnum(c);
        junk += is_junk(c);
    });
    // One junk symbol cancels three letters or digits, so "ab|" scores 2 - 3 = -1. The sums are
    // signed because a noisy line can fall below zero.
    return static_cast<std::int32_t>(alnum - 3 * junk);
}

std::uint64_t ocr_weighted_text_score(std::string_view text) {
    std::uint64_t score = 0;
    for_each_char(text, [&](char32_t c) {
        // A CJK character weighs as much as three other letters or digits; a character that fails
        // is_alnum adds nothing, even if it is in a CJK range.
        if (is_alnum(c)) score += ocr_is_cjk(c) ? 3 : 1;
    });
    return score;
}

std::optional<std::pair<std::size_t, std::size_t>> ocr_find_colon(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t p = i;
        const char32_t c = utf8_next(text, i);
        if (c == U':') {
            // A colon with ASCII digits on both sides belongs to a time and is passed over. In
            // "12:30 Bob: hi" the colon at byte 2 is skipped and the result is offset 9, length 1.
            const bool clock = p > 0 && is_ascii_digit(text[p - 1]) && p + 1 < text.size() &&
                               is_ascii_digit(text[p + 1]);
            if (!clock) return std::pair{p, std::size_t{1}};
        } else if (c == U'：') {
            // The full-width colon takes three bytes in UTF-8 and is accepted without the digit
            // test.
            return std::pair{p, std::size_t{3}};
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> ocr_split_speaker(
    std::string_view text) {
    std::size_t cut = 0;
    std::size_t separator = 0;
    if (const auto colon = ocr_find_colon(text)) {
        std::tie(cut, separator) = *colon;
    } else {
        // The middle dot is tried only when no colon was found, and it must have a space on both
        // sides, so a dot inside a name does not split it.
        constexpr std::string_view dot = " \u00B7 ";
        cut = text.find(dot);
        if (cut == std::string_view::npos) return std::nullopt;
        separator = dot.size();
    }
    const std::string_view before = text.substr(0, cut);
    // With more than 60 characters before the separator the line counts as having no speaker;
    // later separators are not tried. Either half of a successful split may still be empty.
    if (text_char_count(before) > 60) return std::nullopt;
    return std::pair{text_trim(before), text_trim(text.substr(cut + separator))};
}

std::string_view ocr_strip_speaker(std::string_view text) {
    const auto colon = ocr_find_colon(text);
    // The limit here is 40 characters, and a line without a usable colon comes back unchanged. The
    // remainder is not trimmed: "Bob: hi" gives " hi".
    if (!colon || text_char_count(text.substr(0, colon->first)) > 40) return text;
    return text.substr(colon->first + colon->second);
}

std::string_view paddle_leading_tag(std::string_view text) {
    const std::string_view rest = text_trim_start(text);
    if (rest.empty()) return {};
    std::size_t i = 0;
    if (!is_opening_square(utf8_next(rest, i))) return {};
    // The opening bracket is character one and the loop reads at most nine more, so a tag spans up
    // to ten characters, brackets included. The closing bracket need not be of the same kind as
    // the opening one.
    for (int n = 1; n < 10 && i < rest.size(); ++n) {
        const char32_t c = utf8_next(rest, i);
        if (c == U']' || c == U'】') return rest.substr(0, i);
    }
    return {};
}

bool paddle_text_garbled(std::string_view text) {
    std::size_t words = 0;
    std::size_t suspicious = 0;
    any_run_of(
        text, [](char32_t c) { return !is_whitespace(c); },
        [&](std::string_view word) {
            ++words;
            bool digit = false;
            bool letter = false;
            bool lower_before_upper = false;
            bool prev_lower = false;
            for_each_char(word, [&](char32_t c) {
                if (!is_alnum(c)) return;  // only letters and digits are kept
                digit = digit || (c >= U'0' && c <= U'9');
                const bool is_let = is_letter(c);
                letter = letter || is_let;
                const bool upper = (c >= U'A' && c <= U'Z') || is_uppercase(c);
                // Characters other than letters and digits return early without clearing
                // prev_lower, so "a-B" counts as lower before upper just as "aB" does. A digit in
                // between does clear it.
                lower_before_upper = lower_before_upper || (prev_lower && upper);
                prev_lower = (c >= U'a' && c <= U'z') || is_lowercase(c);
            });
            if ((digit && letter) || lower_before_upper) ++suspicious;
            // Returning false keeps the walk going, so the count covers the whole text.
            return false;
        });
    // A quarter of the words is enough: one suspicious word in four gives 4 >= 4 and is garbled,
    // one in five gives 4 < 5 and is not. Text without words is never garbled.
    return words > 0 && 4 * suspicious >= words;
}

bool paddle_name_garbled(std::string_view text) {
    std::string_view rest = text_trim_start(text);
    // The leading tag has to go first, or the loop below would stop at its bracket and leave an
    // empty name. That still happens when the tag is not closed within the limit, and an empty
    // name is not garbled.
    rest.remove_prefix(paddle_leading_tag(rest).size());
    std::size_t end = rest.size();
    for (std::size_t i = 0; i < rest.size();) {
        const std::size_t p = i;
        if (is_opening_square(utf8_next(rest, i))) {
            end = p;
            break;
        }
    }
    const std::string_view name = rest.substr(0, end);
    bool cjk = false;
    for_each_char(name, [&](char32_t c) { cjk = cjk || ocr_is_cjk(c); });
    return !cjk && paddle_text_garbled(name);
}

std::size_t cyrillic_distinct_count(std::string_view text) {
    // These letters have no entry in the Cyrillic-to-Latin folding of text.cpp, so they speak for
    // real Cyrillic text and not for misread Latin. Input is lower-cased before the lookup, so the
    // list must stay in lower case.
    constexpr std::u32string_view distinct = U"бгджзийлпфцчшщъыьэюя";
    std::size_t n = 0;
    for_each_char(text, [&](char32_t c) {
        if (c >= U'A' && c <= U'Z') {
            c += 32;
        } else if (c >= 0xC0) {
            c = char_to_lower(c);
        }
        n += distinct.find(c) != std::u32string_view::npos;
    });
    return n;
}

}  // namespace quillmar
