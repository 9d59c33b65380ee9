// Turns the stream of OCR frames into a stream of messages.
//
// The chat region is read several times a second, so one message is read many times:
// while it stands, while it scrolls up and while it fades, in part or in full, misread
// differently each time. The tracker hands each message on once, after it has been on
// screen long enough, with the best reading seen; a message already handed on is
// recognised when it is read again (by its key, or by its speaker identity and a text that
// agrees) and is not handed on a second time, unless it is repeated at the bottom of the
// chat after the repeat window.
//
// The OCR reader owns one tracker per game window and calls `tracker_update` for every
// frame; no locks, no I/O, nothing fails. Times are milliseconds of a monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillmar/core/chat/chat_line.hpp"

namespace quillmar {

// A line seen on screen and not handed on yet.
struct PendingLine {
    std::string key;  // the key of the reading `line` holds
    ChatLine line;    // the best reading so far, with fields merged from the others
    std::uint64_t first_seen_ms = 0;
    std::uint64_t last_seen_ms = 0;
    std::uint64_t row = 0;  // position (0 = top) of the latest sighting in its frame
    // Fresh OCR frames that showed the line; kept for diagnosis, readiness is by time.
    std::uint32_t frames = 1;
};

// A line already handed on, kept to recognise it when it is read again.
struct HistoryEntry {
    std::string key;
    // Identity parts of the readings recognised as this line, at most 8; the first is
    // the identity part of `key`, possibly empty.
    std::vector<std::string> identities;
    std::uint64_t seen_ms = 0;  // the latest sighting
};

struct LineTracker {
    std::vector<PendingLine> pending;             // in the order they were added
    std::deque<HistoryEntry> history;             // oldest first
    std::unordered_set<std::string> recent_keys;  // the keys in `history`
    std::uint64_t min_visible_ms = 350;
    double similarity = 0.82;            // two readings of one line
    std::uint64_t fuzzy_min_weight = 8;  // text weight before a match by similarity alone
    std::uint64_t repeat_window_ms = 20000;
    std::uint64_t history_cap = 800;
    std::uint64_t vanish_ms = 1500;    // a pending line off screen longer is given up
    std::uint32_t confirm_frames = 2;  // below 2: every new line is ready at once
};

enum class PendingState : std::uint8_t { ready, keep, drop };

// A tracker with the fixed limits and the OCR setting `confirm_frames` (0 counts as 1).
LineTracker tracker_new(std::uint32_t confirm_frames);

// One frame: its lines top first. `counting` is false when the reader hands in the
// previous frame's lines again. Returns the lines that became ready, top first.
std::vector<ChatLine> tracker_update(LineTracker& tracker, std::uint64_t now_ms,
                                     std::span<const ChatLine> lines, bool counting);

// The line key: colour ("#rrggbb"), speaker (lower-cased, look-alike-folded, letters and
// digits), the byte 0x01, and the text's match key with letter runs cut to two; the text
// part alone when the line has neither colour nor speaker.
std::string tracker_key(const ChatLine& line);

struct TrackerKeyParts {
    std::string_view identity;  // before the first 0x01; empty when there is none
    std::string_view text;
};
TrackerKeyParts tracker_key_split(std::string_view key);

// The text begins with the prefix, or (for prefixes of 5 characters or more) its first
// characters are at least 0.8 similar to it.
bool text_fuzzy_prefix(std::string_view text, std::string_view prefix);

// The history entry a key belongs to, newest first.
std::optional<std::size_t> tracker_find_recent(const LineTracker& tracker, std::string_view key,
                                               std::uint64_t now_ms);

// Whether a reading with this key is the entry's line: the texts agree and an identity
// of the entry matches the key's.
bool tracker_entry_matches(const LineTracker& tracker, const HistoryEntry& entry,
                           std::string_view key, std::uint64_t now_ms);

// A recent entry whose text part agrees with a line's text part of `chars` characters.
bool tracker_recent_text_match(const HistoryEntry& entry, std::string_view text_part,
                               std::size_t chars, std::uint64_t now_ms);

// For each key of one frame, the history entry it matches.
std::vector<std::optional<std::size_t>> tracker_match_lines(const LineTracker& tracker,
                                                            std::span<const std::string> keys,
                                                            std::uint64_t now_ms);

// For each line, whether its match is older than the repeat window.
std::vector<bool> tracker_stale_flags(const LineTracker& tracker,
                                      std::span<const std::optional<std::size_t>> matches,
                                      std::uint64_t now_ms);

// Takes the ready lines out of `pending` (in pending order) and forgets the dropped ones.
std::vector<PendingLine> tracker_take_ready(LineTracker& tracker, std::uint64_t now_ms);

PendingState tracker_pending_ready(const LineTracker& tracker, const PendingLine& line,
                                   std::uint64_t now_ms);

}  // namespace quillmar
