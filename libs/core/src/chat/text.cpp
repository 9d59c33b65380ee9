/*
 * Provides the UTF-8 and Unicode groundwork for chat text: decoding, character classes, case
 * mapping, normalisation, match keys and fuzzy comparison. ICU supplies the Unicode data, and
 * ASCII input often takes a shorter path that gives the same result. Decoding goes through one
 * reader that turns an ill-formed sequence into U+FFFD, so character counts agree between
 * functions. The comparisons decode to 32-bit characters first, so one wrong CJK character costs
 * one edit and not three bytes. An ICU failure ends the process.
 */
#include "quillmar/core/chat/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "quillmar/core/support/log.hpp"

namespace quillmar {
namespace {

bool is_ascii(std::string_view s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass as
    // ASCII.
    return std::ranges::all_of(s, [](char b) { return static_cast<unsigned char>(b) < 0x80; });
}

constexpr bool ascii_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr char32_t ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// ICU reports failures of its normalisation data only when the library is broken.
[[noreturn]] void icu_fatal(const char* what, UErrorCode code) {
    logger("quillmar_core::text")->critical("{} failed: {}", what, u_errorName(code));
    std::abort();
}

// The first call loads both forms, whichever was asked for, and later calls reuse the pointers.
// The instances belong to ICU and must not be deleted.
const icu::Normalizer2& normalizer(bool compat) {
    static const icu::Normalizer2* nfkc = [] {
        UErrorCode err = U_ZERO_ERROR;
        const auto* n = icu::Normalizer2::getNFKCInstance(err);
        if (U_FAILURE(err)) icu_fatal("loading NFKC data", err);
        return n;
    }();
    static const icu::Normalizer2* nfd = [] {
        UErrorCode err = U_ZERO_ERROR;
        const auto* n = icu::Normalizer2::getNFDInstance(err);
        if (U_FAILURE(err)) icu_fatal("loading NFD data", err);
        return n;
    }();
    return compat ? *nfkc : *nfd;
}

std::string normalize(std::string_view s, bool compat) {
    // ASCII text is already in both NFKC and NFD, so a plain copy is the right answer.
    if (is_ascii(s)) return std::string(s);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    UErrorCode err = U_ZERO_ERROR;
    normalizer(compat).normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())),
                                     sink, nullptr, err);
    if (U_FAILURE(err)) icu_fatal("normalisation", err);
    return out;
}

// Lower-case Cyrillic letters that read as Latin ones.
constexpr char32_t fold_cyrillic(char32_t c) {
    switch (c) {
        case U'а':
            return U'a';
        case U'в':
            return U'b';
        case U'е':
            return U'e';
        case U'к':
            return U'k';
        case U'м':
            return U'm';
        case U'н':
            return U'h';
        case U'о':
            return U'o';
        case U'р':
            return U'p';
        case U'с':
            return U'c';
        case U'т':
            return U't';
        case U'у':
            return U'y';
        case U'х':
            return U'x';
        case U'і':
            return U'i';
        default:
            return c;
    }
}

// One element per character makes indexes count characters. The byte length is an upper bound for
// the reserve.
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t c) { out.push_back(c); });
    return out;
}

template <class Keep>
std::string filter_chars(std::string_view s, Keep keep) {
    std::string out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t c) {
        if (keep(c)) utf8_append(out, c);
    });
    return out;
}

}  // namespace

// The caller must make sure that i < s.size(). The offset moves past one character, or past an
// ill-formed sequence, which reads as U+FFFD, so loops always advance.
char32_t utf8_next(std::string_view s, std::size_t& i) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s.data(), i, s.size(), c);
    return static_cast<char32_t>(c);
}

// Empty text gives 0, which is also what a leading NUL character gives.
char32_t utf8_first(std::string_view s) {
    std::size_t i = 0;
    return s.empty() ? 0 : utf8_next(s, i);
}

char32_t utf8_last(std::string_view s) {
    if (s.empty()) return 0;
    // A character is at most four bytes; ICU's backward step takes 32-bit offsets.
    const std::string_view tail = s.substr(s.size() - std::min<std::size_t>(s.size(), 4));
    auto i = static_cast<int32_t>(tail.size());
    UChar32 c;
    U8_PREV_OR_FFFD(tail.data(), 0, i, c);
    return static_cast<char32_t>(c);
}

void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    // The unchecked ICU macro writes here, so c must be a valid code point; up to four bytes are
    // used.
    char buf[U8_MAX_LENGTH];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, n);
}

std::size_t text_char_count(std::string_view s) {
    // Counted the way `utf8_next` reads, so an ill-formed sequence is one character.
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) utf8_next(s, i);
    return n;
}

// Copies the text with each ill-formed sequence replaced by U+FFFD. The first loop looks for the
// first bad sequence, so well-formed text is copied in one go, and the second loop resumes at that
// point.
std::string sanitize_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, s.size(), c);
        // This macro reports an ill-formed sequence as a negative value, unlike utf8_next, so a
        // genuine U+FFFD in the text is not taken for an error.
        if (c < 0) {
            i = start;
            break;
        }
    }
    if (i == s.size()) return std::string(s);
    std::string out(s.substr(0, i));
    while (i < s.size()) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, s.size(), c);
        if (c < 0) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The Alphabetic property covers CJK ideographs too, so a Chinese name consists of letters for
    // the callers.
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_number(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Beyond decimal digits this takes in letter-like numbers such as "Ⅳ" and others such as "²".
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) &
            (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_alnum(char32_t c) {
    return c < 0x80 ? ascii_alnum(c) : is_letter(c) || is_number(c);
}

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_uppercase(char32_t c) {
    return u_isUUppercase(static_cast<UChar32>(c));
}

bool is_lowercase(char32_t c) {
    return u_isULowercase(static_cast<UChar32>(c));
}

// The simple mapping gives one character for one; lower_char below handles the exception where the
// full mapping is longer.
char32_t char_to_lower(char32_t c) {
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Full case mapping of UTF-8 text in the root locale: no Turkish or Lithuanian special
// cases, only the unconditional full mappings and the final-sigma rule.
namespace {
using Utf8CaseMap = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*,
                             UErrorCode&);

std::string case_map(std::string_view s, Utf8CaseMap map, const char* what) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    UErrorCode err = U_ZERO_ERROR;
    map("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, err);
    if (U_FAILURE(err)) icu_fatal(what, err);
    return out;
}
}  // namespace

// The mapping looks at neighbouring characters for the final sigma and may change the byte length,
// so offsets into the result need not fit the input.
std::string text_to_lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& b : out) b = static_cast<char>(ascii_lower(static_cast<unsigned char>(b)));
        return out;
    }
    return case_map(s, &icu::CaseMap::utf8ToLower, "lower-casing");
}

namespace {
// The single-character full lower-case mapping of the root locale: the simple mapping,
// except U+0130, the one character whose unconditional full mapping is longer.
template <class F>
void lower_char(char32_t c, F&& emit) {
    if (c == 0x130) {
        emit(U'i');
        emit(U'\u0307');
        return;
    }
    emit(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::size_t utf8_width(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}
}  // namespace

// Lower-cases each character on its own, without regard to its neighbours: "ΟΔΟΣ" ends in "σ" here
// but in "ς" from text_to_lower.
std::string text_to_lower_chars(std::string_view s) {
    if (is_ascii(s)) return text_to_lower(s);
    std::string out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t c) { lower_char(c, [&](char32_t l) { utf8_append(out, l); }); });
    return out;
}

// Tells whether byte offsets found in the result of text_to_lower_chars also fit the original
// text. Each character must keep its width: U+0130 has two bytes but lowers to "i" and a combining
// dot, three bytes, so the answer is false. It must use the same lower_char as that function.
bool text_lower_keeps_offsets(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = utf8_next(s, i);
        if (c < 0x80) continue;
        std::size_t width = 0;
        lower_char(c, [&](char32_t l) { width += utf8_width(l); });
        // An ill-formed sequence reads as U+FFFD of another width than its bytes.
        if (width != i - start) return false;
    }
    return true;
}

// The result can have more characters than the input, as "ß" becomes "SS".
std::string text_to_upper(std::string_view s) {
    return case_map(s, &icu::CaseMap::utf8ToUpper, "upper-casing");
}

std::string text_nfkc(std::string_view s) {
    return normalize(s, true);
}
std::string text_nfd(std::string_view s) {
    return normalize(s, false);
}

std::string_view text_trim_start(std::string_view s) {
    return text_trim_start_if(s, is_whitespace);
}

// Only A to Z are folded; bytes outside ASCII must be identical. The size test allows an early
// answer.
bool ascii_iequals(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return static_cast<char>(ascii_lower(c)); };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

std::string_view text_trim(std::string_view s) {
    return text_trim_if(s, is_whitespace);
}

// Returns views into the text, which must outlive them. A final newline adds no empty line, but
// empty lines in between are kept: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A carriage return is dropped only in front of a newline; one at the end of an
        // unterminated last line stays.
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Reduces text to lower-case letters and digits in NFKC, with Cyrillic lookalikes folded to Latin.
// "Ｂob 7!" becomes "bob7" and "Вова" becomes "boba", so differences in width, case, spacing and
// punctuation disappear.
std::string text_match_key(std::string_view s) {
    // Most chat text is already in NFKC; only other text pays for a normalised copy.
    std::string normalized;
    if (!is_ascii(s)) {
        UErrorCode err = U_ZERO_ERROR;
        const bool done = normalizer(true).isNormalizedUTF8(
            icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), err);
        if (U_FAILURE(err)) icu_fatal("normalisation check", err);
        if (!done) {
            // The view is pointed at the normalised copy, which is declared outside this block so
            // that it lives until the loop below is done.
            normalized = text_nfkc(s);
            s = normalized;
        }
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = utf8_next(s, i);
        if (c < 0x80) {
            if (ascii_alnum(c)) out.push_back(static_cast<char>(ascii_lower(c)));
            continue;
        }
        // Full lower-casing of one character differs from the simple mapping only for
        // U+0130, which gives i and a combining dot; the dot is no letter and goes.
        const char32_t lower = c == 0x130 ? U'i' : static_cast<char32_t>(u_tolower(c));
        // Folding must follow lower-casing, because its table holds only lower-case letters.
        if (is_alnum(lower)) utf8_append(out, fold_cyrillic(lower));
    }
    return out;
}

// Maps characters that OCR confuses to one representative, and accented Latin vowels to their base
// letter. Input should already be lower-case, since "I" and "À" are left alone. The result is for
// comparison and not for display: "i", "1", "!" and "|" all become "l".
std::string fold_lookalikes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t c) {
        if (c == U'!' || c == U'1' || c == U'i' || c == U'|' || (c >= 0xEC && c <= 0xEF)) {
            c = U'l';
        } else if (c >= 0xE0 && c <= 0xE5) {
            c = U'a';
        } else if (c >= 0xE8 && c <= 0xEB) {
            c = U'e';
        } else if (c >= 0xF2 && c <= 0xF6) {
            c = U'o';
        } else if (c >= 0xF9 && c <= 0xFC) {
            c = U'u';
        }
        utf8_append(out, c);
    });
    return out;
}

std::string keep_alnum(std::string_view s) {
    return filter_chars(s, is_alnum);
}
std::string keep_letters(std::string_view s) {
    return filter_chars(s, is_letter);
}

std::size_t count_alnum(std::string_view s) {
    std::size_t n = 0;
    for_each_char(s, [&](char32_t c) { n += is_alnum(c) ? 1 : 0; });
    return n;
}

// Turns each run of whitespace into one space and trims both ends. Zero-width spaces and U+FEFF
// count as whitespace, while the direction marks U+200E and U+200F vanish without a trace.
std::string text_collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending = false;
    for_each_char(s, [&](char32_t c) {
        if (is_whitespace(c) || c == 0x200B || c == 0xFEFF) {
            // A space is only remembered here and written before the next visible character, so
            // trailing whitespace is never output. With nothing written yet there is nothing to
            // separate, which drops leading whitespace.
            pending = !out.empty();
        } else if (c != 0x200E && c != 0x200F) {
            if (pending) out.push_back(' ');
            pending = false;
            utf8_append(out, c);
        }
    });
    return out;
}

// The ellipsis counts towards the limit: "hello" with a limit of 3 becomes "he…". Text that fits
// is returned unchanged, and a limit of 0 still gives "…" for text that is not empty.
std::string text_truncate_chars(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    std::size_t n = 0;
    std::size_t cut = 0;  // byte offset after the first max_chars − 1 characters
    for (; i < s.size(); ++n) {
        if (n + 1 == max_chars) cut = i;
        if (n == max_chars) break;
        utf8_next(s, i);
    }
    if (i >= s.size()) return std::string(s);  // no character beyond max_chars
    std::string out(s.substr(0, max_chars == 0 ? 0 : cut));
    out.append("\u2026");
    return out;
}

namespace {

// Drops the prefix and the suffix the two texts share (they never change an edit distance),
// and puts the longer one first.
void drop_common_ends(std::u32string& x, std::u32string& y) {
    const auto [px, py] = std::ranges::mismatch(x, y);
    // Taken as a number before the erase, which invalidates the iterators. Both texts share the
    // same prefix length.
    const std::size_t prefix = static_cast<std::size_t>(px - x.begin());
    x.erase(0, prefix);
    y.erase(0, prefix);
    // The suffix is compared after the prefix is gone, so the two cannot overlap: "aa" and "aaa"
    // leave nothing and "a".
    while (!x.empty() && !y.empty() && x.back() == y.back()) {
        x.pop_back();
        y.pop_back();
    }
    if (x.size() < y.size()) std::swap(x, y);
}

}  // namespace

// Gives 1 minus the Levenshtein distance divided by the longer length, from 0 to 1. For "name" and
// "nama" the shared "nam" is dropped, one substitution remains, and the result is 1 - 1/4 = 0.75.
double text_similarity(std::string_view a, std::string_view b) {
    if (a == b) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    std::u32string x = decode(a);
    std::u32string y = decode(b);
    // Measured before the common ends are dropped, or similar texts would be divided by too small
    // a length.
    const double longest = static_cast<double>(std::max(x.size(), y.size()));
    // A shared prefix and suffix never change the distance; dropping them keeps the
    // table small for the near-identical lines the callers mostly compare.
    drop_common_ends(x, y);
    // One row of the table is enough, and it is as short as possible because the shorter text is
    // now y.
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            // The old value of this cell is saved before it is overwritten: it is the cell above
            // now and the diagonal one for the next column.
            const std::size_t up = row[j];
            row[j] = std::min({up + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return 1.0 - static_cast<double>(row[y.size()]) / longest;
}

// Answers whether text_similarity would reach the threshold, without computing the full distance.
// It works out how many edits are allowed, gives up early when that is exceeded, and fills only a
// band of the table.
bool text_similarity_at_least(std::string_view a, std::string_view b, double threshold) {
    if (a == b) return true;
    if (a.empty() || b.empty()) return 0.0 >= threshold;
    std::u32string x = decode(a);
    std::u32string y = decode(b);
    const double longest = static_cast<double>(std::max(x.size(), y.size()));
    // The most edits the threshold allows, by the same arithmetic as `text_similarity`.
    const auto passes = [&](std::size_t d) {
        return 1.0 - static_cast<double>(d) / longest >= threshold;
    };
    // Even identical texts score no more than 1, so a threshold above that cannot be met.
    if (!passes(0)) return false;
    // The estimate starts one too high to make up for rounding, and the loop lowers it until the
    // real test passes. A threshold of 0.8 over 10 characters allows 2 edits.
    std::size_t allowed = static_cast<std::size_t>((1.0 - threshold) * longest) + 1;
    while (allowed > 0 && !passes(allowed)) --allowed;
    const std::size_t length_gap = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
    // Each character of difference in length costs at least one edit. This also ensures that the
    // band reaches the last column in the last row.
    if (length_gap > allowed) return false;

    drop_common_ends(x, y);
    // Levenshtein within a band of `allowed` cells either side of the diagonal; a cell outside
    // it, or any value above `allowed`, counts as "too far" (allowed + 1).
    const std::size_t k = allowed;
    const std::size_t too_far = k + 1;
    const std::size_t n = x.size();
    const std::size_t m = y.size();
    // Two cells more than y has characters: one for column 0 and one so that cur[hi + 1] exists
    // when hi equals m.
    std::vector<std::size_t> prev(m + 2, too_far);
    std::vector<std::size_t> cur(m + 2, too_far);
    for (std::size_t j = 0; j <= std::min(m, k); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        // Row i covers the columns from i - k to i + k, clipped to the table. With k = 2 and m =
        // 8, row 5 covers columns 3 to 7.
        const std::size_t lo = i > k ? i - k : 1;
        const std::size_t hi = std::min(m, i + k);
        cur[0] = std::min(i, too_far);
        // The rows are reused, so the cell left of the band may hold an old value that would be
        // read as a real neighbour.
        if (lo > 1) cur[lo - 1] = too_far;
        std::size_t row_best = lo == 1 ? cur[0] : too_far;
        for (std::size_t j = lo; j <= hi; ++j) {
            const std::size_t value =
                std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
            cur[j] = std::min(value, too_far);
            row_best = std::min(row_best, cur[j]);
        }
        // The next row reaches one column further and reads this cell as the one above, so it must
        // not hold an old value.
        cur[hi + 1] = too_far;
        // Later rows cannot fall below the smallest value of this one, so the distance is already
        // over the limit.
        if (row_best > k) return false;
        std::swap(prev, cur);
    }
    // After the last swap prev holds the final row. If no rows were needed it is still the initial
    // one, whose cell 0 is 0.
    return prev[m] <= k;
}

// Finds the length in characters of the longest run that both texts contain without gaps: "abcd"
// and "xbcy" share "bc", so the result is 2.
std::size_t text_longest_common_substring(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0;
    const std::u32string y = decode(b);
    std::vector<std::size_t> prev(y.size() + 1, 0);
    std::vector<std::size_t> cur(y.size() + 1, 0);
    std::size_t best = 0;
    for_each_char(a, [&](char32_t c) {
        // A cell without a match must be 0, since a run ends there; the reused row still holds
        // older lengths.
        std::ranges::fill(cur, 0);
        for (std::size_t j = 0; j < y.size(); ++j) {
            if (c == y[j]) {
                // The cell is the length of the common run ending at this pair of characters, so
                // it extends the run ending one character earlier in both texts.
                cur[j + 1] = prev[j] + 1;
                best = std::max(best, cur[j + 1]);
            }
        }
        std::swap(prev, cur);
    });
    return best;
}

}  // namespace quillmar
