/*
 * Builds the texts sent to language models. The system prompts come from embedded templates whose
 * placeholders are filled with the game, the languages, a style note and glossary terms. The user
 * messages carry the chat text with its hints and, for incoming chat, the speaker and earlier
 * lines. request_set_context prepares those last two beforehand, replacing player names with short
 * labels.
 */
#include "quillmar/core/translate/prompts.hpp"

#include <fmt/format.h>

#include <array>

#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/settings/lang.hpp"
#include "quillmar/core/translate/data.hpp"

namespace quillmar {

// Fills one pair after another, each over the result of the one before. Text inserted for a pair
// is not searched again for the same name, but later pairs do see it, so their order matters.
// Placeholders without a pair stay in the text.
std::string template_fill(std::string_view text, std::span<const TemplatePair> pairs) {
    std::string out(text);
    for (const auto& [name, value] : pairs) {
        // Doubled braces are fmt's escape for a single one, so the name "game" gives "{{game}}".
        const auto placeholder = fmt::format("{{{{{}}}}}", name);
        std::string next;
        std::size_t from = 0;
        for (auto at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, from)) {
            // For "a {{x}} b" with x as 1, this appends "a " and then "1", and from becomes 7. The
            // rest, " b", is added after the loop.
            next.append(out, from, at - from);
            next.append(value);
            from = at + placeholder.size();
        }
        // A match puts from past a placeholder that is not empty, so zero means none was found and
        // the text is kept as it is.
        if (from == 0) continue;
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

// Accepts the whole range of the type: 0 and 1 give the mildest text, 3 and above the strongest.
std::string_view trashtalk_intensity_text(std::uint8_t intensity) {
    if (intensity <= 1) return "1/3 - light banter: playful, ironic and confident; no swearing.";
    if (intensity == 2)
        return "2/3 - savage: a sharp, cocky roast of their gameplay; mild gamer swearing is fine.";
    return "3/3 - max tilt: a brutal roast of their gameplay with heavy gamer profanity, still "
           "inside the hard "
           "limits.";
}

namespace {

// What every system prompt is made from: its template, the target's style note and the
// game's core terms in the target language, looked up afresh for each prompt.
struct PromptParts {
    PromptParts(std::string_view path, Lang target, const Glossary& glossary)
        : tmpl(embedded_data(path)),
          style(style_guide(target)),
          core(core_terms_list(glossary, target, kPromptCoreTerms)) {}
    // The prompt functions pass views of this text and of the style, so the parts must live until
    // template_fill has returned its own string.
    DataText tmpl;
    DataText style;
    std::string core;
};

}  // namespace

std::string prompt_incoming(GameId game, Lang target, const Glossary& glossary) {
    const PromptParts p("prompts/incoming.md", target, glossary);
    return template_fill(p.tmpl.view(), std::array<TemplatePair, 5>{{
                                            {"game", game_info(game).display_name},
                                            {"target", lang_english_name(target)},
                                            {"style", p.style.view()},
                                            {"game_notes", glossary.notes},
                                            {"core_terms", p.core},
                                        }});
}

std::string prompt_outgoing(GameId game, Lang user_lang, Lang target, const Glossary& glossary) {
    const PromptParts p("prompts/outgoing.md", target, glossary);
    return template_fill(p.tmpl.view(), std::array<TemplatePair, 6>{{
                                            {"game", game_info(game).display_name},
                                            {"user_lang", lang_english_name(user_lang)},
                                            {"target", lang_english_name(target)},
                                            {"style", p.style.view()},
                                            {"game_notes", glossary.notes},
                                            {"core_terms", p.core},
                                        }});
}

std::string prompt_trashtalk(GameId game, Lang user_lang, Lang target, std::uint8_t intensity,
                             const Glossary& glossary) {
    // No game notes: the trash-talk template has no place for them.
    const PromptParts p("prompts/trashtalk.md", target, glossary);
    return template_fill(p.tmpl.view(), std::array<TemplatePair, 6>{{
                                            {"game", game_info(game).display_name},
                                            {"user_lang", lang_english_name(user_lang)},
                                            {"target", lang_english_name(target)},
                                            {"intensity", trashtalk_intensity_text(intensity)},
                                            {"style", p.style.view()},
                                            {"core_terms", p.core},
                                        }});
}

// The order is earlier chat, the message, then hints, with empty sections left out. With speaker
// "P1" and no known channel the heading reads "Message from P1:". A channel without a speaker is
// not mentioned.
std::string user_message_incoming(std::string_view text, const std::optional<std::string>& speaker,
                                  std::optional<ChatChannel> channel,
                                  std::span<const std::string> context,
                                  std::span<const std::string> hints) {
    std::string out;
    if (!context.empty()) {
        out += "Earlier chat (context only, do not translate):\n";
        for (const auto& line : context) {
            out += line;
            out += '\n';
        }
        // The blank line separates the context from the message that is to be translated.
        out += '\n';
    }
    out += "Message";
    if (speaker) {
        if (channel && *channel != ChatChannel::unknown)
            out += fmt::format(" from {} ({} chat)", *speaker, enum_word(*channel));
        else
            out += fmt::format(" from {}", *speaker);
    }
    out += ":\n";
    out += text;
    if (!hints.empty()) {
        out += "\n\nGlossary hints:\n";
        for (const auto& hint : hints) {
            out += hint;
            out += '\n';
        }
    }
    return out;
}

// Used for outgoing messages and trash talk, which pass on neither speaker nor context.
std::string user_message_plain(std::string_view text, std::span<const std::string> hints) {
    std::string out = "Message:\n";
    out += text;
    if (!hints.empty()) {
        out += "\n\nGlossary hints:\n";
        for (const auto& hint : hints) out += fmt::format("- {}\n", hint);
    }
    return out;
}

// Labels follow the order in which names first appear, and names must match exactly. With two
// names known, the second gives "P2" again, while a new one is added and becomes "P3".
std::string speaker_label(std::vector<std::string>& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return fmt::format("P{}", i + 1);
    names.emplace_back(name);
    return fmt::format("P{}", names.size());
}

// The speaker is labelled first and so becomes P1. If B and then the speaker A wrote the context
// lines, they start with "P2: " and "P1: ". Without a speaker, the first name in the context gets
// P1.
TranslateRequest request_set_context(TranslateRequest request,
                                     const std::optional<std::string>& speaker,
                                     std::span<const ContextItem> context) {
    std::vector<std::string> names;
    request.speaker = speaker ? std::optional(speaker_label(names, *speaker)) : std::nullopt;
    // Old lines are dropped first, because their labels would belong to another list of names.
    request.context.clear();
    for (const auto& item : context) {
        if (item.speaker)
            request.context.push_back(
                fmt::format("{}: {}", speaker_label(names, *item.speaker), item.text));
        else
            request.context.push_back(item.text);
    }
    return request;
}

}  // namespace quillmar
