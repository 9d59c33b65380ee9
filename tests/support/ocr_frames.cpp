/*
 * Turns fixture text into OCR frames in one pass over its rows. A row either opens a frame or is
 * cut at its tabs and added as a chat line to the newest frame. The helpers put defaults in place
 * of what they cannot read, so the parser has no error path.
 */
#include "ocr_frames.hpp"

#include <charconv>

#include "quillmar/core/chat/text.hpp"

namespace quillmar::test {
namespace {

// Splits at every `sep`; the pieces may be empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    // An empty input still gives one empty piece, so line_of can read fields[0] without a check.
    // "a,,b" split at commas gives "a", "" and "b".
    for (std::size_t from = 0;;) {
        const std::size_t at = s.find(sep, from);
        out.push_back(
            s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// The whitespace-separated words of an ASCII text.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view w : split(s, ' ')) {
        if (!w.empty()) out.push_back(w);
    }
    return out;
}

// from_chars leaves v alone when it fails, hence 0 for "abc"; trailing characters are ignored, so
// "12px" gives 12.
float number(std::string_view s) {
    float v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

std::optional<Rgb> hex_color(std::string_view s) {
    if (s.size() != 7 || s[0] != '#') return std::nullopt;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data() + 1, s.data() + 7, v, 16);
    // The end check rejects a partly read colour such as "#12zz00". For "#ff8800" the casts keep
    // the low byte of each shift: 255, 136, 0.
    if (ec != std::errc{} || end != s.data() + 7) return std::nullopt;
    return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
               static_cast<std::uint8_t>(v)};
}

OcrChatLine line_of(const std::vector<std::string_view>& fields) {
    OcrChatLine l;
    const auto box = words(fields[0]);
    float* parts[] = {&l.box.top, &l.box.height, &l.box.left, &l.box.width};
    for (std::size_t i = 0; i < 4 && i < box.size(); ++i) *parts[i] = number(box[i]);
    if (fields.size() > 1) {
        for (std::string_view opt : words(fields[1])) {
            if (opt == "named")
                l.name_colored = true;
            else if (opt == "flag")
                l.flag = true;
            else if (auto c = hex_color(opt))
                l.color = c;
        }
    }
    if (fields.size() > 2) l.text = sanitize_utf8(fields[2]);
    // A split needs both parts: a row with only four fields gets none.
    if (fields.size() > 4) l.split = OcrSplit{sanitize_utf8(fields[3]), sanitize_utf8(fields[4])};
    return l;
}

}  // namespace

std::vector<OcrFrame> ocr_frames_parse(std::string_view text) {
    std::vector<OcrFrame> frames;
    for (std::string_view row : split(text, '\n')) {
        if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
        if (row.empty() || row.front() == '#') continue;
        if (row.starts_with("frame")) {
            const auto w = words(row);
            OcrFrame& f = frames.emplace_back();
            if (w.size() > 1) f.game = enum_from_word<GameId>(w[1]).value_or(GameId::dota2);
            if (w.size() > 2) f.width = number(w[2]);
            continue;
        }
        if (frames.empty()) frames.emplace_back();
        frames.back().lines.push_back(line_of(split(row, '\t')));
    }
    return frames;
}

}  // namespace quillmar::test
