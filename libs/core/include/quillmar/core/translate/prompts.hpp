// The texts sent to a language model called directly with the player's key: the system
// prompt of each direction, filled from its template (prompts/*.md) with the game, the
// languages, the target's style note and the game's glossary notes and core terms, and
// the user turn that carries the message, its context and the glossary hints.
//
// Templates and style notes are looked up through `embedded_data` for every prompt, so
// an edited override shows at the next request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

// The most core terms a prompt lists.
inline constexpr std::size_t kPromptCoreTerms = 80;

using TemplatePair = std::pair<std::string_view, std::string_view>;

// Replaces every "{{name}}" by its value, pair after pair; a value inserted by an earlier
// pair is searched by the later ones, never by its own. Unpaired placeholders stay.
std::string template_fill(std::string_view text, std::span<const TemplatePair> pairs);

// The intensity line of trash talk: light banter for 0 and 1, savage for 2, max tilt
// for 3 and above.
std::string_view trashtalk_intensity_text(std::uint8_t intensity);

std::string prompt_incoming(GameId game, Lang target, const Glossary& glossary);
std::string prompt_outgoing(GameId game, Lang user_lang, Lang target, const Glossary& glossary);
std::string prompt_trashtalk(GameId game, Lang user_lang, Lang target, std::uint8_t intensity,
                             const Glossary& glossary);

// The user turn of an incoming message: the earlier chat (when any), the "Message from
// P1 (team chat):" header, the text, and the hints (when any).
std::string user_message_incoming(std::string_view text, const std::optional<std::string>& speaker,
                                  std::optional<ChatChannel> channel,
                                  std::span<const std::string> context,
                                  std::span<const std::string> hints);
// The user turn of an outgoing or trash-talk message.
std::string user_message_plain(std::string_view text, std::span<const std::string> hints);

// "P<n>": the name's position in `names` (counted from 1), appended when new. Names are
// compared exactly.
std::string speaker_label(std::vector<std::string>& names, std::string_view name);

// One earlier chat line given as context.
struct ContextItem {
    std::optional<std::string> speaker;
    std::string text;
};

// The request with its speaker and context replaced by neutral labels: the message's
// speaker is P1, each context line "P<n>: text" (or the text alone without a speaker).
TranslateRequest request_set_context(TranslateRequest request,
                                     const std::optional<std::string>& speaker,
                                     std::span<const ContextItem> context);

}  // namespace quillmar
