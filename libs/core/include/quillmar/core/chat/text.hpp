// Text primitives over UTF-8: code points, Unicode character classes, comparison keys that
// survive OCR confusions, similarity, and spacing/length normalisation.
//
// Every function is pure and takes valid UTF-8; text from outside (OCR output, console
// lines) goes through `sanitize_utf8` where it enters. Should an ill-formed sequence
// slip through anyway, it reads as U+FFFD. Lengths and limits count characters (Unicode
// scalar values); positions are byte offsets on character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// ---- UTF-8 ----

// Decodes the character that starts at byte `i` and moves `i` past it. An ill-formed
// sequence (its maximal invalid part) reads as U+FFFD. Requires i < s.size().
char32_t utf8_next(std::string_view s, std::size_t& i);

// The first and the last character of `s` (U+FFFD when ill-formed); 0 for an empty text.
char32_t utf8_first(std::string_view s);
char32_t utf8_last(std::string_view s);

// Appends the UTF-8 form of `c`.
void utf8_append(std::string& out, char32_t c);

// Calls f(c) for each character in order.
template <class F>
void for_each_char(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) f(utf8_next(s, i));
}

// Calls f(run) for each maximal non-empty run of characters for which in_run(c) holds,
// in order, until f returns true; returns whether it did.
template <class Pred, class F>
bool any_run_of(std::string_view s, Pred in_run, F&& f) {
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (!in_run(utf8_next(s, i))) {
            if (start > run_start && f(s.substr(run_start, start - run_start))) return true;
            run_start = i;
        }
    }
    return s.size() > run_start && f(s.substr(run_start));
}

// Number of characters.
std::size_t text_char_count(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD; a valid text comes back whole.
std::string sanitize_utf8(std::string_view s);

// ---- Character classes ----

bool is_letter(char32_t c);      // Unicode property Alphabetic
bool is_number(char32_t c);      // general category Nd, Nl or No
bool is_alnum(char32_t c);       // letter or number
bool is_whitespace(char32_t c);  // Unicode property White_Space
bool is_uppercase(char32_t c);   // Unicode property Uppercase
bool is_lowercase(char32_t c);   // Unicode property Lowercase

// The simple (one-character) lower-case mapping of `c`; `c` itself when it has none.
char32_t char_to_lower(char32_t c);

// CJK ideographs, kana, CJK punctuation and full/half-width forms (Hangul excluded).
constexpr bool is_cjk(char32_t c) {
    return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
           (c >= 0x20000 && c <= 0x2A6DF);
}
constexpr bool is_han(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0xF900 && c <= 0xFAFF);
}
constexpr bool is_kana(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0xFF66 && c <= 0xFF9F);
}
constexpr bool is_hangul(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

// ---- Case, normalisation, trimming ----

// Full Unicode lower-case mapping of the whole text (U+0130 gives i and U+0307; a
// word-final capital sigma gives ς).
std::string text_to_lower(std::string_view s);
// Each character lower-cased on its own by its full mapping (U+0130 gives i and U+0307),
// without context rules: a capital sigma always gives σ.
std::string text_to_lower_chars(std::string_view s);
// Whether `text_to_lower` gives every character of `s` as many bytes as it had, so that
// byte offsets into the lower-cased text are offsets into `s` (false for U+0130, or for
// U+2126 Ω, which lower-cases to a two-byte ω).
bool text_lower_keeps_offsets(std::string_view s);
// Full Unicode upper-case mapping in the root locale (ß gives SS).
std::string text_to_upper(std::string_view s);
std::string text_nfkc(std::string_view s);
std::string text_nfd(std::string_view s);

// `s` without the leading / trailing characters for which pred(c) holds.
template <class Pred>
std::string_view text_trim_start_if(std::string_view s, Pred pred) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!pred(utf8_next(s, next))) break;
        i = next;
    }
    return s.substr(i);
}
template <class Pred>
std::string_view text_trim_end_if(std::string_view s, Pred pred) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (!pred(utf8_next(s, i))) end = i;
    }
    return s.substr(0, end);
}
template <class Pred>
std::string_view text_trim_if(std::string_view s, Pred pred) {
    return text_trim_end_if(text_trim_start_if(s, pred), pred);
}

// `s` without Unicode whitespace at the start / at both ends.
std::string_view text_trim_start(std::string_view s);
std::string_view text_trim(std::string_view s);

// The lines of a text split at "\n", one "\r" before a "\n" removed; a final line feed adds
// no empty last line, and an empty line is an empty entry.
std::vector<std::string_view> text_lines(std::string_view text);

// Whether two texts are equal when ASCII letters are compared without case (other bytes
// exactly): for fixed key words in files written by other programs.
bool ascii_iequals(std::string_view a, std::string_view b);

// ---- Keys and filters ----

// NFKC, full lower-case, only letters and numbers, Cyrillic look-alikes of Latin letters
// folded to them: ‘Hello, World!’ → ‘helloworld’, Cyrillic ‘КОТ’ → ‘kot’.
std::string text_match_key(std::string_view s);

// Folds the characters OCR confuses (! 1 i | ì-ï → l; accented a, e, o, u → plain); no
// other change, upper-case letters included.
std::string fold_lookalikes(std::string_view s);

std::string keep_alnum(std::string_view s);
std::string keep_letters(std::string_view s);
std::size_t count_alnum(std::string_view s);

// Whitespace, U+200B and U+FEFF runs become one space, U+200E/U+200F vanish, no space at
// either end.
std::string text_collapse_whitespace(std::string_view s);

// At most `max_chars` characters: a longer text keeps its first max_chars − 1 and gets
// "…" (so max 0 gives "…" for a non-empty text).
std::string text_truncate_chars(std::string_view s, std::size_t max_chars);

// 1 − Levenshtein distance over characters / the longer length; 1.0 for equal texts,
// 0.0 when only one is empty.
double text_similarity(std::string_view a, std::string_view b);

// Whether `text_similarity(a, b) >= threshold` (a threshold above 0), found with work that
// grows with the length times the edits the threshold allows rather than with the product
// of the lengths: texts whose lengths alone rule it out are not compared at all, and the
// comparison stops as soon as too many edits are needed.
bool text_similarity_at_least(std::string_view a, std::string_view b, double threshold);

// Length in characters of the longest run of consecutive characters common to both.
std::size_t text_longest_common_substring(std::string_view a, std::string_view b);

}  // namespace quillmar
