/*
 * Finds channel tags in a line of chat and cuts the line into segments, one for each tag plus any
 * text before the first. Candidates come from patterns that tolerate lost or misread brackets, and
 * a word lookup then confirms most of them and names the channel. That lookup compares folded
 * forms, first exactly and then with one edit allowed. Accepted tags may not overlap and are
 * sorted by position, which the cutting relies on.
 */
#include "quillmar/core/chat/chat_tags.hpp"

#include <algorithm>
#include <array>

#include "quillmar/core/chat/chat_patterns.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

// Tag words per channel, in the order they are tried: the first list with a match wins.
constexpr std::string_view kTeamWords[] = {
    "allies",  "ally",     "team",    "队友",    "隊友",   "队伍", "隊伍",   "盟友",
    "团队",    "союзники", "команда", "aliados", "equipo", "time", "equipe", "kakampi",
    "koponan", "팀",       "아군",    "味方",    "チーム", "ct",   "t"};
constexpr std::string_view kAllWords[] = {"all",   "全体", "全體", "所有人",       "все", "todos",
                                          "lahat", "전체", "全員", "全体チャット", "alle"};
constexpr std::string_view kPartyWords[] = {"party", "组队", "группа",
                                            "grupo", "파티", "パーティー"};

// Edit matches need this many characters on both sides: short words differ by one letter
// from too many others.
constexpr std::size_t kEditMinChars = 5;

struct TagList {
    ChatChannel channel;
    std::span<const std::string_view> words;
};
// The position in this array is also the index into folded_lists(), and it decides which channel
// wins when a tag fits two lists.
constexpr std::array kTagLists = {
    TagList{ChatChannel::team, kTeamWords},
    TagList{ChatChannel::all, kAllWords},
    TagList{ChatChannel::party, kPartyWords},
};

struct FoldedWord {
    std::string key;  // lower-cased, trimmed, look-alike-folded
    std::size_t chars = 0;
};

// The characters are counted after folding, because within_one_edit compares the folded forms and
// needs their lengths.
FoldedWord fold_word(std::string_view w) {
    std::string key = fold_lookalikes(text_to_lower(text_trim(w)));
    const std::size_t chars = text_char_count(key);
    return {std::move(key), chars};
}

// The folded forms of each tag list, in list order.
const std::array<std::vector<FoldedWord>, kTagLists.size()>& folded_lists() {
    // Built on the first call and shared by later ones, so the words are folded once.
    static const auto lists = [] {
        std::array<std::vector<FoldedWord>, kTagLists.size()> out;
        for (std::size_t i = 0; i < kTagLists.size(); ++i) {
            for (std::string_view w : kTagLists[i].words) out[i].push_back(fold_word(w));
        }
        return out;
    }();
    return lists;
}

// Levenshtein distance of at most 1 (a swap of neighbours costs 2), character by character.
bool within_one_edit(std::string_view a, std::size_t a_chars, std::string_view b,
                     std::size_t b_chars) {
    // From here a is the longer text, so only a deletion from a has to be considered.
    if (a_chars < b_chars) {
        std::swap(a, b);
        std::swap(a_chars, b_chars);
    }
    if (a_chars - b_chars > 1) return false;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // Keeps the position before the character of b is read, since a deletion must compare that
        // character again. For "allies" and "alies" the texts differ at the third character; the
        // rest of a, "ies", equals b from b_at.
        const std::size_t b_at = j;
        if (utf8_next(a, i) == utf8_next(b, j)) continue;
        // First difference: a substitution (same length) or a deletion from the longer
        // text; what follows must then be identical.
        return a.substr(i) == b.substr(a_chars == b_chars ? j : b_at);
    }
    return true;  // equal, or the longer one has one more character at the end
}

bool any_within_one_edit(const std::vector<FoldedWord>& words, std::size_t key_chars,
                         std::string_view key) {
    // The limit applies to the key and to each word: "tean" is not taken for "team", as both have
    // four characters.
    if (key_chars < kEditMinChars) return false;
    return std::ranges::any_of(words, [&](const FoldedWord& w) {
        return w.chars >= kEditMinChars && within_one_edit(w.key, w.chars, key, key_chars);
    });
}

// Only true brackets count here, not the letters that BRACKET_TAG_RE also accepts in their place.
bool is_real_opening(std::string_view s) {
    return s == "(" || s == "[" || s == "（" || s == "【";
}
bool is_real_closing(std::string_view s) {
    return s == ")" || s == "]" || s == "）" || s == "】";
}

// The character just before byte `at` (a character boundary above 0).
char32_t char_before(std::string_view s, std::size_t at) {
    // Steps back over UTF-8 continuation bytes to the first byte of the character. With at equal
    // to 0 the subtraction would wrap around.
    std::size_t i = at - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return utf8_next(s, i);
}

// Ranges are half-open, so a tag that begins exactly where another ends does not overlap it.
bool overlaps_any(const std::vector<MessageStart>& starts, std::size_t a, std::size_t b) {
    return std::ranges::any_of(
        starts, [&](const MessageStart& e) { return a < e.msg_start && e.start < b; });
}

// Calls f(match) for each non-overlapping match, left to right.
template <class F>
void for_each_match(const Regex& re, std::string_view s, F&& f) {
    std::size_t pos = 0;
    // The end position is included so that an empty match there is still reported. Each branch
    // below moves pos forward or returns, which ends the loop.
    while (pos <= s.size()) {
        const auto m = re.find(s, pos);
        if (!m) return;
        f(*m);
        if (m->end() > m->start()) {
            pos = m->end();
        } else if (pos < s.size()) {
            utf8_next(s, pos);  // an empty match: step over one character
        } else {
            return;
        }
    }
}

}  // namespace

// The exact pass covers all lists before the one-edit pass starts, so a near match in an early
// list cannot beat an exact match in a later one.
ChatChannel chat_channel_from_tag(std::string_view tag) {
    const std::string t = text_to_lower(text_trim(tag));
    const std::string key = fold_lookalikes(t);
    const auto& lists = folded_lists();
    for (std::size_t i = 0; i < kTagLists.size(); ++i) {
        for (std::size_t k = 0; k < kTagLists[i].words.size(); ++k) {
            if (t == kTagLists[i].words[k] || key == lists[i][k].key) return kTagLists[i].channel;
        }
    }
    const std::size_t n = text_char_count(key);
    for (std::size_t i = 0; i < kTagLists.size(); ++i) {
        if (any_within_one_edit(lists[i], n, key)) return kTagLists[i].channel;
    }
    return ChatChannel::unknown;
}

// The words are folded here but the key is not: the caller must pass it already folded, with
// key_chars as its character count.
bool words_match_one_edit(std::span<const std::string_view> words, std::size_t key_chars,
                          std::string_view key) {
    std::vector<FoldedWord> folded;
    folded.reserve(words.size());
    for (std::string_view w : words) folded.push_back(fold_word(w));
    return any_within_one_edit(folded, key_chars, key);
}

// The passes run in order of precedence: a tag found by an earlier pass blocks any later one that
// overlaps it.
std::vector<MessageStart> chat_find_message_starts(std::string_view s) {
    std::vector<MessageStart> out;

    // A tag at the line start, possibly with its opening bracket lost.
    if (const auto m = TEAM_TAG_NOISE_RE.find(s); m && m->start() == 0) {
        // The pattern alone settles the channel here, with no word lookup, because the tag may be
        // too damaged to look up.
        out.push_back({0, m->end(), ChatChannel::team});
    } else if (const auto t = LEADING_TAG_TAIL_RE.find(s); t && t->start() == 0) {
        if (const auto ch = chat_channel_from_tag(t->group(1).value_or(""));
            ch != ChatChannel::unknown) {
            out.push_back({0, t->end(), ch});
        }
    }

    // A tag in mid-line whose opening bracket was lost, followed by a name and a colon.
    for_each_match(MIDLINE_TAG_RE, s, [&](const RegexMatch& m) {
        const auto word = m.group(1);
        if (!word) return;
        const ChatChannel ch = chat_channel_from_tag(*word);
        if (ch == ChatChannel::unknown) return;
        // The group is a view into s, so the pointer difference is its byte offset. In "gg allies]
        // Bob: hi" the tag starts at 3 and the message at 10.
        const std::size_t tag_start = static_cast<std::size_t>(word->data() - s.data());
        const std::size_t tag_end = tag_start + word->size();
        const std::size_t plain = s.find(']', tag_end);
        const std::size_t wide = s.find("】", tag_end);
        // npos is the largest value, so min picks the nearer bracket and gives npos only when
        // neither is found.
        const std::size_t close = std::min(plain, wide);
        if (close == std::string_view::npos) return;
        const std::size_t msg_start = close + (close == plain ? 1 : std::string_view("】").size());
        if (!overlaps_any(out, tag_start, msg_start)) out.push_back({tag_start, msg_start, ch});
    });

    // Bracketed tags, with brackets possibly read as letters.
    for_each_match(BRACKET_TAG_RE, s, [&](const RegexMatch& m) {
        const std::string_view open = m.group(1).value_or("");
        const std::string_view word = m.group(2).value_or("");
        const std::string_view close = m.group(3).value_or("");
        const bool real_open = is_real_opening(open);
        // A letter or digit just before the match means it began inside a word.
        const bool boundary_before = m.start() == 0 || !is_alnum(char_before(s, m.start()));
        const bool long_word = text_char_count(word) >= 4;
        bool boundary_after = false;
        // A word of four or more characters may end in a misread bracket if no letter or digit
        // follows. A shorter one needs a real closing bracket: "IAlliesJ hi" can pass, "IAllJ hi"
        // cannot.
        if (long_word) {
            std::size_t i = m.end();
            boundary_after = i == s.size() || !is_alnum(utf8_next(s, i));
        }
        const char32_t first = utf8_first(word);
        // Without a real opening bracket the word must start with an ASCII capital or a non-ASCII
        // character, which rejects lower-case words that merely begin with l or t.
        const bool capital = real_open || (first >= U'A' && first <= U'Z') || first > 0x7F;
        if (!boundary_before || !capital || !(is_real_closing(close) || boundary_after)) return;
        if (overlaps_any(out, m.start(), m.end())) return;
        if (const ChatChannel ch = chat_channel_from_tag(word); ch != ChatChannel::unknown) {
            out.push_back({m.start(), m.end(), ch});
        }
    });

    // The passes append out of order, and chat_split_segments needs ascending starts to find where
    // each message ends.
    std::ranges::stable_sort(out, {}, &MessageStart::start);
    return out;
}

// "gg [Allies] Bob: hi" gives "gg" without a channel and "Bob: hi" for team. Text before the first
// tag is dropped when blank, but a tagged segment is kept even when empty.
std::vector<ChatSegment> chat_split_segments(std::string_view s) {
    const std::vector<MessageStart> starts = chat_find_message_starts(s);
    std::vector<ChatSegment> out;
    const std::size_t head_end = starts.empty() ? s.size() : starts.front().start;
    if (const std::string_view head = text_trim(s.substr(0, head_end)); !head.empty()) {
        out.push_back({std::string(head), std::nullopt});
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t from = starts[k].msg_start;
        const std::size_t to = k + 1 < starts.size() ? starts[k + 1].start : s.size();
        // Two tags side by side leave nothing between them, so the first gets an empty body.
        const std::string_view body = from < to ? s.substr(from, to - from) : std::string_view{};
        out.push_back({std::string(text_trim(body)), starts[k].channel});
    }
    return out;
}

// The channel for a message that carries no tag, as used by the chat parser. The return after the
// switch covers values outside the listed games.
ChatChannel default_channel(GameId game) {
    switch (game) {
        case GameId::dota2:
            return ChatChannel::all;
        case GameId::cs2:
            return ChatChannel::unknown;
        case GameId::lol:
            return ChatChannel::team;
    }
    return ChatChannel::unknown;
}

}  // namespace quillmar
