/*
 * Feeds timed chat frames to a LineTracker and checks which texts it hands on, and at which time.
 * Small helpers build lines and frames, and run() passes them to tracker_update and gathers the
 * results by frame time. What was seen stays inside the tracker, so a second run() on the same
 * tracker continues the first, while a fresh tracker starts a separate scenario. Several tests
 * also look into pending (lines still waiting) and history (lines handed on). Frame times have to
 * rise, because visibility, vanishing and repeats are measured from them.
 */
#include "quillmar/core/chat/tracker.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "enum_print.hpp"

namespace quillmar {
namespace {

constexpr Rgb kOrange{255, 136, 0};
constexpr Rgb kBlue{51, 117, 255};

// A speaker is set here even when the name is empty, and that still puts a separator into the key;
// bare() leaves it unset. The text is copied into both fields, since moving it into `.text` would
// leave nothing for `.raw`.
ChatLine said(std::string speaker, std::string text, std::optional<Rgb> color = std::nullopt) {
    return {.channel = ChatChannel::all,
            .speaker = std::move(speaker),
            .text = text,
            .raw = text,
            .color = color};
}
// With neither speaker nor colour the key has no identity part, so it consists of the text alone.
ChatLine bare(std::string text) {
    return {.channel = ChatChannel::all, .text = text, .raw = text};
}

// One OCR frame: its time and its lines, top first.
struct Frame {
    std::uint64_t t;
    std::vector<ChatLine> lines;
    // False stands for lines handed in again without a new reading: the pending line's frame count
    // then stays put although time moves on.
    bool counting = true;
};

// Frames every `step` ms from `from` through `to`, all showing `lines`.
std::vector<Frame> every(std::uint64_t step, std::uint64_t from, std::uint64_t to,
                         const std::vector<ChatLine>& lines) {
    std::vector<Frame> out;
    // The end is inclusive but is reached only when it falls on a step: 1000 to 1450 by 150 gives
    // 1000, 1150, 1300 and 1450, while 1600 to 6000 stops at 5950.
    for (std::uint64_t t = from; t <= to; t += step) out.push_back({t, lines});
    return out;
}

// Joins two sequences in the order given and does not sort them, so the right-hand frames must be
// the later ones.
std::vector<Frame> operator+(std::vector<Frame> a, const std::vector<Frame>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds the frames in order; the texts each frame handed on, keyed by the frame's time
// (frames that handed on nothing are left out).
std::map<std::uint64_t, std::vector<std::string>> run(LineTracker& tracker,
                                                      const std::vector<Frame>& frames) {
    std::map<std::uint64_t, std::vector<std::string>> out;
    for (const Frame& f : frames) {
        // The map entry is created inside the inner loop, so a frame without output leaves no key
        // and an expected `Emitted{}` means complete silence. The tracker is taken by reference
        // and keeps its state for the next call.
        for (const ChatLine& l : tracker_update(tracker, f.t, f.lines, f.counting))
            out[f.t].push_back(l.text);
    }
    return out;
}

using Emitted = std::map<std::uint64_t, std::vector<std::string>>;

TEST(TrackerKey, Parts) {
    // The layout is colour in hex, speaker, \x01, text: 255, 136, 0 becomes ff8800, and both name
    // and text are reduced to match keys.
    EXPECT_EQ(tracker_key(said("Anna", "Hi!!", kOrange)), "#ff8800anna\x01hi");
    // A run of one letter is cut to two, so five a's and three a's end up alike. Digits are
    // exempt: 1111 in the next case keeps all four.
    EXPECT_EQ(tracker_key(bare("haaaaate")), "haate");
    EXPECT_EQ(tracker_key(bare("Baaad 1111 ooo")), "baad1111oo");
    // Without a letter or digit the normal key would be empty, so the trimmed text itself serves
    // as the key. A blank text has nothing left even then.
    EXPECT_EQ(tracker_key(bare(" !!! ")), "!!!");
    EXPECT_EQ(tracker_key(said("", "gg")), "\x01gg");              // a speaker, even empty
    EXPECT_EQ(tracker_key(said(" Ä1ex! ", "gg")), "alexl\x01gg");  // folded look-alikes
    EXPECT_EQ(tracker_key(bare("   ")), "");
}

TEST(TrackerKey, SeparatorInATextWithoutLettersStaysOutOfTheKeySplit) {
    const ChatLine line = bare("\x01?");
    const std::string key = tracker_key(line);
    // The fallback keeps punctuation as read, so a \x01 in it would look like the end of an
    // identity. It is replaced by U+FFFD, and the split finds no identity and returns the whole
    // key as text.
    EXPECT_EQ(key, "\uFFFD?");
    EXPECT_EQ(tracker_key_split(key).identity, "");
    EXPECT_EQ(tracker_key_split(key).text, key);

    const std::string with_speaker = tracker_key(said("Bob", "\x01\x01"));
    EXPECT_EQ(tracker_key_split(with_speaker).identity, "bob");
    EXPECT_EQ(tracker_key_split(with_speaker).text, "\uFFFD\uFFFD");
    EXPECT_EQ(tracker_key(said("Bob", "h\x01i")), "bob\x01hi");  // letters: no fallback
}

TEST(TrackerKey, FuzzyPrefix) {
    EXPECT_TRUE(text_fuzzy_prefix("abcdef", "abc"));
    EXPECT_TRUE(text_fuzzy_prefix("abc", ""));
    EXPECT_FALSE(text_fuzzy_prefix("abxd", "abcd"));           // short prefixes must be exact
    // These cases bracket the tolerance: one changed character in eight passes, two in eight
    // (0.75) fail, and the one in five of the last case (0.8) still passes.
    EXPECT_TRUE(text_fuzzy_prefix("abxdefghij", "abcdefgh"));  // 7 of 8 characters
    EXPECT_FALSE(text_fuzzy_prefix("abxyefghij", "abcdefgh"));
    EXPECT_TRUE(text_fuzzy_prefix("abcde", "abcdef"));  // the text is shorter than the prefix
    EXPECT_TRUE(text_fuzzy_prefix("你好我们走吧", "你好我门走"));
}

TEST(Tracker, NewHasTheFixedLimits) {
    const LineTracker t = tracker_new(0);
    // A request for zero confirming frames is raised to one. The limits below are the ones the
    // timestamps in the other tests are built around.
    EXPECT_EQ(t.confirm_frames, 1u);
    EXPECT_EQ(tracker_new(3).confirm_frames, 3u);
    EXPECT_EQ(t.min_visible_ms, 350u);
    EXPECT_EQ(t.similarity, 0.82);
    EXPECT_EQ(t.fuzzy_min_weight, 8u);
    EXPECT_EQ(t.repeat_window_ms, 20000u);
    EXPECT_EQ(t.history_cap, 800u);
    EXPECT_EQ(t.vanish_ms, 1500u);
}

// For 0 and 1 the 350 ms of visibility are not waited for: the line comes out at time 0, and the
// later sightings match the history.
TEST(Tracker, WithoutConfirmationANewLineIsHandedOnAtOnce) {
    for (const std::uint32_t confirm : {0u, 1u}) {
        LineTracker t = tracker_new(confirm);
        EXPECT_EQ(run(t, every(150, 0, 900, {said("Bob", "hi there")})),
                  (Emitted{{0, {"hi there"}}}));
    }
}

TEST(Tracker, ALineReadInFourFramesIsHandedOnOnceWhenSeenLongEnough) {
    LineTracker t = tracker_new(2);
    const auto frames = every(150, 1000, 1450, {said("Bob", "hi there", kOrange)}) +
                        every(150, 1600, 6000, {said("Bob", "hi there", kOrange)});
    // At 1300 the line has been visible for 300 ms, too short; at 1450 it is 450 ms and goes out.
    // The later frames only refresh the history entry.
    EXPECT_EQ(run(t, frames), (Emitted{{1450, {"hi there"}}}));
    ASSERT_EQ(t.history.size(), 1u);
    EXPECT_EQ(t.history.back().seen_ms, 5950u);  // follows the newest sighting
    EXPECT_TRUE(t.pending.empty());
}

TEST(Tracker, ReadyAtExactly350) {
    LineTracker t = tracker_new(2);
    EXPECT_EQ(run(t, {{0, {bare("hello there")}}, {349, {bare("hello there")}}}), Emitted{});
    // A second tracker is needed, because the first one already holds a sighting at 349.
    LineTracker u = tracker_new(2);
    EXPECT_EQ(run(u, {{0, {bare("hello there")}}, {350, {bare("hello there")}}}),
              (Emitted{{350, {"hello there"}}}));
}

TEST(Tracker, ReadinessIsByTimeNotByFreshFrames) {
    LineTracker t = tracker_new(2);
    const std::vector<ChatLine> lines = {bare("hello there")};
    // Just the first frame counts as a reading. The line is still handed on at 450 although the
    // tracker was made with 2 confirming frames, so elapsed time decides and not the number of
    // readings.
    const std::vector<Frame> frames = {{0, lines, true}, {150, lines, false}, {300, lines, false}};
    EXPECT_EQ(run(t, frames), Emitted{});
    ASSERT_EQ(t.pending.size(), 1u);
    EXPECT_EQ(t.pending[0].frames, 1u);  // handed in again, not read again
    EXPECT_EQ(run(t, {{450, lines, false}}), (Emitted{{450, {"hello there"}}}));
}

TEST(Tracker, ALineSeenOnceVanishesAfter1500) {
    LineTracker t = tracker_new(2);
    EXPECT_EQ(run(t, {{0, {bare("a glimpse")}}, {1500, {}}}), Emitted{});
    EXPECT_EQ(t.pending.size(), 1u);  // 1500 off screen: still kept
    // The limit is exclusive: a gap of 1500 keeps the pending line, 1501 drops it.
    EXPECT_EQ(run(t, {{1501, {}}}), Emitted{});
    EXPECT_TRUE(t.pending.empty());
    // Seen again later, it starts over.
    EXPECT_EQ(run(t, {{1600, {bare("a glimpse")}}, {1900, {bare("a glimpse")}}}), Emitted{});
    // Counted from 1600, 1900 is 300 ms and 1950 exactly 350. Had the sighting at 0 survived, the
    // line would have come out at 1600 already.
    EXPECT_EQ(run(t, {{1950, {bare("a glimpse")}}}), (Emitted{{1950, {"a glimpse"}}}));
}

TEST(Tracker, ALineBackWithin1500KeepsItsFirstSighting) {
    LineTracker t = tracker_new(2);
    // The gap is exactly 1500, so the sighting at 0 still counts and the line is ready the moment
    // it returns.
    EXPECT_EQ(run(t, {{0, {bare("flicker")}}, {750, {}}, {1500, {bare("flicker")}}}),
              (Emitted{{1500, {"flicker"}}}));
}

TEST(Tracker, LinesReadyTogetherComeBackTopFirst) {
    LineTracker t = tracker_new(2);
    const ChatLine older = said("Ann", "first message");
    const ChatLine newer = said("Bob", "second one here");
    // The older line is seen first; once the newer one appears above it (the chat box
    // scrolled), both become ready in the same call.
    const std::vector<Frame> frames = {{0, {older}}, {200, {newer, older}}, {550, {newer, older}}};
    // At 550 the newer line reaches exactly 350 ms and the older one 550 ms. The result follows
    // the position on screen, not the order of first sighting.
    EXPECT_EQ(run(t, frames), (Emitted{{550, {"second one here", "first message"}}}));
}

TEST(Tracker, MisreadingsOfAHandedOnLineAreRecognised) {
    LineTracker t = tracker_new(2);
    const auto frames =
        every(150, 0, 450, {said("Bob", "hello there everyone", kOrange)}) +
        std::vector<Frame>{
            {600, {said("B0b", "hello there everyene", kOrange)}},  // similar text, same colour
            {750,
             {said("Bob", "hello there everyone", Rgb{250, 140, 10})}},  // colour read a bit off
            {900, {said("Bob", "hello there", kOrange)}},                // read in part
            {1050, {said("Bob", "there everyone", kOrange)}},            // its end
            {1200, {bare("hello there everyone")}},                      // colour and name lost
        } +
        every(150, 1350, 1800, {said("Bob", "hello there everyone", kOrange)});
    EXPECT_EQ(run(t, frames), (Emitted{{450, {"hello there everyone"}}}));
    // Nothing pending means that each misreading was matched to the history entry; a reading left
    // over here would later be handed on as a second message.
    EXPECT_TRUE(t.pending.empty());
    EXPECT_EQ(t.history.back().seen_ms, 1800u);
}

TEST(Tracker, AnotherSpeakerSayingTheSameIsANewLine) {
    LineTracker t = tracker_new(2);
    const auto frames =
        every(150, 0, 450, {said("Bob", "push mid now", kOrange)}) +
        every(150, 600, 1050,
              {said("Bob", "push mid now", kOrange), said("Ann", "push mid now", kBlue)});
    // Only texts are collected, so the time tells the speakers apart: Ann's line first appears at
    // 600 and is ready at 1050, while Bob's is recognised and adds nothing.
    EXPECT_EQ(run(t, frames), (Emitted{{450, {"push mid now"}}, {1050, {"push mid now"}}}));
}

TEST(Tracker, RepeatAtTheBottomAfterTheRepeatWindowIsNew) {
    const ChatLine gg = said("Bob", "gg wp", kOrange);
    const ChatLine other = said("Ann", "one more", kBlue);
    {
        LineTracker t = tracker_new(2);
        const auto frames = every(150, 0, 450, {gg}) + every(150, 30000, 30450, {gg});
        // The line was last seen at 450, so at 30000 it has been away for 29550 ms, beyond the
        // 20000 window. As a new message it must again be visible long enough, hence 30450.
        EXPECT_EQ(run(t, frames), (Emitted{{450, {"gg wp"}}, {30450, {"gg wp"}}}));
        EXPECT_EQ(t.history.size(), 2u);
    }
    {
        // Not the last line: the old message, refreshed.
        LineTracker t = tracker_new(2);
        const auto frames = every(150, 0, 450, {gg}) + every(150, 30000, 30600, {gg, other});
        EXPECT_EQ(run(t, frames), (Emitted{{450, {"gg wp"}}, {30450, {"one more"}}}));
        // The front entry is the old message: it took the newest sighting instead of getting a
        // second entry.
        EXPECT_EQ(t.history.front().seen_ms, 30600u);
    }
    {
        // Two stale lines in the frame: both are old messages.
        LineTracker t = tracker_new(2);
        const auto frames = every(150, 0, 450, {other, gg}) + every(150, 30000, 30600, {other, gg});
        EXPECT_EQ(run(t, frames), (Emitted{{450, {"one more", "gg wp"}}}));
    }
}

TEST(Tracker, ATextTwiceInOneFrameIsNotMatchedByTextAlone) {
    // The history knows the message with its speaker; readings without any identity
    // match it by text only when the frame shows that text once.
    const auto seed = every(150, 0, 450, {said("Bob", "push mid now")});
    {
        LineTracker t = tracker_new(2);
        EXPECT_EQ(run(t, seed + every(150, 600, 1050, {bare("push mid now")})),
                  (Emitted{{450, {"push mid now"}}}));
    }
    {
        LineTracker t = tracker_new(2);
        // The frame shows the text twice, so it counts as new, but both readings share one key and
        // produce one text at 1050, 450 ms after they first appear.
        EXPECT_EQ(
            run(t, seed + every(150, 600, 1050, {bare("push mid now"), bare("push mid now")})),
            (Emitted{{450, {"push mid now"}}, {1050, {"push mid now"}}}));
    }
}

TEST(Tracker, DuplicatesInOneFrameAreOneLine) {
    LineTracker t = tracker_new(2);
    const ChatLine l = said("Bob", "hello", kOrange);
    // The copies share a key and collapse within the frame; otherwise 450 would list the text
    // three times.
    EXPECT_EQ(run(t, every(150, 0, 900, {l, l, l})), (Emitted{{450, {"hello"}}}));
    EXPECT_EQ(t.history.size(), 1u);
}

TEST(Tracker, ReadingsMergeIntoTheBestOne) {
    LineTracker t = tracker_new(2);
    ChatLine part = said("Bob", "gg wp a", Rgb{255, 136, 1});
    part.game_text = true;
    part.subtitle = "“Молодцы” - Pudge";
    ChatLine full = said("Bob", "gg wp all", kOrange);
    full.chat_wheel = true;
    const std::vector<Frame> frames = {{0, {part}}, {150, {full}}, {300, {part}}};
    EXPECT_EQ(run(t, frames), Emitted{});
    ASSERT_EQ(t.pending.size(), 1u);
    // Called directly because run() keeps only the texts, and the merged fields are what matters
    // here.
    const auto out = tracker_update(t, 450, std::vector{part}, true);
    ASSERT_EQ(out.size(), 1u);
    // The full text has 7 letters against 5 in the part. It was read once, in the middle, so
    // neither the first nor the last reading wins by its position.
    EXPECT_EQ(out[0].text, "gg wp all");        // more letters and digits
    EXPECT_EQ(out[0].subtitle, part.subtitle);  // found in one reading
    EXPECT_TRUE(out[0].chat_wheel);             // found in one reading
    EXPECT_FALSE(out[0].game_text);             // not in every reading
    EXPECT_EQ(out[0].color, kOrange);           // the stronger colour
    // The entry is stored under the key of the merged line, so later full readings match it
    // exactly.
    EXPECT_EQ(t.history.back().key, tracker_key(full));
}

TEST(Tracker, ALongMessageReadInPartMergesWithItsWhole) {
    const std::string whole =
        "abcdefghij klmnopqrst uvwxyzabcd efghijklmn opqrstuvwx yzabcdefgh ijklmnopqr stuvwxyzab "
        "cdefghijkl mnopqrstuv";
    // Leaves out spaces, as the key does, so the result is a true beginning of the whole's key.
    // Counting bytes equals counting letters because the text is plain ASCII.
    const auto first_chars = [&](std::size_t n) {
        std::string out;
        for (const char c : whole) {
            if (out.size() == n) break;
            if (c != ' ') out += c;
        }
        return out;
    };
    {
        LineTracker t = tracker_new(2);
        // The whole has 100 letters, so this pair sits right at the border: 60 merge into one
        // pending line, while the 59 used below stay a line of their own.
        EXPECT_EQ(run(t, {{0, {bare(first_chars(60))}}, {150, {bare(whole)}}}), Emitted{});
        EXPECT_EQ(t.pending.size(), 1u);
        // The merged line keeps the sighting at 0 from the partial reading, so it is ready at 350
        // and comes out with the longer text.
        EXPECT_EQ(run(t, {{350, {bare(whole)}}}), (Emitted{{350, {whole}}}));
    }
    {
        LineTracker t = tracker_new(2);
        EXPECT_EQ(run(t, {{0, {bare(first_chars(59))}}, {150, {bare(whole)}}}), Emitted{});
        EXPECT_EQ(t.pending.size(), 2u);
    }
}

TEST(Tracker, EmptyKeysAreIgnored) {
    // With one confirming frame a new line goes out at once, so silence here shows that blank
    // lines are dropped and not merely waiting.
    LineTracker t = tracker_new(1);
    EXPECT_EQ(run(t, every(150, 0, 600, {bare("  "), bare("")})), Emitted{});
    EXPECT_TRUE(t.pending.empty());
    EXPECT_TRUE(t.history.empty());
}

TEST(Tracker, ControlCharactersDoNoHarm) {
    LineTracker t = tracker_new(2);
    const std::vector<ChatLine> lines = {bare("\x01"), said("Bob", "\x01\x01"),
                                         said("Bob", "a\x01\x02z"), bare("\x01\x01\x01")};
    // Replacing control characters affects the keys alone: the texts come back as they were read,
    // and the four lines remain distinct.
    EXPECT_EQ(run(t, every(150, 0, 1200, lines)),
              (Emitted{{450, {"\x01", "\x01\x01", "a\x01\x02z", "\x01\x01\x01"}}}));
}

TEST(Tracker, HistoryIsCapped) {
    LineTracker t = tracker_new(1);
    t.history_cap = 4;  // the same rule as at 800, with fewer lines to push
    const ChatLine first = said("Ann", "the first line", kBlue);
    run(t, {{0, {first}}});
    // After 30000 ms the same line alone at the bottom counts as a repeat, which gives the history
    // two entries under one key.
    run(t, {{30000, {first}}});  // repeated at the bottom: a second entry with its key
    std::uint64_t now = 30000;
    for (const char* text : {"alpha", "bravo charlie", "delta echo foxtrot"}) {
        run(t, {{++now, {said("Bob", text, kOrange)}}});
    }
    const std::string key = tracker_key(first);
    ASSERT_EQ(t.history.size(), 4u);
    // Five lines went in and four fit, so the entry from time 0 is gone. Its key has to stay as
    // long as the repeat holds it, or the lookup would lose a line that is still in the history.
    EXPECT_TRUE(t.recent_keys.contains(key));  // pushed out once, still held by the repeat
    run(t, {{++now, {said("Bob", "golf hotel india juliett", kOrange)}}});
    EXPECT_EQ(t.history.size(), 4u);
    EXPECT_FALSE(t.recent_keys.contains(key));
    // The repeat was the oldest entry and left last, taking its key along; the four remaining
    // lines have four different keys.
    EXPECT_EQ(t.recent_keys.size(), 4u);
}

TEST(Tracker, AnEntryCollectsAtMostEightIdentities) {
    LineTracker t = tracker_new(1);
    run(t, {{0, {said("Bob", "we need wards", kOrange)}}});
    const char* names[] = {"Bob1", "Bob2", "Bob3", "Bob4", "Bob5", "Bob6", "Bob7", "Bob8", "Bob9"};
    std::uint64_t now = 0;
    for (const char* name : names) {
        EXPECT_EQ(run(t, {{now += 100, {said(name, "we need wards", kOrange)}}}), Emitted{})
            << name;
    }
    ASSERT_EQ(t.history.size(), 1u);
    // Bob plus Bob1 to Bob7 fill the eight places. Bob8 and Bob9 are not stored, yet they are
    // still recognised and refresh the time to 900.
    EXPECT_EQ(t.history[0].identities.size(), 8u);
    EXPECT_EQ(t.history[0].identities.front(), "#ff8800bob");
    EXPECT_EQ(t.history[0].identities.back(), "#ff8800bob7");
    EXPECT_EQ(t.history[0].seen_ms, now);
}

TEST(Tracker, EntryMatches) {
    LineTracker t = tracker_new(2);
    // The entry is built by hand with a sighting at 0, so `now` in each case is also its age. The
    // tracker is fed nothing and merely supplies the limits.
    const HistoryEntry entry{
        tracker_key(said("Bob", "this is a rather long message", kOrange)), {"#ff8800bob"}, 0};
    struct Case {
        ChatLine line;
        std::uint64_t now;
        bool matches;
    };
    const std::vector<Case> cases = {
        {said("Bob", "this is a rather long message", kOrange), 50000, true},  // same key
        {said("Bob", "this is a", kOrange), 1000, true},                       // its beginning
        {said("Bob", "this is a", kOrange), 16000, false},                     // … not recent
        {said("Bob", "long message", kOrange), 1000, true},                    // its end
        {said("Bob", "this is a rather long massage", kBlue), 1000, false},    // other colour
        {said("Bobby", "this is a rather long massage", Rgb{255, 0, 0}), 1000, false},
        {said("Bob", "this is a rather long massage"), 1000, true},   // name only
        {said("Bob", "this is a rather long massage"), 30000, true},  // 0.97 ≥ 0.82
        {said("Bob", "this was a rather short one"), 1000, false},
        {bare("this is a rather long message"), 1000, false},  // no identity
    };
    for (const auto& c : cases) {
        // A part of the message matches at an age of 1000 but not at 16000, while an equal key or
        // a similar whole text matches later still. The bare line fails despite its equal text:
        // matching by text alone depends on the frame, which is not passed in here.
        EXPECT_EQ(tracker_entry_matches(t, entry, tracker_key(c.line), c.now), c.matches)
            << c.line.text << " at " << c.now;
    }
}

}  // namespace
}  // namespace quillmar
