/*
 * Takes one chat line from a source to the feed and the translation queue: it shortens the line,
 * drops repeats, detects the language, decides whether and where the line is shown, stores it, and
 * queues a translation unless the player wrote it. The result of pipeline_process_line tells
 * whether the line reached the feed, and pipeline_on_ocr_line passes that on to a recording. The
 * steps share lists in AppState, each behind its own lock. The order matters: a line is remembered
 * before it is filtered, and it is in the feed before its context is gathered and its job queued.
 */
#include "quillmar/desktop/pipeline/intake.hpp"

#include <algorithm>
#include <vector>

#include "quillmar/core/chat/detect.hpp"
#include "quillmar/core/chat/line_assess.hpp"
#include "quillmar/core/chat/speaker.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/prompts.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/incoming.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;

const auto& intake_log() {
    static const auto log = logger("quillmar_desktop::pipeline");
    return log;
}

constexpr std::size_t kContextLines = 3;

// Whole seconds from `then` to `now`, as the age rules count them.
bool younger_than(SteadyTime then, SteadyTime now, std::chrono::seconds limit) {
    // A `then` later than `now` gives a negative age and counts as younger. That can happen
    // because callers read the clock before they take the lock on the entries.
    return std::chrono::duration_cast<std::chrono::seconds>(now - then) < limit;
}

// Wall-clock time for the feed's timestamp; the age rules use the steady clock instead, which does
// not jump when the system time is set.
std::int64_t unix_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Step 3: the duplicate test, remembering the line when it is new.
bool remember_if_new(AppState& state, const std::string& key, std::string_view text_key) {
    const auto now = std::chrono::steady_clock::now();
    // The lock is held from the search to the push, so two threads bringing the same line cannot
    // both find it new.
    auto recent = state.recent_lines.lock();
    // Entries are appended as they arrive, so the expired ones sit at the front and everything
    // before the first one still fresh can go.
    const auto expired = std::ranges::find_if(
        *recent, [&](const RecentLineEntry& e) { return now - e.at <= kRecentLineKeep; });
    recent->erase(recent->begin(), expired);
    // A repeat leaves the matching entry's time as it was: the keep time runs from the moment the
    // line was remembered, not from its last sighting.
    if (std::ranges::any_of(*recent, [&](const RecentLineEntry& e) {
            return line_dedup_matches(e, key, text_key, now);
        }))
        return false;
    recent->push_back({key, now});
    if (recent->size() > kRecentLinesMax)
        recent->erase(recent->begin(), recent->end() - kRecentLinesMax);
    return true;
}

// A line is the player's own when the name matcher recognises its speaker or colour, or when its
// text matches a reply sent shortly before. The second test still works when the speaker was
// misread or is missing.
bool is_own_line(AppState& state, GameId game, const ChatLine& line, std::string_view text_key) {
    // The name is copied out so that the config lock is released before the other locks are taken.
    // A game without a stored name yields an empty string.
    const std::string my_name = [&] {
        const auto settings = state.config.read();
        const auto it = settings->games.find(game);
        return it != settings->games.end() && it->second.my_name ? *it->second.my_name
                                                                 : std::string();
    }();
    {
        const auto colors = state.speaker_colors.lock();
        auto matcher = state.self_name.lock();
        // The matcher is shared state, so the current name is set under the same lock as the test
        // that uses it.
        self_name_set(*matcher, my_name);
        if (self_name_is_self(*matcher, line.speaker, line.color, *colors)) return true;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto replies = state.sent_replies.lock();
    return std::ranges::any_of(*replies, [&](const SentReplyEntry& e) {
        return line_matches_sent_reply(e, text_key, now);
    });
}

// Up to three earlier feed items than `id`, oldest first.
std::vector<ContextItem> context_before(AppState& state, std::uint64_t id) {
    std::vector<ContextItem> context;
    {
        const auto feed = state.feed.lock();
        // Walks from the newest item back. The id test skips the line itself, which is stored
        // already, and later lines other threads may have added. With id 10 and a feed of 6 to 11
        // it takes 9, 8, 7, which the reversal turns into 7, 8, 9.
        for (auto it = feed->rbegin(); it != feed->rend() && context.size() < kContextLines; ++it)
            if (it->id < id) context.push_back({it->speaker, it->text});
    }
    std::ranges::reverse(context);
    return context;
}

}  // namespace

bool line_dedup_matches(const RecentLineEntry& entry, std::string_view key,
                        std::string_view text_key, SteadyTime now) {
    if (entry.key == key) return true;
    // Allows for small reading differences between two sightings of a line. Shorter keys must
    // match exactly, since one differing character weighs too much in them.
    if (text_char_count(entry.key) >= 7 && text_similarity_at_least(entry.key, key, 0.85))
        return true;
    // The same text under an otherwise different key, as when the speaker was read differently,
    // counts as a repeat only if it has 10 characters or more and came within 20 seconds. Short
    // phrases are often repeated by different players.
    return text_char_count(text_key) >= 10 && younger_than(entry.at, now, 20s) &&
           line_key_text(entry.key) == text_key;
}

bool line_matches_sent_reply(const SentReplyEntry& entry, std::string_view text_key,
                             SteadyTime now) {
    // The limit itself is excluded: a reply sent 89 seconds ago can still match, one sent 90
    // seconds ago cannot.
    if (!younger_than(entry.at, now, 90s)) return false;
    return entry.text == text_key ||
           (text_char_count(text_key) >= 5 && text_similarity_at_least(entry.text, text_key, 0.8));
}

bool pipeline_process_line(AppState& state, std::string_view source, GameId game, ChatLine line,
                           SteadyTime seen_at) {
    // Blank lines leave before anything is remembered, so they take no room in the duplicate list.
    if (text_trim(line.text).empty()) return false;
    // Text and speaker are cut before the key is built, so that the duplicate test, the feed and
    // the translation all work on the same shortened line.
    if (text_char_count(line.text) > kChatLineMaxChars)
        line.text = text_truncate_chars(line.text, kChatLineMaxChars);
    if (line.speaker && text_char_count(*line.speaker) > kSpeakerMaxChars)
        line.speaker = text_truncate_chars(*line.speaker, kSpeakerMaxChars);
    const std::string key = line_key(line);
    const std::string text_key(line_key_text(key));
    if (!remember_if_new(state, key, text_key)) return false;

    std::shared_ptr<Translator> translator = translator_current(state);
    const std::shared_ptr<const Glossary> glossary = translator_glossary(*translator, game);
    // Glossary terms are taken out first, so that game words do not sway the detected language.
    const DetectedLang detected = detect_lang(glossary_strip_terms(*glossary, line.text));

    const bool is_self = is_own_line(state, game, line, text_key);
    const AppConfig settings = state.config.copy();
    const LineAssessment assessment =
        chat_line_assess(line, settings.user_lang, *glossary, translator->phrases());
    const bool wanted =
        assessment.translatable && !assessment.in_target_lang && !assessment.game_generated;
    // Only other players' lines that need translating feed the tracker; own lines and game
    // messages would distort the languages it notes for a channel.
    if (!is_self && wanted)
        lang_tracker_observe(*state.lang_tracker.lock(), line.channel, detected.confidence,
                             detected.lang);

    const bool overlay = settings.overlay.only_translated ? wanted : true;
    std::optional<Lang> second_lang;
    if (settings.stream.lang && *settings.stream.lang != settings.user_lang)
        second_lang = settings.stream.lang;
    bool to_stream = false;
    // Own lines skip this filter and are stored in any case. For others, take only_translated on
    // and a line already in the user's language: with streaming on and a different stream language
    // it is stored with overlay false and goes to the stream, otherwise it is dropped here. Its
    // key stays remembered, so a repeat is stopped earlier.
    if (!is_self) {
        if (!(settings.stream.enabled && assessment.translatable)) {
            if (!overlay) return false;
        } else if (second_lang || overlay) {
            to_stream = true;
        } else {
            return false;
        }
    }

    std::optional<std::string> speaker;
    {
        const auto colors = state.speaker_colors.lock();
        speaker = speaker_colors_canonical_name(*colors, line.speaker, line.color);
    }
    // With no canonical name known for the colour, the speaker as read is used without its tag.
    if (!speaker && line.speaker) speaker = speaker_strip_tag(*line.speaker);

    const std::uint64_t id = take_next_id(state);
    feed_push(state, FeedItem{
                         .id = id,
                         .source = std::string(source),
                         .game = game,
                         .channel = line.channel,
                         .speaker = speaker,
                         .color = line.color,
                         .text = line.text,
                         .lang = detected.lang,
                         .is_self = is_self,
                         .overlay = overlay,
                         .ts = unix_ms_now(),
                     });
    intake_log()->debug("line {} from {} stored", id, source);
    // An own line needs no translation but serves later lines as context.
    if (is_self) return true;

    if (to_stream)
        stream_items_push(state, StreamItem{.id = id,
                                            .kind = "incoming",
                                            .channel = line.channel,
                                            .speaker = speaker,
                                            .original = line.text});

    TranslateRequest request{
        .text = line.text,
        .direction = Direction::incoming,
        .game = game,
        .channel = line.channel,
        .target = settings.user_lang,
        .user_lang = settings.user_lang,
    };
    // Gathered only after the push, so the id bounds what counts as earlier.
    const auto context = context_before(state, id);
    request = request_set_context(std::move(request), speaker, context);

    // The text and the speaker are moved here because the request and the stream item have already
    // taken what they need; neither may be used after this point.
    IncomingJob job{
        .request = std::move(request),
        .original = std::move(line.text),
        .speaker = std::move(speaker),
        .channel = line.channel,
        .translator = std::move(translator),
        .id = id,
        .streamed = to_stream,
        .second_lang = second_lang,
        .detected = detected.lang,
        .game = game,
        .spawned_at = std::chrono::steady_clock::now(),
        .seen_at = seen_at,
    };
    incoming_enqueue(state, std::move(job));
    return true;
}

void pipeline_on_ocr_line(AppState& state, GameId game, bool lines_to_feed,
                          const std::shared_ptr<Recorder>& recorder, const ChatLine& line,
                          SteadyTime seen_at) {
    // When the lines are not meant for the feed, processing is skipped altogether and leaves no
    // trace in the duplicate list. A recording still gets the line, with shown false.
    const bool shown = lines_to_feed && pipeline_process_line(state, "ocr", game, line, seen_at);
    if (recorder)
        recorder_event(*recorder, "ocr_line",
                       {{"msg", chat_line_to_value(line)}, {"shown", shown}});
}

// Forgets what was learned about speakers and channel languages; the feed and the duplicate list
// stay. The colour lock is released at the end of its statement, so the two locks are not held
// together.
void match_state_reset(AppState& state) {
    state.speaker_colors.lock()->clear();
    auto tracker = state.lang_tracker.lock();
    tracker->weights.clear();
    tracker->channel_langs.clear();
    tracker->last.reset();
}

}  // namespace quillmar::desktop
