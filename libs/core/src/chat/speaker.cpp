/*
 * Cleans speaker names read by OCR, rejects interface text that looks like a name, and decides
 * whether two readings mean the same person. Comparison runs on keys: the name is cut before its
 * last bracket, lower-cased, folded so that easily confused characters become equal, and stripped
 * to letters and digits. The bracketed tag gets a key of its own through the same folding, so it
 * can be compared separately from the name. Positions are byte offsets into UTF-8, while lengths
 * in the thresholds count characters.
 */
#include "quillmar/core/chat/speaker.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "quillmar/core/chat/chat_patterns.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

// Compared with the lower-cased name after outer brackets are trimmed, so "[System]" matches;
// entries must be in lower case.
constexpr std::string_view kSystemWords[] = {"系统",    "系統",   "system",
                                             "console", "控制台", "控製台"};

// Ability-tooltip headings OCR may take for a name, compared by match key.
constexpr std::string_view kTooltipWords[] = {"use",     "active",  "passive", "toggle",
                                              "upgrade", "ability", "affects", "damage type"};

// Tooltip headings written in capitals; only a name in capitals is compared with them.
constexpr std::string_view kUpperTooltipWords[] = {"radius",
                                                   "ability",
                                                   "affects",
                                                   "cooldown",
                                                   "duration",
                                                   "mana cost",
                                                   "cast range",
                                                   "damage type",
                                                   "dispellable",
                                                   "pierces spell immunity",
                                                   "pierces debuff immunity"};

// The name is reduced to its letters before this lookup, so an entry holding a space or
// punctuation could not match. The whole name must be equal, not just contain the word.
constexpr std::string_view kCjkTooltipWords[] = {
    "技能",     "影响",     "使用",     "主动",         "被动",         "效果",        "属性",
    "需要",     "售价",     "可驱散",   "伤害类型",     "能否驱散",     "魔法消耗",    "冷却时间",
    "施法距离", "持续时间", "作用范围", "团队物品使用", "无视技能免疫", "无视减益免疫"};

bool contains(std::span<const std::string_view> words, std::string_view w) {
    return std::ranges::find(words, w) != words.end();
}

// The length is kept beside the offset because "[" takes one byte and "【" three, and callers must
// step over the whole mark.
struct Found {
    std::size_t pos = std::string_view::npos;
    std::size_t len = 0;
};

// The last occurrence of any of `marks`.
Found find_last(std::string_view s, std::initializer_list<std::string_view> marks) {
    Found best;
    for (std::string_view m : marks) {
        const std::size_t p = s.rfind(m);
        if (p != std::string_view::npos && (best.pos == std::string_view::npos || p > best.pos)) {
            best = {p, m.size()};
        }
    }
    return best;
}

// The first occurrence of any of `marks` at or after `from`.
std::size_t find_first(std::string_view s, std::size_t from,
                       std::initializer_list<std::string_view> marks) {
    std::size_t best = std::string_view::npos;
    // npos is the largest value of its type, so a mark that is not found never wins the minimum.
    for (std::string_view m : marks) best = std::min(best, s.find(m, from));
    return best;
}

bool is_opening_bracket(char32_t c) {
    return c == U'(' || c == U'[' || c == U'【' || c == U'（';
}

std::string name_key_of(std::string_view s) {
    // The order matters. Folding knows only lower-case forms, and it turns "!" and "|" into "l"
    // before keep_alnum would drop them: "Al!ce" and "Alice" both become "allce".
    return keep_alnum(fold_lookalikes(text_to_lower(text_trim(s))));
}

}  // namespace

std::string speaker_clean(std::string_view candidate) {
    const std::string_view trimmed = text_trim(candidate);
    // An emoticon is returned before the trimming below, which would eat its punctuation.
    if (EMOTICON_RE.is_match(trimmed)) return std::string(trimmed);
    std::string_view u = text_trim_if(candidate, [](char32_t c) {
        return is_whitespace(c) || c == U'*' || c == 0x200E || c == 0x200F;
    });
    // Opening brackets survive here so that a tag in front of the name stays whole.
    u = text_trim_start_if(u, [](char32_t c) { return !is_alnum(c) && !is_opening_bracket(c); });
    // A leftover icon read as one ASCII character ("l Alice", "0 Bob").
    if (const std::size_t space = u.find(' ');
        space == 1 && static_cast<unsigned char>(u[0]) < 0x80) {
        const std::string_view rest = text_trim(u.substr(space + 1));
        // At least three characters must remain, so "l Alice" loses its first letter but "A Bo" is
        // kept as it is.
        if (text_char_count(rest) >= 3) return std::string(rest);
    }
    return std::string(u);
}

bool is_plausible_speaker(std::string_view name) {
    const std::string_view trimmed = text_trim(name);
    bool has_letter = false;
    bool all_upper = true;
    for_each_char(name, [&](char32_t c) {
        if (!is_letter(c)) return;
        has_letter = true;
        all_upper = all_upper && is_uppercase(c);
    });
    // A name without letters can pass only as an emoticon.
    if (!has_letter && !EMOTICON_RE.is_match(trimmed)) return false;

    const std::string_view bare = text_trim(text_trim_if(trimmed, [](char32_t c) {
        return c == U'(' || c == U')' || c == U'（' || c == U'）' || c == U'[' || c == U']';
    }));
    if (contains(kSystemWords, text_to_lower(bare))) return false;

    // The keys are built once, with the same function as the name's key, so "damage type" is
    // stored as "damagetype".
    static const auto tooltip_keys = [] {
        std::array<std::string, std::size(kTooltipWords)> keys;
        std::ranges::transform(kTooltipWords, keys.begin(), text_match_key);
        return keys;
    }();
    const std::string key = text_match_key(name);
    for (const std::string& word : tooltip_keys) {
        if (key == word) return false;
        // Only words of five or more characters are compared loosely; "use" must match exactly, or
        // many short names would be lost. "pasive" is one edit from "passive", scores 1 - 1/7 =
        // 0.86 and is rejected.
        if (text_char_count(word) >= 5 && text_similarity(key, word) >= 0.7) return false;
    }

    if (CLOCK_TIME_RE.is_match(trimmed)) return false;
    if (all_upper && contains(kUpperTooltipWords, text_to_lower(name))) return false;
    return !contains(kCjkTooltipWords, keep_letters(name));
}

std::optional<std::string> speaker_bracket_tag(std::string_view name) {
    const Found open = find_last(name, {"[", "【"});
    // A bracket at the start has no name before it, and one at the very end has no tag after it.
    if (open.pos == std::string_view::npos || open.pos == 0 || open.pos + open.len == name.size()) {
        return std::nullopt;
    }
    const std::size_t from = open.pos + open.len;
    const std::size_t close = find_first(name, from, {"]", "】"});
    // An unclosed tag runs to the end of the name: "Bob [TeamX" gives "teamx".
    std::string tag = name_key_of(
        name.substr(from, close == std::string_view::npos ? std::string_view::npos : close - from));
    if (tag.empty()) return std::nullopt;
    return tag;
}

std::string speaker_strip_tag(std::string_view name) {
    const std::string_view n = text_trim(name);
    std::size_t cut = n.size();
    if (const Found open = find_last(n, {"[", "【"});
        open.pos != std::string_view::npos && open.pos != 0) {
        const bool closed_at_end = n.ends_with("]") || n.ends_with("】");
        const bool never_closed = find_first(n, open.pos, {"]", "】"}) == std::string_view::npos;
        // The tag is cut when it ends the name or lost its closing bracket. In "Bob [X] Jr" text
        // follows the tag, so nothing is cut.
        if (closed_at_end || never_closed) cut = open.pos;
    }
    const std::string_view head = text_trim_end_if(n.substr(0, cut), [](char32_t c) {
        return !is_alnum(c) && c != U')' && c != U']' && c != U'】' && c != U'）';
    });
    // If trimming leaves nothing, as with a name made of symbols, the trimmed input is returned
    // instead of an empty name.
    return std::string(head.empty() ? n : head);
}

std::string name_match_key(std::string_view name) {
    // The cut is at the last opening bracket, so in "Bob (x) [y]" the first pair stays and the key
    // is "bobx". A bracket at position 0 is ignored, since cutting there would leave nothing.
    if (const Found open = find_last(name, {"(", "[", "（", "【"});
        open.pos != std::string_view::npos && open.pos != 0) {
        name = name.substr(0, open.pos);
    }
    return name_key_of(name);
}

bool names_match(std::string_view read, std::string_view known) {
    const std::string ka = name_match_key(read);
    const std::string kb = name_match_key(known);
    // Without this check two names made only of symbols would have equal empty keys and match.
    if (ka.empty() || kb.empty()) return false;
    const std::size_t la = text_char_count(ka);
    const std::size_t lb = text_char_count(kb);
    bool all_cjk = true;
    for_each_char(kb, [&](char32_t c) { all_cjk = all_cjk && is_cjk(c); });
    // Short CJK names differ by one character more often than by one in ten.
    const double threshold = lb >= 3 && all_cjk ? 0.7 : 0.8;
    // The test is one-sided: the reading may hold extra characters around the known name, not the
    // reverse. The known key must lie inside the reading's, so la - lb cannot wrap. "lvbobby"
    // against "bobby" has two extra characters and matches.
    if (lb >= 4 && ka.find(kb) != std::string::npos) {
        return la - lb <= 3 || text_similarity(ka, kb) >= threshold;
    }
    // A four-character CJK name with one wrong character scores 0.75 and passes at 0.7; with three
    // characters one error gives 0.67 and fails.
    return ka == kb || text_similarity(ka, kb) >= threshold;
}

}  // namespace quillmar
