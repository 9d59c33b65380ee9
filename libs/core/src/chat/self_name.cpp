#include "quillmar/core/chat/self_name.hpp"

#include "quillmar/core/chat/speaker.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

// A tag like the alias: the same, its beginning, or (for aliases of 3 characters or
// more) similar enough or sharing a long enough run.
bool tag_like_alias(std::string_view alias, std::string_view tag) {
    if (alias.starts_with(tag)) return true;
    const std::size_t c = text_char_count(alias);
    if (c < 3) return false;
    return text_similarity(alias, tag) >= 0.5 ||
           text_longest_common_substring(alias, tag) * 3 >= c * 2;
}

// Some CJK character of `read` occurs in `known`.
bool shares_cjk_char(std::string_view read, std::string_view known) {
    bool shared = false;
    for_each_char(read, [&](char32_t c) {
        if (shared || !is_cjk(c)) return;
        std::string one;
        utf8_append(one, c);
        shared = known.find(one) != std::string_view::npos;
    });
    return shared;
}

bool has_cjk(std::string_view s) {
    return any_run_of(s, is_cjk, [](std::string_view) { return true; });
}

}  // namespace

void self_name_set(SelfNameMatcher& matcher, std::string_view name) {
    const std::string_view t = text_trim(name);
    if (t == matcher.name) return;
    matcher.name = t;
    matcher.alias.reset();
}

bool self_name_matches(SelfNameMatcher& matcher, std::string_view speaker) {
    if (matcher.name.empty()) return false;
    if (names_match(speaker, matcher.name)) {
        // Tried again at the next match while the speaker carried no tag.
        if (!matcher.alias) matcher.alias = speaker_bracket_tag(speaker);
        return true;
    }
    const std::optional<std::string> tag = speaker_bracket_tag(speaker);
    if (!matcher.alias || !tag) return false;
    const bool tag_ok = tag_like_alias(*matcher.alias, *tag);
    const std::string read = name_match_key(speaker);
    const std::string known = name_match_key(matcher.name);
    if (read.empty() || !tag_ok) return tag_ok;
    if (has_cjk(known)) return shares_cjk_char(read, known);
    return text_similarity(read, known) >= 0.5;
}

bool self_name_is_self(SelfNameMatcher& matcher, const std::optional<std::string>& speaker,
                       const std::optional<Rgb>& color, const SpeakerColors& colors) {
    if (const auto canonical = speaker_colors_canonical_name(colors, speaker, color)) {
        return self_name_matches(matcher, *canonical);
    }
    return speaker && self_name_matches(matcher, *speaker);
}

}  // namespace quillmar
