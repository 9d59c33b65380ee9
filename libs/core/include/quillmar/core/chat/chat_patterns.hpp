// The fixed regular expressions of chat reading and the small line classifiers built on
// them: game notices, whisper targets, bullets, leading icon markers, OCR fragment joins.
//
// Chat text here is what the game drew and OCR guessed at: brackets get lost or read as
// letters (I l t L C |), icons become stray characters, tooltips and notices mix in.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "quillmar/core/support/regex.hpp"

namespace quillmar {

// A readiness notice: one to four capitalised words, then "Ready", as the whole line.
extern const Regex READY_LINE_RE;
// A credit after a quoted line: closing quote, a dash-like mark, 1–24 non-quote characters.
extern const Regex CREDIT_SUFFIX_RE;
// A channel tag at the start whose opening bracket was lost: 4–12 letters (group 1).
extern const Regex LEADING_TAG_TAIL_RE;
// OCR readings of the team-chat tag 队友/隊友 (or ß-like Latin misreadings) at the start.
extern const Regex TEAM_TAG_NOISE_RE;
// An addressing word followed by a bracketed target of 1–16 characters.
extern const Regex WHISPER_TARGET_RE;
// A bracketed tag with brackets possibly read as letters: groups 1–3.
extern const Regex BRACKET_TAG_RE;
// A leading "(1)", "(", "1)" numbering with the whitespace after it.
extern const Regex LEADING_NUMBER_RE;
// A time of day ("PM 12", "下午3") as the whole text.
extern const Regex CLOCK_TIME_RE;
// A whole-text ASCII emoticon.
extern const Regex EMOTICON_RE;
// A leading bracketed tag (group `tag`) and the rest of the line (group `rest`).
extern const Regex TAG_REST_RE;
// A console chat line: groups `tag`, `name`, `loc`, `msg`.
extern const Regex CONSOLE_CHAT_RE;
// "name: message" with groups `name` and `msg`.
extern const Regex NAME_MESSAGE_RE;
// The player's own outgoing text: the chat input box or the echo of a sent message.
extern const Regex OUTGOING_PREFIX_RE;
// Game notices: ability states, gold needed, map pings, respawn timers.
extern const Regex GAME_SYSTEM_RE;
// A channel tag in mid-line whose opening bracket was lost, followed by a name and colon.
extern const Regex MIDLINE_TAG_RE;
// The time stamp at the start of a console-log line.
extern const Regex LOG_TIMESTAMP_RE;

// The text is a notice of the game, not chat.
bool is_game_system_line(std::string_view text);

// The text (whitespace collapsed) names a whisper or addressing target.
bool has_whisper_target(std::string_view text);

// The text starts with a bullet glyph (or what OCR reads for one) and whitespace.
bool starts_with_bullet(std::string_view text);

struct StrippedMessage {
    std::string text;
    bool stripped = false;  // a numbering or an icon marker was taken off
};

// The message without leading decoration and a leading number or icon marker, when
// enough of the message (2 letters or digits) remains after it.
StrippedMessage message_strip_marker(std::string_view text);

// OCR fragments of one line joined: no space between CJK characters or before closing
// punctuation after them, none after an opening bracket, one space otherwise.
std::string join_ocr_fragments(std::span<const std::string> fragments);

}  // namespace quillmar
