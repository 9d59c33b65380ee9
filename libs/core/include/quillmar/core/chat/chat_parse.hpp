// Chat messages out of OCR frames and console-log lines.
//
// The parsers see raw OCR output and raw log files: nothing fails, text that fits no rule
// yields nothing, and every message they return has non-empty text. They keep no state
// between calls and may run on any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmar/core/chat/chat_line.hpp"
#include "quillmar/core/chat/chat_tags.hpp"

namespace quillmar {

// The messages one OCR frame shows, in screen order. `lines` are the frame's OCR lines
// top to bottom; `image_width` is the width in pixels of the chat-region image read.
// Skips the player's own input line, splits speaker and message (by the name colour where
// OCR found one, else by channel tags and "name: message"), joins a message wrapped onto
// a second row, and attaches a quoted subtitle or a credit line to the message above.
std::vector<ChatLine> chat_parse_ocr_lines(ChatParseContext ctx, std::span<const OcrChatLine> lines,
                                           float image_width);

// "name: message" out of one segment; `raw` becomes the message's raw text.
std::optional<ChatLine> chat_split_name_message(ChatParseContext ctx, const ChatSegment& segment,
                                                std::string_view raw);

// The first message of a text read without geometry or colour.
std::optional<ChatLine> chat_parse_fallback(ChatParseContext ctx, std::string_view text);

// One console-log line (without its line end). Counter-Strike 2 has a grammar of its
// own; the other games write a time stamp, a bracketed channel tag, "name: message". A
// caller other than the console-log reader gets the OCR text parser.
std::optional<ChatLine> chat_parse_console_line(ChatParseContext ctx, std::string_view line);

}  // namespace quillmar
