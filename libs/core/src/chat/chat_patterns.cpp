/*
 * Defines the regular expressions for chat tags, names, timestamps and game messages, and the
 * helpers that clean and join message text. Several patterns are loose on purpose because OCR
 * misreads brackets and icons, so their callers check the captured word before they trust a match.
 * The helpers walk text by character, not by byte, and remove a leading mark only when enough text
 * remains after it.
 */
#include "quillmar/core/chat/chat_patterns.hpp"

#include "quillmar/core/chat/text.hpp"

namespace quillmar {

// All patterns run in UTF mode with Unicode classes, `$` only at the very end.
constinit const Regex READY_LINE_RE{"READY_LINE_RE",
                                    R"re(^\s*([A-Z][\w'’-]*\s+){1,4}Ready!?\s*$)re"};
// Needs a closing quote, a dash or dot, then one run of at most 24 characters without a space. A
// credit of two words does not match.
constinit const Regex CREDIT_SUFFIX_RE{
    "CREDIT_SUFFIX_RE", R"re([”"」』]\s*[-—–一~．.·]\s*[^\s"“”「」『』]{1,24}\s*$)re"};
// A tag whose opening bracket was lost, such as "Allies] Bob". It accepts 4 to 12 letters of any
// word, so group 1 still has to be looked up as a tag.
constinit const Regex LEADING_TAG_TAIL_RE{"LEADING_TAG_TAIL_RE",
                                          R"re(^\s?(\p{L}{4,12})\s?[\]\)）】])re"};
// The 友 forms must be followed by whitespace. A different Han character in front of 友, or none, is
// accepted only when a closing bracket or a look-alike of one follows.
constinit const Regex TEAM_TAG_NOISE_RE{
    "TEAM_TAG_NOISE_RE",
    R"re(^[^\p{L}]{0,8}?(?:(?:[\[【(（，了丿〔「『{]\s?)?(?:[队隊]友(?:\s?[\]】)）7lI1|jJ]|\S)?|\p{Han}?友\s?[\]】)）7lI1|jJ])\s|\[?ß[ÅÄAÆ&EJ]{0,3}\]?\s?))re"};
// The word must stand at the start or after a non-letter, so the "to" in "potato (mid)" does not
// count.
constinit const Regex WHISPER_TARGET_RE{
    "WHISPER_TARGET_RE",
    R"re((?i)(?:^|[^\p{L}])(to|para|для|кому|发送给|发给|对|對|對象|대상|宛先|sa)\s*[\(（\[][^\)）\]]{1,16}[\)）\]])re"};
// Letters such as I, l and J pass as brackets here, so ordinary words can match too.
// chat_find_message_starts does the filtering.
constinit const Regex BRACKET_TAG_RE{
    "BRACKET_TAG_RE", R"re(([\[\(（【IltLC|])\s?([\p{L}1!|]{2,12})\s?([\]\)）】jJIl1|]))re"};
// A digit needs a bracket on at least one side: "(1) gg" and "1) gg" match, "1 gg" does not.
constinit const Regex LEADING_NUMBER_RE{"LEADING_NUMBER_RE",
                                        R"re(^(?:[（(]\s*[0-9９]?\s*[）)]?|[0-9][）)]+)\s*)re"};
// The part of a clock time before its colon, such as "PM 10", which could otherwise pass for a
// name.
constinit const Regex CLOCK_TIME_RE{
    "CLOCK_TIME_RE",
    R"re(^(?:上午|下午|中午|晚上|凌晨|早上|午前|午後|오전|오후|AM|PM|am|pm)\s*\d{1,2}$)re"};
constinit const Regex EMOTICON_RE{"EMOTICON_RE",
                                  R"re(^[:;=][-^'o]?[)(\]\[DPpOo03|/\\*><]{1,2}$)re"};
// The tag may be any 1 to 16 characters and rest may be empty, so callers must check both.
constinit const Regex TAG_REST_RE{
    "TAG_REST_RE",
    R"re(^\s*[\[\(（【]\s*(?P<tag>[^\]\)）】]{1,16}?)\s*[\]\)）】]\s*(?P<rest>.*)$)re"};
// The colon before the message must be followed by whitespace, so a name may hold a colon itself:
// "[ALL] a:b: gg" gives the name "a:b" and the message "gg".
constinit const Regex CONSOLE_CHAT_RE{
    "CONSOLE_CHAT_RE",
    R"re(^(?:\d{2}/\d{2}(?:/\d{4})?\s+\d{2}:\d{2}:\d{2}(?:\.\d+)?\s*:?\s+)?\s*\[(?P<tag>ALL|CT|T|ALLE|TODOS|TOUS|ВСЕ|全部)\]\s*(?P<name>.+?)\x{200e}?\s*(?:\[DEAD\]|\*DEAD\*)?\s*(?:[﹫@]\s*(?P<loc>[^:]+?))?\s*:\s(?P<msg>.+)$)re"};
// A name holds no colon except as its first character, which lets ":D: gg" give the name ":D". The
// message needs at least one visible character.
constinit const Regex NAME_MESSAGE_RE{
    "NAME_MESSAGE_RE", R"re(^(?P<name>[:;=]?[^:：]{1,40}?)\s*[:：]\s*(?P<msg>.*\S.*)$)re"};
// Anchored at the line start. "to all:" matches but "to all of you" does not, because the plain
// words need the colon.
constinit const Regex OUTGOING_PREFIX_RE{
    "OUTGOING_PREFIX_RE",
    R"re((?i)^\s*(?:(to|para|для|кому|发送给|发给|对|對|對象|대상|宛先|sa)\s*[\(（\[]|[对對]\s*(队友|隊友|全体|全體|队伍|隊伍|所有人)\s*说|to\s+(allies|all|party)\s*:))re"};
// Verbose mode: the indentation and line feeds carry no meaning.
constinit const Regex GAME_SYSTEM_RE{
    "GAME_SYSTEM_RE",
    "(?ix)\n"
    R"re(        \(\s*level\s*\d+\s*\)\s*(ready|on\s*cooldown))re"
    "\n"
    R"re(        | on\s*cooldown\s*\(\s*\d+\s*seconds?\s*remain)re"
    "\n"
    R"re(        | ^\s*need\s+\d+\s+gold\s+for\b)re"
    "\n"
    R"re(        | ^\s*(attack|defend|retreat|push|farm|gank|smoke|ward|stack|pull|enemy\s+has\s+vision|on\s+my\s+way)\b.*\((here|watcher|sentry|[^)]*(jungle|lane|tower|tier|camp|rune|outpost|shrine|base))[^)]*\)?\s*$)re"
    "\n"
    R"re(        | ^\s*enemy\s+has\s+vision)re"
    "\n"
    R"re(        | charges\s+remaining\s*:?\s*\d)re"
    "\n"
    R"re(        | ^\s*activated\s+smoke\s+of\s+deceit)re"
    "\n"
    R"re(        | ^\s*affected\s+by\s*:)re"
    "\n"
    R"re(        | will\s+respawn\s+in\s+\d+\s+seconds)re"
    "\n"
    "        "};
// The leading whitespace is part of the match but not of group 1, so callers must take the tag's
// position from the group.
constinit const Regex MIDLINE_TAG_RE{"MIDLINE_TAG_RE",
                                     R"re(\s(\p{L}{5,12})\s?[\]】][^:：]{1,45}[:：])re"};
constinit const Regex LOG_TIMESTAMP_RE{
    "LOG_TIMESTAMP_RE", R"re(^\d{2}/\d{2}(?:/\d{4})?\s+\d{2}:\d{2}:\d{2}(?:\.\d+)?\s*:?\s+)re"};

namespace {

// Bullets and the characters OCR reads for them.
constexpr std::u32string_view kBulletGlyphs = U"•▶►○◎●0OYo©®";
// Icons in front of a message that OCR turns into a stray character.
constexpr std::u32string_view kMarkerGlyphs = U")@©®”①○◎●》）";
// Besides whitespace.
constexpr std::u32string_view kLeadingDecoration = U">·»•‣›▸▶";
// Characters that follow CJK text without a space.
constexpr std::u32string_view kClosingPunct = U"!),.:;?]";
constexpr std::u32string_view kOpeningBrackets = U"([【（";

constexpr bool is_in(std::u32string_view set, char32_t c) {
    return set.find(c) != std::u32string_view::npos;
}

bool is_leading_decoration(char32_t c) {
    return is_in(kLeadingDecoration, c) || is_whitespace(c);
}

// Fewer than two letters or digits after a mark means the mark may be the message itself, so
// nothing is removed: "(1) !" stays whole.
std::optional<StrippedMessage> take_rest(std::string_view rest) {
    if (count_alnum(rest) < 2) return std::nullopt;
    return StrippedMessage{std::string(text_trim(rest)), true};
}

}  // namespace

bool is_game_system_line(std::string_view text) {
    return GAME_SYSTEM_RE.is_match(text) || READY_LINE_RE.is_match(text);
}

bool has_whisper_target(std::string_view text) {
    return WHISPER_TARGET_RE.is_match(text_collapse_whitespace(text));
}

// The whitespace after the glyph is required because the set holds letters: "o gg" starts with a
// bullet, "oh" does not.
bool starts_with_bullet(std::string_view text) {
    std::size_t i = 0;
    if (text.empty() || !is_in(kBulletGlyphs, utf8_next(text, i))) return false;
    return i < text.size() && is_whitespace(utf8_next(text, i));
}

// Decoration goes first so that a number or icon behind it stands at the start. Dropping
// decoration alone does not set the flag in the result; removing a number or icon does, and the
// chat parser then marks the line as chat_wheel.
StrippedMessage message_strip_marker(std::string_view text) {
    const std::string_view t = text_trim_start_if(text, is_leading_decoration);

    // A numbering such as "(1)", or a zero read in front of Chinese text.
    std::optional<std::string_view> rest;
    if (const auto m = LEADING_NUMBER_RE.find(t); m && m->end() < t.size()) {
        rest = t.substr(m->end());
    } else if (t.size() > 1 && t[0] == '0' && is_han(utf8_first(t.substr(1)))) {
        rest = t.substr(1);
    }
    if (rest) {
        if (auto out = take_rest(*rest)) return *out;
    }

    // An icon read as one character, unless it is doubled (text such as "))") or is the
    // Japanese particle の in front of kana.
    std::size_t i = 0;
    const char32_t g = t.empty() ? 0 : utf8_next(t, i);
    // A message of one character has nothing behind it and is kept.
    if (i < t.size()) {
        std::size_t j = i;
        const char32_t c = utf8_next(t, j);
        if ((is_in(kMarkerGlyphs, g) && c != g) || (g == U'の' && !is_kana(c))) {
            if (auto out = take_rest(t.substr(i))) return *out;
        }
    }
    return {std::string(text_trim(t)), false};
}

// Latin fragments are joined with a space and CJK ones without: "gg" and "wp" give "gg wp", "你好"
// and "世界" give "你好世界". Empty fragments are skipped and add no space.
std::string join_ocr_fragments(std::span<const std::string> fragments) {
    std::string out;
    char32_t prev = 0;
    bool has_prev = false;
    for (const std::string& fragment : fragments) {
        if (fragment.empty()) continue;
        if (has_prev) {
            const char32_t first = utf8_first(fragment);
            // CJK followed by Latin text still gets a space; only CJK or closing punctuation joins
            // directly. After an opening bracket nothing is inserted.
            const bool tight = (is_cjk(prev) && (is_cjk(first) || is_in(kClosingPunct, first))) ||
                               is_in(kOpeningBrackets, prev);
            if (!tight) out.push_back(' ');
        }
        out.append(fragment);
        prev = utf8_last(fragment);
        has_prev = true;
    }
    return out;
}

}  // namespace quillmar
