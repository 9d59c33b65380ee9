// The result records of one OCR call, shared by every OCR engine and by the chat reader.
//
// Coordinates are pixels of the image that was handed to recognition (the chat-region
// crop), also when an engine worked on a scaled copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/core/chat/color.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {

// One word as an engine read it.
struct OcrWord {
    std::string text;
    float x = 0;  // left edge
    float width = 0;
    bool operator==(const OcrWord&) const = default;
};

// A line divided at the edge of its coloured speaker name; either part may be empty.
struct OcrSplit {
    std::string speaker;
    std::string message;
    bool operator==(const OcrSplit&) const = default;
};

// The coloured speaker name found at the start of a line's row.
struct NameColorSpan {
    float start_x = 0;   // first column of the name
    float end_x = 0;     // just past the last column of the name run
    float split_x = 0;   // middle of the colon after the name: where the message begins
    float strength = 0;  // colour strength (0 to 1) of the text after the colon
    Rgb rgb;             // mean colour of the name
    bool operator==(const NameColorSpan&) const = default;
};

struct OcrRect {
    float x = 0;  // left
    float y = 0;  // top
    float w = 0;
    float h = 0;
    bool operator==(const OcrRect&) const = default;
};

// One recognised line.
struct OcrLine {
    std::string text;
    std::string lang;            // which engine language read the line
    std::vector<OcrWord> words;  // empty for a line assembled from speaker and message parts
    std::optional<OcrSplit> split;
    std::optional<NameColorSpan> name_color;
    OcrRect rect;
    // The row shows chat colour; such a line is never joined to the line above it.
    bool flag = false;
    bool operator==(const OcrLine&) const = default;
};

// The result of one OCR call; lines top to bottom.
struct OcrOutput {
    std::vector<OcrLine> lines;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const OcrOutput&) const = default;
};

// ---- Judging, joining and splitting what an engine read ----

// CJK symbols and punctuation, kana, ideographs, full- and half-width forms; not Hangul.
constexpr bool ocr_is_cjk(char32_t c) {
    return is_cjk(c);
}

// Word texts joined by single spaces, except between two CJK characters, before a closing
// mark after a CJK character, and after an opening bracket; empty texts are skipped.
std::string ocr_join_words(std::span<const std::string> words);

// Letters and numbers minus 3 per junk symbol (backslash ^ _ ` | ~ ¦ © ¬ ® U+FFFD); may be
// negative.
std::int32_t ocr_text_score(std::string_view text);
// Letters and numbers, 3 for a CJK character and 1 for any other; junk costs nothing.
std::uint64_t ocr_weighted_text_score(std::string_view text);
std::size_t ocr_junk_count(std::string_view text);

// The first colon, ':' (length 1) or '：' (length 3), as (byte position, byte length); a ':'
// between two ASCII digits (a clock time such as 12:30) is passed over.
std::optional<std::pair<std::size_t, std::size_t>> ocr_find_colon(std::string_view text);

// (speaker, message), both trimmed, cut at the first colon, else at the first " · "; none
// when there is neither or the part before the cut holds more than 60 characters.
std::optional<std::pair<std::string_view, std::string_view>> ocr_split_speaker(
    std::string_view text);

// Everything after the first colon (untrimmed) when at most 40 characters precede it, else the
// whole text.
std::string_view ocr_strip_speaker(std::string_view text);

// ---- Plausibility of a reading ----

// The bracket tag at the start of the text ("[Team]", "【队友】"; the closing bracket among
// the first 10 characters, either kind closing either), after leading white space; empty when
// there is none.
std::string_view paddle_leading_tag(std::string_view text);

// At least a quarter of the words, kept to their letters and digits, mix a digit with a
// letter or have a lower-case letter directly before an upper-case one.
bool paddle_text_garbled(std::string_view text);

// The name after the leading tag, up to the next opening bracket, is garbled and holds no
// CJK character.
bool paddle_name_garbled(std::string_view text);

// The letters (case-folded, repeats counted) among the 20 Cyrillic letters that no Latin
// letter resembles: б г д ж з и й л п ф ц ч ш щ ъ ы ь э ю я.
std::size_t cyrillic_distinct_count(std::string_view text);

}  // namespace quillmar
