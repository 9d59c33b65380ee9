// Chat line intake: every chat line a source reads (the screen, the console log, the demo)
// passes through here. It drops empty lines and lines seen recently, recognises the
// player's own lines, notes the language of foreign ones, decides whether the line is
// shown and translated, stores it in the feed with the `line` event, puts it on the stream
// page and spawns its translation task.
//
// Safe to call from several threads at once; each lock is held for its own step only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quillmar/core/chat/chat_line.hpp"
#include "quillmar/core/settings/enums.hpp"

namespace quillmar::desktop {

struct AppState;
struct Recorder;
struct RecentLineEntry;
struct SentReplyEntry;

using SteadyTime = std::chrono::steady_clock::time_point;

// Recent lines are forgotten once more than this has passed, or once this many newer ones
// are held: the duplicate test compares a new line with each of them.
inline constexpr std::chrono::seconds kRecentLineKeep{60};
inline constexpr std::size_t kRecentLinesMax = 128;

// A game's chat box takes a few hundred characters: a longer line is cut to this many, the
// last one "…", so that no later step (the duplicate test, the prompt, each streamed piece of
// its translation) costs in proportion to whatever a log or a screen held. A speaker's name
// is cut likewise.
inline constexpr std::size_t kChatLineMaxChars = 500;
inline constexpr std::size_t kSpeakerMaxChars = 64;


// Whether a recent entry makes the new line (its key and text key) a duplicate at `now`:
// the same key; a key of 7 characters or more at least 0.85 similar; or, within 20 s, the
// same text key of 10 characters or more under any speaker.
bool line_dedup_matches(const RecentLineEntry& entry, std::string_view key,
                        std::string_view text_key, SteadyTime now);

// Whether the new line's text key is a reply the player sent less than 90 s ago: the same
// text, or a text key of 5 characters or more at least 0.8 similar.
bool line_matches_sent_reply(const SentReplyEntry& entry, std::string_view text_key,
                             SteadyTime now);

// Takes in one line read by `source` ("ocr", "log" or "demo"), cut to the lengths above;
// true when it was stored in the feed. `seen_at` is when the source saw the line (for the screen-to-done latency).
bool pipeline_process_line(AppState& state, std::string_view source, GameId game, ChatLine line,
                           SteadyTime seen_at);

// A line the screen reader found stable: passed to the intake when `lines_to_feed`, and
// recorded as an "ocr_line" event when a recording runs.
void pipeline_on_ocr_line(AppState& state, GameId game, bool lines_to_feed,
                          const std::shared_ptr<Recorder>& recorder, const ChatLine& line,
                          SteadyTime seen_at);

// Forgets what was learned about the current match: the speaker colours and the language
// statistics (the player's language stays).
void match_state_reset(AppState& state);

}  // namespace quillmar::desktop
