// What every chat parser result must satisfy, whatever the input; a violation aborts the
// fuzz run with the offending input kept.
#pragma once

#include <string_view>

#include "fuzz_check.hpp"
#include "quillmar/core/chat/chat_parse.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"

namespace quillmar::fuzz {

inline bool on_boundary(std::string_view s, std::size_t at) {
    return at == s.size() || (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80);
}

// Message starts are sorted, in range, on character boundaries and have a channel.
inline void check_message_starts(std::string_view text) {
    std::size_t prev = 0;
    for (const MessageStart& m : chat_find_message_starts(text)) {
        require(m.start <= m.msg_start && m.msg_start <= text.size(), "message start out of range");
        require(on_boundary(text, m.start) && on_boundary(text, m.msg_start),
                "message start inside a character");
        require(m.start >= prev, "message starts not sorted");
        require(m.channel != ChatChannel::unknown, "message start without a channel");
        prev = m.start;
    }
}

// `valid_input`: the parser was given well-formed UTF-8, so its output must be too.
inline void check_line(const ChatLine& line, bool valid_input, bool from_ocr) {
    require(!text_trim(line.text).empty(), "empty or blank message text");
    require(!line.raw.empty(), "empty raw text");
    if (from_ocr) {
        require(!line.speaker || !line.speaker->empty(), "empty OCR speaker");
    } else {
        // The log is written by the game: the speaker is always there (maybe empty), and
        // nothing that only OCR finds is ever set.
        require(line.speaker.has_value(), "console-log line without a speaker");
        require(!line.subtitle && !line.color && !line.game_text && !line.chat_wheel,
                "console-log line with OCR-only fields");
    }
    require(!line.subtitle || !line.subtitle->empty(), "empty subtitle");
    if (!valid_input) return;
    require(json::is_utf8(line.text) && json::is_utf8(line.raw), "ill-formed UTF-8 in a message");
    require(!line.speaker || json::is_utf8(*line.speaker), "ill-formed UTF-8 in a speaker");
    json::Writer w(false);
    chat_line_serialize(line, w);
    require(json::parse(w.take()).has_value(), "message written as unreadable JSON");
}

}  // namespace quillmar::fuzz
