// Frames of OCR lines in the text form of tests/support/ocr_frames.hpp, parsed for every
// game; the raw input is also read as the text of one line, unchecked bytes included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat_invariants.hpp"
#include "ocr_frames.hpp"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const test::OcrFrame& frame : test::ocr_frames_parse(input)) {
        for (const OcrChatLine& l : frame.lines) fuzz::check_message_starts(l.text);
        for (const GameId game : enum_values<GameId>()) {
            for (const ChatLine& line :
                 chat_parse_ocr_lines({.game = game}, frame.lines, frame.width)) {
                fuzz::check_line(line, true, true);
            }
        }
    }

    const OcrChatLine raw[] = {{.text = std::string(input), .box = {0, 20, 0, 400}}};
    for (const ChatLine& line : chat_parse_ocr_lines({.game = GameId::dota2}, raw, 500)) {
        fuzz::check_line(line, false, true);
    }
    return 0;
}
