// OCR frames written as text, for chat-parser fixtures and fuzz inputs.
//
//   # a comment
//   frame dota2 500                          the game and the image width; starts a frame
//   100 20 10 480<TAB>#ff8800 named flag<TAB>Bob: hi<TAB>Bob<TAB>hi
//
// A line row holds, separated by tabs: its box as "top height left width" (pixels), its
// options ("-" for none; "#rrggbb" the name colour, "named" a name-colour span, "flag"
// never joined upwards), its text, and optionally the name part and the message part of
// a colour split. Rows before the first "frame" belong to a dota2 frame 500 pixels wide.
// Reading never fails: what does not parse is taken as zero, absent or dota2, and texts
// are made valid UTF-8, so that any bytes make some frames.
#pragma once

#include <string_view>
#include <vector>

#include "quillmar/core/chat/chat_line.hpp"

namespace quillmar::test {

struct OcrFrame {
    GameId game = GameId::dota2;
    float width = 500;
    std::vector<OcrChatLine> lines;
};

std::vector<OcrFrame> ocr_frames_parse(std::string_view text);

}  // namespace quillmar::test
