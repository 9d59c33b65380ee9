// The chat message record every reader produces, the OCR line as the chat parser reads
// it, and the context of a parser call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/chat/color.hpp"
#include "quillmar/core/chat/ocr_line.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/record.hpp"

namespace quillmar {

// One parsed chat message.
//
// `text` is never empty. A line read by OCR has either no speaker or a non-empty one; a
// console-log line always has one, empty when the name cleaned down to nothing. `color`
// and `game_text` belong to the first message cut from an OCR line only; console-log
// lines never have `subtitle` or `color`.
struct ChatLine {
    ChatChannel channel = ChatChannel::unknown;
    std::optional<std::string> speaker;
    std::string text;
    // What the message was cut from: the whitespace-collapsed OCR or log line, or the
    // message part of an OCR line that was parsed again on its own.
    std::string raw;
    std::optional<std::string> subtitle;  // a quoted line shown under the message
    std::optional<Rgb> color;             // the speaker-name colour OCR found
    bool game_text = false;               // the OCR line had a name-colour span
    bool chat_wheel = false;              // a phrase the game generated (chat wheel, voice line)
    bool operator==(const ChatLine&) const = default;
};

// A line's rectangle in pixels of the chat-region image that was read.
struct OcrBox {
    float top = 0;
    float height = 0;
    float left = 0;
    float width = 0;
    bool operator==(const OcrBox&) const = default;
};

// One OCR line as the chat parser reads it.
struct OcrChatLine {
    std::string text;
    std::optional<OcrSplit> split;  // name part and message part at the name-colour edge
    std::optional<Rgb> color;
    OcrBox box;
    bool name_colored = false;  // a name-colour span of strength at least 0.1
    bool flag = false;          // never joined to the line above as a wrapped row
    bool operator==(const OcrChatLine&) const = default;
};

struct ChatParseContext {
    bool from_console_log = false;  // the console-log reader calls; false for OCR
    GameId game = GameId::dota2;    // selects the log grammar and the untagged channel
};

// The chat parser's view of each OCR line, in the same order.
std::vector<OcrChatLine> ocr_chat_lines_build(const OcrOutput& output);

// The JSON form: "channel", "speaker" (null when absent), "text", "raw", then "subtitle",
// "color", "game_text" and "chat_wheel" only when present or true. The value form holds
// the members sorted by key, as every JSON object value does.
nlohmann::json chat_line_to_value(const ChatLine& line);
void chat_line_serialize(const ChatLine& line, json::Writer& writer);

// The comparison key of a line: the speaker's match key, U+0001, the text's match key.
std::string line_key(const ChatLine& line);
// The text part of a key: after the first U+0001 up to a next one or the end.
std::string_view line_key_text(std::string_view key);

}  // namespace quillmar

namespace quillmar::json {

// Lets records and lists hold chat lines; written only.
template <>
struct Codec<ChatLine> {
    static void write(Writer& w, const ChatLine& v) { chat_line_serialize(v, w); }
    static nlohmann::json value(const ChatLine& v) { return chat_line_to_value(v); }
};

}  // namespace quillmar::json
