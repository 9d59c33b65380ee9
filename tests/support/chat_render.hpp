// Game-like chat lines rendered with Cairo/Pango for the OCR and colour-probe tests: white
// text, speaker names in player colours, outlined coloured game text, on a dark background.
// Fixtures are drawn here, never by hand, so every OCR test, benchmark and end-to-end check
// reads pictures made the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/chat/color.hpp"
#include "quillmar/win/image.hpp"

namespace quillmar::test {

inline constexpr Rgb kChatWhite{240, 240, 240};
inline constexpr Rgb kChatBackground{20, 22, 27};

// A piece of one line in one colour; `outlined` draws it with a dark outline, as the games
// draw their own coloured messages.
struct ChatSpan {
    std::string text;
    Rgb color = kChatWhite;
    bool outlined = false;
};

struct ChatStyle {
    std::string font = "Noto Sans CJK SC";  // covers Latin, Cyrillic and CJK
    double font_px = 18;                    // em size in pixels
    double line_px = 40;                    // distance between line tops
    double left_px = 10;                    // x of every line's first span
    Rgb background = kChatBackground;
};

// Where a span landed: its logical extent along x.
struct RenderedSpan {
    float x0 = 0;
    float x1 = 0;
};

// One line: the box a text detector would give for it (its ink from the top of the tallest
// glyphs to the bottom of the descenders, a few pixels of margin around it), and its spans.
struct RenderedLine {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<RenderedSpan> spans;
};

struct RenderedChat {
    win::BgraImage image;
    std::vector<RenderedLine> lines;
};

// "[tag] name: message" with the name in `name_color` and the rest white, as the spans
// "[tag] ", name, ":", " message" (no tag span when `tag` is empty), so that a test finds the
// name and the colon by span index 1 and 2 (0 and 1 without a tag).
std::vector<ChatSpan> chat_say(std::string_view tag, std::string_view name, Rgb name_color,
                               std::string_view message);

// Lines from the top, one every `style.line_px`, in an image of the given size.
RenderedChat render_chat(const std::vector<std::vector<ChatSpan>>& lines, std::uint32_t width,
                         std::uint32_t height, const ChatStyle& style = {});

// The six-line 640 x 240 chat sample that the OCR tests, their benchmarks and the end-to-end
// checks read. Each line's expected reading:
struct ChatSampleLine {
    std::string tag;      // "[Allies]", "[All]" or empty
    std::string speaker;  // empty for game text
    Rgb color;            // the name's colour, or the game text's colour
    std::string message;
    std::string text;  // the whole line as shown
};
const std::vector<ChatSampleLine>& chat_sample_lines();
RenderedChat render_chat_sample();

// A game-like scene behind the chat: uneven ground in earth tones with detail at every
// scale from a few pixels to a quarter of the picture, darker towards the bottom, the same
// picture for the same size. Text engines find no text in it, yet it is no flat colour that
// any reading skips quickly.
win::BgraImage render_game_scene(std::uint32_t width, std::uint32_t height);

// The reading check: 60 chat regions of six lines each (360 lines), drawn in three fonts at
// 15 to 21 pixels with line pitches from 1.3 to 1.9 times the size, on dark backgrounds;
// speakers in player colours with and without a channel tag, Latin and Chinese names and
// messages, and outlined game text. Each line's whole expected reading: "[tag] name: message",
// "name: message" or the game text.
struct ChatCheckFrame {
    ChatStyle style;
    RenderedChat chat;
    std::vector<std::string> texts;
};
const std::vector<ChatCheckFrame>& chat_check_frames();

}  // namespace quillmar::test
