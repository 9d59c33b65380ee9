/*
 * Turns the chat lines read from successive frames into a stream of new messages, although one
 * message may be read a little differently each time. A line gets a key of colour, speaker and
 * normalised text; tracker_update looks the keys up in the history of emitted lines, refreshes the
 * entries that match and merges the other lines into pending ones. A pending line that stays
 * visible long enough goes to the output and the history, and one that vanishes first is dropped.
 * All state lives in the caller's LineTracker, and one now_ms value stands for one frame
 * throughout.
 */
#include "quillmar/core/chat/tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "quillmar/core/chat/color.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

// Divides a key into its identity part and its text part.
constexpr char kKeySeparator = '\x01';
// History entries younger than this match partial and similar readings more loosely.
constexpr std::uint64_t kRecentMs = 15000;
// Bounds the identity variants an entry collects, since a lookup may compare a key with each of
// them.
constexpr std::size_t kMaxIdentities = 8;
// Below this length ratio two keys are only the same line as a long beginning and its
// continuation.
constexpr double kSameLengthRatio = 0.7;
// From this length on, a matching beginning is enough to join two texts of very different length.
constexpr std::size_t kLongTextChars = 60;

// Saturating difference of two times.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
    // Without the test, a time later than now would wrap around to a huge age; here it has age 0.
    return now > then ? now - then : 0;
}

// CJK and Hangul characters weigh 3, every other character 1.
std::size_t text_weight(std::string_view s) {
    std::size_t w = 0;
    // Four Hangul characters weigh 12, like twelve Latin letters, so a short text in these scripts
    // can still pass fuzzy_min_weight.
    for_each_char(s, [&](char32_t c) { w += is_cjk(c) || is_hangul(c) ? 3 : 1; });
    return w;
}

// Runs of one letter cut to two ("haaaaate" → "haate"); other characters stay.
std::string cut_letter_runs(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char32_t prev = 0;
    std::size_t run = 0;
    for_each_char(s, [&](char32_t c) {
        // A digit or sign always restarts the run at 1, so "1000" stays whole while "aaaab"
        // becomes "aab".
        run = is_letter(c) && c == prev ? run + 1 : 1;
        prev = c;
        if (run <= 2) utf8_append(out, c);
    });
    return out;
}

// The text part of a text without letters or digits: the trimmed text itself, with the
// separator replaced so that the key still splits where it should.
std::string plain_text_part(std::string_view text) {
    std::string out;
    for (const char c : text_trim(text)) {
        // Comparing single bytes is enough, as 0x01 never occurs inside a multi-byte UTF-8
        // character.
        if (c == kKeySeparator)
            out += "\uFFFD";
        else
            out += c;
    }
    return out;
}

// The name is a view into the string given to identity_of and must not outlive it.
struct Identity {
    std::optional<Rgb> color;
    std::string_view name;
};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "#rrggbb" (either case) at the start of an identity part, when a character follows or
// nothing, is its colour; the rest is its name part.
Identity identity_of(std::string_view id) {
    // The size test comes first to keep the later accesses in range. An eighth byte of the form
    // 10xxxxxx continues a character, and cutting there would start the name in the middle of it.
    const bool colored = id.size() >= 7 && id[0] == '#' &&
                         std::all_of(id.begin() + 1, id.begin() + 7, is_hex) &&
                         (id.size() == 7 || (static_cast<unsigned char>(id[7]) & 0xC0) != 0x80);
    if (!colored) return {std::nullopt, id};
    unsigned v = 0;
    // All six digits were checked above, so the result of the parse needs no test. "#ff8000" gives
    // 0xff8000, and the casts keep the low byte of each shift: ff, 80, 00.
    std::from_chars(id.data() + 1, id.data() + 7, v, 16);
    return {Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v)},
            id.substr(7)};
}

// Two colours are compared first, and names can still join them when the colours differ. If either
// side has no colour, the names alone decide, with looser limits.
bool identities_match(std::string_view i, std::string_view j) {
    if (i == j) return true;
    const Identity a = identity_of(i);
    const Identity b = identity_of(j);
    if (a.color && b.color) {
        if (colors_similar(*a.color, *b.color)) return true;
        return text_char_count(a.name) >= 4 &&
               (a.name == b.name || text_similarity(a.name, b.name) >= 0.8);
    }
    const std::size_t nx = text_char_count(a.name);
    const std::size_t ny = text_char_count(b.name);
    const std::size_t m = std::min(nx, ny);
    // An empty name proves nothing, so a coloured line without a speaker does not match an
    // uncoloured one that has a speaker.
    if (m == 0) return false;
    const bool contained = nx <= ny ? b.name.find(a.name) != std::string_view::npos
                                    : a.name.find(b.name) != std::string_view::npos;
    if (m >= 3 && contained) return true;
    // The shared stretch must be half the shorter name, but never under 5: a shorter name of 8
    // characters asks for 5, one of 14 asks for 7.
    const std::size_t half = m / 2;
    if (text_longest_common_substring(a.name, b.name) >= (half >= 6 ? half : 5)) return true;
    return text_similarity(a.name, b.name) >= 0.6;
}

// The order of the counts does not matter: 7 and 10 give 0.7 either way. Both being 0 would divide
// 0 by 0, so callers rule that out first.
double length_ratio(std::size_t a, std::size_t b) {
    return static_cast<double>(std::min(a, b)) / static_cast<double>(std::max(a, b));
}

// Whether a pending line and a new reading are one line, by their whole keys.
bool same_pending_line(const LineTracker& t, std::string_view a, std::string_view b) {
    if (a == b) return true;
    const std::size_t na = text_char_count(a);
    const std::size_t nb = text_char_count(b);
    if (na < 4 || nb < 4) return false;
    // Lengths 10 and 14 give 0.71 and are judged by similarity; 10 and 20 give 0.5 and need the
    // long beginning tested below.
    if (length_ratio(na, nb) >= kSameLengthRatio) return text_similarity(a, b) >= t.similarity;
    const std::string_view shorter = na < nb ? a : b;
    const std::string_view longer = na < nb ? b : a;
    // Only the text part counts towards the minimum length, while the prefix test runs over the
    // whole keys, identity included.
    return text_char_count(tracker_key_split(shorter).text) >= kLongTextChars &&
           text_fuzzy_prefix(longer, shorter);
}

float chroma(Rgb c) {
    return color_saturation(c) * color_value(c);
}

// Adds a reading to the pending line it belongs to, or starts a new pending line. The
// reading with more letters and digits wins; subtitle, colour and chat-wheel flag found
// in any reading survive, `game_text` only when every reading had it.
void pending_merge(LineTracker& t, const std::string& key, const ChatLine& line, std::size_t row,
                   std::uint64_t now_ms, bool counting) {
    // The first match takes the reading, not the best one, so the order of t.pending decides
    // between several candidates.
    const auto it = std::ranges::find_if(
        t.pending, [&](const PendingLine& p) { return same_pending_line(t, p.key, key); });
    if (it == t.pending.end()) {
        t.pending.push_back({key, line, now_ms, now_ms, row, 1});
        return;
    }
    PendingLine& p = *it;
    // These values are worked out before the line may be overwritten as a whole below, and are put
    // back afterwards.
    auto subtitle = p.line.subtitle ? p.line.subtitle : line.subtitle;
    const bool game_text = p.line.game_text && line.game_text;
    const bool chat_wheel = p.line.chat_wheel || line.chat_wheel;
    std::optional<Rgb> color = line.color ? line.color : p.line.color;
    // The newer colour is the default, and the older one stays only if its chroma is strictly
    // higher.
    if (p.line.color && line.color && chroma(*p.line.color) > chroma(*line.color)) {
        color = p.line.color;
    }
    // Two lines of one frame can merge into the same pending line; they share now_ms and count as
    // one frame. The test must run before last_seen_ms is updated.
    if (counting && p.last_seen_ms != now_ms) ++p.frames;
    p.last_seen_ms = now_ms;
    p.row = row;
    // Text and key change together, so the history later receives the key of the text that was
    // emitted. On a tie the earlier reading stays.
    if (count_alnum(line.text) > count_alnum(p.line.text)) {
        p.line = line;
        p.key = key;
    }
    p.line.subtitle = std::move(subtitle);
    p.line.game_text = game_text;
    p.line.chat_wheel = chat_wheel;
    p.line.color = color;
}

void emit(LineTracker& t, PendingLine&& p, std::uint64_t now_ms, std::vector<ChatLine>& out) {
    // The set mirrors the keys in the history, so tracker_find_recent can skip its exact search
    // for a key that is not there.
    t.recent_keys.insert(p.key);
    const std::string_view identity = tracker_key_split(p.key).identity;
    t.history.push_back({p.key, {std::string(identity)}, now_ms});
    while (t.history.size() > t.history_cap) {
        const std::string old = std::move(t.history.front().key);
        t.history.pop_front();
        // Several entries can share a key, for example after a message was repeated, so the key
        // leaves the set only with the last of them.
        if (std::ranges::none_of(t.history, [&](const HistoryEntry& e) { return e.key == old; })) {
            t.recent_keys.erase(old);
        }
    }
    out.push_back(std::move(p.line));
}

}  // namespace

LineTracker tracker_new(std::uint32_t confirm_frames) {
    LineTracker t;
    // A count of 1 makes lines ready in the frame that first shows them, and 0 is treated the
    // same.
    t.confirm_frames = std::max<std::uint32_t>(confirm_frames, 1);
    return t;
}

// A line coloured (255, 0, 0) without a speaker and with the text part "hi" gets "#ff0000", the
// separator and "hi"; a speaker's folded name would follow the colour directly. With neither
// colour nor speaker the key is the bare text, and only such a key can be empty.
std::string tracker_key(const ChatLine& line) {
    std::string text = cut_letter_runs(text_match_key(line.text));
    // Lines made only of signs would otherwise all share an empty text and could not be told
    // apart.
    if (text.empty()) text = plain_text_part(line.text);
    if (!line.color && !line.speaker) return text;
    std::string key;
    if (line.color)
        key = fmt::format("#{:02x}{:02x}{:02x}", line.color->r, line.color->g, line.color->b);
    if (line.speaker) key += keep_alnum(fold_lookalikes(text_to_lower(text_trim(*line.speaker))));
    key += kKeySeparator;
    key += text;
    return key;
}

// Both parts are views into the key, which must outlive them. A key without a separator is all
// text and has an empty identity.
TrackerKeyParts tracker_key_split(std::string_view key) {
    const std::size_t sep = key.find(kKeySeparator);
    if (sep == std::string_view::npos) return {{}, key};
    return {key.substr(0, sep), key.substr(sep + 1)};
}

bool text_fuzzy_prefix(std::string_view text, std::string_view prefix) {
    if (text.starts_with(prefix)) return true;
    const std::size_t n = text_char_count(prefix);
    // Under 5 characters one misread letter weighs too much, so only the exact beginning tested
    // above counts.
    if (n < 5) return false;
    std::size_t end = 0;
    // Steps by characters, not bytes, so that the cut never splits one and both sides have equal
    // length where the text is long enough.
    for (std::size_t k = 0; k < n && end < text.size(); ++k) utf8_next(text, end);
    return text_similarity(text.substr(0, end), prefix) >= 0.8;
}

bool tracker_entry_matches(const LineTracker& t, const HistoryEntry& entry, std::string_view key,
                           std::uint64_t now_ms) {
    if (entry.key == key) return true;
    const auto [identity, text] = tracker_key_split(key);
    // Both tests must hold; the identities (short names, colours) are the cheaper one and
    // rule out most entries of other speakers before any text is measured.
    if (std::ranges::none_of(entry.identities,
                             [&](const std::string& j) { return identities_match(identity, j); })) {
        return false;
    }
    const std::string_view entry_text = tracker_key_split(entry.key).text;
    if (entry_text == text) return true;
    const std::size_t n = text_char_count(text);
    const std::size_t en = text_char_count(entry_text);
    const bool recent = since(now_ms, entry.seen_ms) <= kRecentMs;
    // The first two cases accept a recent text that lost its end or its start, the third a long
    // one that has grown. The last needs similar lengths: 8 against 20 characters give 0.4 and
    // fail it, yet can pass the first case within the recent time.
    return (recent && n >= 3 && en > n && text_fuzzy_prefix(entry_text, text)) ||
           (recent && n >= 6 && en > n && entry_text.ends_with(text)) ||
           (recent && en >= kLongTextChars && n > en && text_fuzzy_prefix(text, entry_text)) ||
           (!text.empty() && text_weight(text) > t.fuzzy_min_weight &&
            length_ratio(n, en) >= kSameLengthRatio &&
            text_similarity(text, entry_text) >= (recent ? 0.7 : t.similarity));
}

// Ignores the identity, so it can recognise a line whose speaker was misread. In return it accepts
// only recent entries and asks for more similarity than tracker_entry_matches does.
bool tracker_recent_text_match(const HistoryEntry& entry, std::string_view text_part,
                               std::size_t chars, std::uint64_t now_ms) {
    if (since(now_ms, entry.seen_ms) > kRecentMs) return false;
    const std::string_view entry_text = tracker_key_split(entry.key).text;
    if (entry_text == text_part) return true;
    const std::size_t en = text_char_count(entry_text);
    const std::size_t diff = chars > en ? chars - en : en - chars;
    // The lengths may differ by 30 percent of chars: 10 characters allow a difference of 3, and 8
    // allow 2.
    return chars > 7 && diff * 10 <= chars * 3 && text_similarity(entry_text, text_part) >= 0.8;
}

std::optional<std::size_t> tracker_find_recent(const LineTracker& t, std::string_view key,
                                               std::uint64_t now_ms) {
    const std::size_t size = t.history.size();
    // An equal key inside the repeat window beats a newer entry that is merely similar. If the
    // newest equal entry is older than that, the general search below decides and may return a
    // stale one.
    if (t.recent_keys.contains(std::string(key))) {
        for (std::size_t k = size; k-- > 0;) {
            const HistoryEntry& e = t.history[k];
            if (e.key != key) continue;
            if (since(now_ms, e.seen_ms) <= t.repeat_window_ms) return k;
            break;
        }
    }
    for (std::size_t k = size; k-- > 0;) {
        if (tracker_entry_matches(t, t.history[k], key, now_ms)) return k;
    }
    return std::nullopt;
}

std::vector<std::optional<std::size_t>> tracker_match_lines(const LineTracker& t,
                                                            std::span<const std::string> keys,
                                                            std::uint64_t now_ms) {
    std::vector<TrackerKeyParts> parts;
    parts.reserve(keys.size());
    for (const std::string& key : keys) parts.push_back(tracker_key_split(key));

    std::vector<std::optional<std::size_t>> out(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].empty()) continue;
        // Assigns and tests at once: a match is kept and the looser test by text alone is skipped.
        if ((out[i] = tracker_find_recent(t, keys[i], now_ms))) continue;
        // A coloured line is recognised by its colour and text together, never by its
        // text alone; nor is a text that this frame shows twice.
        if (identity_of(parts[i].identity).color) continue;
        const std::string_view text = parts[i].text;
        // The count includes the line itself, so more than 1 means another line has this text.
        if (std::ranges::count(parts, text, &TrackerKeyParts::text) > 1) continue;
        const std::size_t n = text_char_count(text);
        for (std::size_t k = t.history.size(); k-- > 0;) {
            if (tracker_recent_text_match(t.history[k], text, n, now_ms)) {
                out[i] = k;
                break;
            }
        }
    }
    return out;
}

std::vector<bool> tracker_stale_flags(const LineTracker& t,
                                      std::span<const std::optional<std::size_t>> matches,
                                      std::uint64_t now_ms) {
    std::vector<bool> out;
    out.reserve(matches.size());
    for (const auto& m : matches) {
        // Lines without a match are not stale. The indices refer to the present history, so it
        // must not change between matching and this call.
        out.push_back(m && since(now_ms, t.history[*m].seen_ms) > t.repeat_window_ms);
    }
    return out;
}

PendingState tracker_pending_ready(const LineTracker& t, const PendingLine& p,
                                   std::uint64_t now_ms) {
    if (t.confirm_frames < 2) return PendingState::ready;
    // Equal times mean the line was read in this very frame, so a line that is out of sight is
    // never ready. With min_visible_ms at 500, a line first seen at 1000 is kept at 1400 and ready
    // at 1500.
    if (p.last_seen_ms == now_ms) {
        return since(now_ms, p.first_seen_ms) >= t.min_visible_ms ? PendingState::ready
                                                                  : PendingState::keep;
    }
    return since(now_ms, p.last_seen_ms) <= t.vanish_ms ? PendingState::keep : PendingState::drop;
}

std::vector<PendingLine> tracker_take_ready(LineTracker& t, std::uint64_t now_ms) {
    std::vector<PendingLine> ready;
    std::vector<PendingLine> keep;
    for (PendingLine& p : t.pending) {
        switch (tracker_pending_ready(t, p, now_ms)) {
            case PendingState::ready:
                ready.push_back(std::move(p));
                break;
            case PendingState::keep:
                keep.push_back(std::move(p));
                break;
            case PendingState::drop:
                break;
        }
    }
    // Replaces the whole list, as its elements have been moved from; dropped lines disappear here.
    t.pending = std::move(keep);
    return ready;
}

std::vector<ChatLine> tracker_update(LineTracker& t, std::uint64_t now_ms,
                                     std::span<const ChatLine> lines, bool counting) {
    std::vector<std::string> keys;
    keys.reserve(lines.size());
    for (const ChatLine& l : lines) keys.push_back(tracker_key(l));
    const auto matches = tracker_match_lines(t, keys, now_ms);
    const auto stale = tracker_stale_flags(t, matches, now_ms);
    // Several stale matches at once are taken as old chat back on screen, and only a single one
    // can be a repeat.
    const auto stale_count = std::ranges::count(stale, true);

    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (keys[i].empty()) continue;
        // A message repeated at the bottom of the chat after the repeat window is new.
        const bool repeated = stale[i] && stale_count == 1 && i + 1 == lines.size();
        if (matches[i] && !repeated) {
            HistoryEntry& e = t.history[*matches[i]];
            // Keeps a message that stays on screen from turning stale and being emitted again.
            e.seen_ms = now_ms;
            const std::string_view identity = tracker_key_split(keys[i]).identity;
            // Learning the variant lets later readings with it match. An empty identity is left
            // out, as it would match every line without colour and speaker.
            if (!identity.empty() && e.identities.size() < kMaxIdentities &&
                std::ranges::find(e.identities, identity) == e.identities.end()) {
                e.identities.emplace_back(identity);
            }
            continue;
        }
        pending_merge(t, keys[i], lines[i], i, now_ms, counting);
    }

    std::vector<PendingLine> ready = tracker_take_ready(t, now_ms);
    // Pending lines are in the order they were first read; sorting by their latest row restores
    // the order on screen.
    std::ranges::stable_sort(ready, {}, &PendingLine::row);
    std::vector<ChatLine> out;
    out.reserve(ready.size());
    // The history changes size only here, after the loop above has used the indices in matches.
    for (PendingLine& p : ready) emit(t, std::move(p), now_ms, out);
    return out;
}

}  // namespace quillmar
