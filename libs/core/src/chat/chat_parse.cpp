#include "quillmar/core/chat/chat_parse.hpp"

#include <algorithm>
#include <array>

#include "quillmar/core/chat/answer.hpp"
#include "quillmar/core/chat/chat_patterns.hpp"
#include "quillmar/core/chat/speaker.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

// A name of more words than this before its bracket tag is a sentence, not a name.
constexpr std::size_t kMaxNameWords = 4;
// When the colour edge leaves at most this many letters or digits of a name, the name was
// probably cut and the message part holds the rest of it.
constexpr std::size_t kCutNameMaxAlnum = 2;
constexpr std::size_t kCutNameMaxChars = 45;
// A bracket-ended row with this many words or more is text, not a label.
constexpr std::size_t kLabelMaxWords = 7;
constexpr std::size_t kCreditMaxChars = 24;

constexpr std::u32string_view kQuotes = U"\"“”「」『』";
constexpr std::u32string_view kCreditDashes = U"-–—－";

bool is_colon(char32_t c) {
    return c == U':' || c == U'：';
}

template <class Pred>
bool any_char(std::string_view s, Pred pred) {
    bool found = false;
    any_run_of(s, pred, [&](std::string_view) { return found = true; });
    return found;
}

bool has_colon(std::string_view s) {
    return any_char(s, is_colon);
}

// The byte offset of the first colon, or npos.
std::size_t find_colon(std::string_view s) {
    return std::min(s.find(':'), s.find("："));
}

std::size_t word_count(std::string_view s) {
    std::size_t n = 0;
    any_run_of(
        s, [](char32_t c) { return !is_whitespace(c); },
        [&](std::string_view) {
            ++n;
            return false;
        });
    return n;
}

// The name without its last bracket tag, unless the tag stands first.
std::string_view name_before_tag(std::string_view name) {
    std::size_t p = name.rfind('[');
    if (const std::size_t wide = name.rfind("【");
        wide != std::string_view::npos && (p == std::string_view::npos || wide > p)) {
        p = wide;
    }
    if (p == std::string_view::npos || p == 0) return name;
    return name.substr(0, p);
}

ChatLine message_of(ChatParseContext ctx, std::optional<ChatChannel> channel,
                    std::optional<std::string> speaker, StrippedMessage msg, std::string raw) {
    const bool wheel = msg.stripped || starts_with_bullet(msg.text);
    return {.channel = channel.value_or(default_channel(ctx.game)),
            .speaker = std::move(speaker),
            .text = std::move(msg.text),
            .raw = std::move(raw),
            .chat_wheel = wheel};
}

// How a line stands to the anchor, the line that produced or extended the latest message.
struct Geometry {
    const OcrBox& l;
    const OcrBox& a;
    float right_edge;

    bool below() const { return l.top >= a.top + 0.6f * a.height; }
    bool close() const { return l.top - (a.top + a.height) <= 0.9f * std::max(a.height, l.height); }
    bool full_row() const {
        return a.left + a.width >= right_edge;
    }  // the anchor ran to the margin
    bool aligned() const { return l.left <= a.left + 5 * a.height; }
    bool indented() const { return l.left > a.left + 5 * a.height; }
    bool smaller() const { return l.height <= 0.8f * a.height; }
    // Small or high beside the anchor: a line that does not end the anchor's block.
    bool beside() const { return l.height < 0.5f * a.height || l.top < a.top + 0.6f * a.height; }
};

// The colour edge cut the name, and the message part begins with the rest of it: a
// channel tag, or a short bracketed name and a colon.
bool message_part_holds_name(std::string_view msg_part) {
    const auto starts = chat_find_message_starts(msg_part);
    if (!starts.empty() && starts.front().start == 0) return true;
    const std::size_t colon = find_colon(msg_part);
    if (colon == std::string_view::npos) return false;
    const std::string_view before = msg_part.substr(0, colon);
    const bool bracket = any_char(
        before, [](char32_t c) { return c == U'[' || c == U']' || c == U'【' || c == U'】'; });
    return bracket && text_char_count(before) <= kCutNameMaxChars && is_plausible_speaker(before);
}

// A line that OCR divided at the edge of its coloured name.
std::optional<ChatLine> parse_color_split(ChatParseContext ctx, const OcrChatLine& l,
                                          const std::string& text) {
    const std::string name_part = text_collapse_whitespace(l.split->speaker);
    const std::string msg_part = text_collapse_whitespace(l.split->message);
    const auto starts = chat_find_message_starts(name_part);
    std::string speaker =
        speaker_clean(starts.empty() ? std::string_view(name_part)
                                     : std::string_view(name_part).substr(starts.back().msg_start));
    if (count_alnum(speaker) <= kCutNameMaxAlnum && message_part_holds_name(msg_part)) {
        return chat_parse_fallback(ctx, msg_part);
    }
    StrippedMessage msg = message_strip_marker(msg_part);
    if (msg.text.empty()) return std::nullopt;
    ChatLine out = message_of(
        ctx, starts.empty() ? std::nullopt : std::optional(starts.back().channel),
        speaker.empty() ? std::nullopt : std::optional(std::move(speaker)), std::move(msg), text);
    out.color = l.color;
    out.game_text = l.name_colored;
    return out;
}

// A credit line under a message ("— Pudge"): marks the message as game-generated when it
// sits indented just below it; the credit itself is never kept.
void attach_credit(std::string_view segment, const Geometry& g, ChatLine& last) {
    const std::string_view t = text_trim(segment);
    if (t.empty()) return;
    const bool dash = kCreditDashes.find(utf8_first(t)) != std::u32string_view::npos;
    const std::size_t chars = text_char_count(t);
    if (!dash && ((utf8_first(t) == U'死' && chars < 4) || ascii_iequals(t, "dead"))) return;
    const bool words = !has_colon(t) && chars <= kCreditMaxChars && text_has_words(t);
    if (!words) return;
    if (g.below() && g.close() && g.indented() && (dash || g.smaller())) last.chat_wheel = true;
}

// A quoted line under a message becomes its subtitle; anything else is tried as a credit.
void attach(std::string_view segment, const std::optional<Geometry>& g, ChatLine* last) {
    if (!g) return;
    const bool quoted =
        any_char(segment, [](char32_t c) { return kQuotes.find(c) != std::u32string_view::npos; });
    if (quoted && !has_colon(segment) && text_has_words(segment) && g->below() && g->close() &&
        (starts_with_bullet(last->text) || CREDIT_SUFFIX_RE.is_match(segment) || g->indented())) {
        last->subtitle = std::string(segment);
        last->chat_wheel = true;
        return;
    }
    attach_credit(segment, *g, *last);
}

}  // namespace

std::optional<ChatLine> chat_split_name_message(ChatParseContext ctx, const ChatSegment& segment,
                                                std::string_view raw) {
    std::string s = segment.text;
    if (!has_colon(s)) {
        constexpr std::string_view kMiddleDot = " \u00B7 ";
        if (const std::size_t p = s.find(kMiddleDot); p != std::string::npos) {
            s.replace(p, kMiddleDot.size(), ": ");
        }
    }
    const auto m = NAME_MESSAGE_RE.find(s);
    if (!m) return std::nullopt;
    std::string name = speaker_clean(m->group("name").value_or(""));
    StrippedMessage msg = message_strip_marker(m->group("msg").value_or(""));
    if (word_count(name_before_tag(name)) > kMaxNameWords) return std::nullopt;
    if (msg.text.empty() || !is_plausible_speaker(name)) return std::nullopt;
    return message_of(ctx, segment.channel, std::move(name), std::move(msg), std::string(raw));
}

std::optional<ChatLine> chat_parse_fallback(ChatParseContext ctx, std::string_view text) {
    if (OUTGOING_PREFIX_RE.is_match(text)) return std::nullopt;
    for (const ChatSegment& segment : chat_split_segments(text)) {
        if (auto m = chat_split_name_message(ctx, segment, text)) return m;
    }
    return std::nullopt;
}

std::vector<ChatLine> chat_parse_ocr_lines(ChatParseContext ctx, std::span<const OcrChatLine> lines,
                                           float image_width) {
    float widest = 0.85f * image_width;
    for (const OcrChatLine& l : lines) widest = std::max(widest, l.box.left + l.box.width);
    const float right_edge = 0.85f * widest;

    std::vector<ChatLine> out;
    std::optional<OcrBox> anchor;
    for (const OcrChatLine& l : lines) {
        const std::string text = text_collapse_whitespace(l.text);
        if (text.empty() || OUTGOING_PREFIX_RE.is_match(text)) {
            anchor.reset();
            continue;
        }
        if (l.split && l.color) {
            if (auto m = parse_color_split(ctx, l, text)) {
                out.push_back(std::move(*m));
                anchor = l.box;
                continue;
            }
        }

        const std::optional<Geometry> g =
            anchor ? std::optional<Geometry>(Geometry{l.box, *anchor, right_edge}) : std::nullopt;
        bool produced = false;
        bool taken = false;  // a message was cut from this line
        const std::vector<ChatSegment> segments = chat_split_segments(text);
        for (std::size_t k = 0; k < segments.size(); ++k) {
            const ChatSegment& seg = segments[k];
            if (auto m = chat_split_name_message(ctx, seg, text)) {
                if (!taken) {
                    m->color = l.color;
                    m->game_text = l.name_colored;
                }
                out.push_back(std::move(*m));
                taken = produced = true;
                continue;
            }
            if (k != 0 || seg.channel) continue;

            // Untagged text at the line start: the rest of a wrapped message, or something
            // shown under the message above.
            if (text_has_words(seg.text)) {
                const std::string_view t = text_trim(seg.text);
                const char32_t end = utf8_last(t);
                const bool label = is_colon(end) || ((end == U']' || end == U'】') &&
                                                     word_count(t) < kLabelMaxWords);
                if (!label && g && !l.flag && g->below() && g->close() && g->full_row() &&
                    g->aligned()) {
                    ChatLine& last = out.back();
                    last.text = join_ocr_fragments(std::array{last.text, seg.text});
                    last.raw = join_ocr_fragments(std::array{last.raw, seg.text});
                    produced = true;
                    continue;
                }
            }
            attach(seg.text, g, g ? &out.back() : nullptr);
        }

        if (produced) {
            anchor = l.box;
        } else if (!g || !g->beside()) {
            anchor.reset();
        }
    }
    return out;
}

std::optional<ChatLine> chat_parse_console_line(ChatParseContext ctx, std::string_view line) {
    std::string text = text_collapse_whitespace(line);
    if (text.empty()) return std::nullopt;
    if (!ctx.from_console_log) return chat_parse_fallback(ctx, text);

    ChatChannel channel = ChatChannel::unknown;
    std::string_view name;
    std::string_view msg;
    if (ctx.game == GameId::cs2) {
        // The dead mark and the player's map location are matched and dropped.
        const auto m = CONSOLE_CHAT_RE.find(text);
        if (!m) return std::nullopt;
        const std::string_view tag = m->group("tag").value_or("");
        channel = tag == "T" || tag == "CT" ? ChatChannel::team : ChatChannel::all;
        name = m->group("name").value_or("");
        msg = m->group("msg").value_or("");
    } else {
        std::string_view rest = text;
        if (const auto ts = LOG_TIMESTAMP_RE.find(rest)) rest.remove_prefix(ts->end());
        const auto m = TAG_REST_RE.find(rest);
        if (!m) return std::nullopt;
        channel = chat_channel_from_tag(m->group("tag").value_or(""));
        if (channel == ChatChannel::unknown) return std::nullopt;
        const auto nm = NAME_MESSAGE_RE.find(m->group("rest").value_or(""));
        if (!nm) return std::nullopt;
        name = nm->group("name").value_or("");
        msg = nm->group("msg").value_or("");
    }
    // The game wrote the log: no plausibility test and no marker removal.
    std::string message(text_trim(msg));
    if (message.empty()) return std::nullopt;
    std::string speaker = speaker_clean(name);
    return ChatLine{.channel = channel,
                    .speaker = std::move(speaker),
                    .text = std::move(message),
                    .raw = std::move(text)};
}

}  // namespace quillmar
