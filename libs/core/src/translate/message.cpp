// The message translation flow: preparation, the short routes, the cache, then the gateway
// or the provider chain walked one provider at a time.
#include "quillmar/core/translate/message.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/core/chat/answer.hpp"
#include "quillmar/core/chat/detect.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/translate/cache.hpp"
#include "quillmar/core/translate/clients.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/phrases.hpp"
#include "quillmar/core/translate/prompts.hpp"
#include "quillmar/core/translate/provider.hpp"

namespace quillmar {

namespace {

using Clock = std::chrono::steady_clock;
using MessageResult = std::expected<TranslateOutcome, ProviderError>;

// The logger is made on the first call and kept in a function-local static, so later calls return
// the same object.
const auto& translate_log() {
    static const auto log = logger("quillmar_core::translate");
    return log;
}

// A detection is trusted as the message's language from this confidence on.
constexpr float kSureConfidence = 0.85f;
// Upper limit handed to glossary_hints_for, which keeps the hint list in the prompt short.
constexpr std::size_t kMaxHints = 8;

// The message as the chain sees it once prepared.
struct Prepared {
    // Taken before the preparation steps, so the reported times include them as well as the
    // provider's own time.
    Clock::time_point start;
    // The request text with its white space collapsed. The phrase lookup, the cache key, the
    // prompts and the answer check use this form, not request.text.
    std::string normalized;
    // Shared ownership keeps the glossary alive while the coroutine is suspended in a provider
    // call.
    std::shared_ptr<const Glossary> glossary;
    std::string stripped;  // lower-cased, glossary terms removed
    // Detected on the stripped text, so game terms borrowed from another language do not sway the
    // result.
    DetectedLang detected;
};

// Builds the result for a phrase, a cache hit or a skip. No reply was streamed, so both times are
// measured from the same start and come out nearly equal; usage and cost keep their defaults.
TranslateOutcome outcome_without_provider(std::string text, Route route,
                                          std::optional<Lang> detected, Clock::time_point start) {
    TranslateOutcome outcome;
    outcome.text = std::move(text);
    outcome.route = std::move(route);
    outcome.detected = detected;
    outcome.first_token_ms = elapsed_ms_since(start);
    outcome.total_ms = elapsed_ms_since(start);
    return outcome;
}

// An answer received from one provider of the chain.
struct Answer {
    std::string text;
    ProviderReply reply;
    // True when the answering provider is not the primary one.
    bool fallback = false;
};

// Turns a checked answer into the result. Usage and first_token_ms belong to this answer alone,
// while the cost is the sum walk_chain gathered over the attempts before it too. The provider
// reference points into the reply, which stays in place because only the text is moved out of the
// answer.
TranslateOutcome outcome_finish(const Prepared& prepared, const std::vector<std::string>& hints,
                                Answer answer, std::optional<std::string> suspect,
                                std::optional<double> cost) {
    const Provider& provider = *answer.reply.provider;
    TranslateOutcome outcome;
    outcome.text = std::move(answer.text);
    outcome.route = Route{Route::Llm{.provider = provider.config.id,
                                     .model = provider.config.model,
                                     .fallback = answer.fallback}};
    outcome.detected = prepared.detected.lang;
    outcome.first_token_ms = answer.reply.first_token_ms;
    outcome.total_ms = elapsed_ms_since(prepared.start);
    outcome.usage = answer.reply.usage;
    outcome.cost_usd = cost;
    outcome.hints = hints;
    outcome.suspect = std::move(suspect);
    return outcome;
}

// Lists the targets for which already_in_target goes by the script; the others need a sure
// detection.
bool is_script_target(Lang target) {
    switch (target) {
        case Lang::zh:
        case Lang::zh_tw:
        case Lang::ru:
        case Lang::uk:
        case Lang::th:
        case Lang::ko:
        case Lang::ja:
            return true;
        default:
            return false;
    }
}

// The two written forms of Chinese count as one language here, in both directions, so a zh message
// for a zh_tw target is skipped as already readable.
bool both_chinese(Lang a, Lang b) {
    return (a == Lang::zh && b == Lang::zh_tw) || (a == Lang::zh_tw && b == Lang::zh);
}

// Whether the message already reads in the target language. For the targets with a script
// of their own the script decides, on the whole message and whatever the confidence; the
// Latin-script targets need a sure detection of the player's own words.
bool already_in_target(const Prepared& prepared, Lang target) {
    if (is_script_target(target)) {
        // Detection runs again on the whole normalized text, because prepared.detected saw the
        // text without glossary terms. When no language is found the result is false, and the
        // message goes on to be translated.
        const std::optional<Lang> lang = detect_lang(prepared.normalized).lang;
        return lang && (*lang == target || both_chinese(*lang, target));
    }
    // With the limit of 0.85, a detection of the target at 0.9 counts and one at 0.8 does not, so
    // a doubtful message is translated rather than skipped.
    return prepared.detected.lang == target && prepared.detected.confidence >= kSureConfidence;
}

// The answer of the phrase book, the cache or a skip, when one applies.
std::optional<TranslateOutcome> short_route(const Translator& translator,
                                            const TranslateRequest& request,
                                            const Prepared& prepared) {
    const std::optional<Lang> detected = prepared.detected.lang;
    if (request.direction == Direction::incoming) {
        if (auto phrase =
                phrase_lookup(translator.phrases(), prepared.normalized, request.target)) {
            return outcome_without_provider(std::string(*phrase), Route{Route::Phrase{}}, detected,
                                            prepared.start);
        }
        // A message without words still goes on when the glossary finds a term in it, for instance
        // one written with digits.
        if (!text_has_words(prepared.normalized) &&
            glossary_find(*prepared.glossary, prepared.normalized).empty()) {
            return outcome_without_provider(prepared.normalized, Route{Route::Skipped{"no words"}},
                                            detected, prepared.start);
        }
    }
    // Trash talk is exempt because its prompt rewrites the message at a chosen intensity, which is
    // useful even when the language is already right.
    if (request.direction != Direction::trash_talk && already_in_target(prepared, request.target)) {
        return outcome_without_provider(prepared.normalized,
                                        Route{Route::Skipped{"already in target language"}},
                                        detected, prepared.start);
    }
    return std::nullopt;
}

// Picks the configured primary provider for a direction. Incoming leaves the switch and shares the
// final return, so each path yields a value.
std::string_view route_of_direction(const Routes& routes, Direction direction) {
    switch (direction) {
        case Direction::outgoing:
            return routes.outgoing;
        case Direction::trash_talk:
            return routes.trashtalk;
        case Direction::incoming:
            break;
    }
    return routes.incoming;
}

// Fills the system and user texts, the localized text and the machine translation request
// together, whichever provider comes next. walk_chain builds this once and copies it for each
// attempt, so the chain may mix kinds of provider.
ProviderPrompt prompt_for(const TranslateRequest& request, const Prepared& prepared,
                          const std::vector<std::string>& hints) {
    const Glossary& glossary = *prepared.glossary;
    ProviderPrompt prompt;
    switch (request.direction) {
        case Direction::incoming:
            prompt.system = prompt_incoming(request.game, request.target, glossary);
            prompt.user = user_message_incoming(prepared.normalized, request.speaker,
                                                request.channel, request.context, hints);
            break;
        case Direction::outgoing:
            prompt.system =
                prompt_outgoing(request.game, request.user_lang, request.target, glossary);
            prompt.user = user_message_plain(prepared.normalized, hints);
            break;
        case Direction::trash_talk: {
            // Zero is raised to the lowest level, so an unset intensity gives light banter.
            const std::uint8_t intensity = request.intensity == 0 ? 1 : request.intensity;
            prompt.system = prompt_trashtalk(request.game, request.user_lang, request.target,
                                             intensity, glossary);
            prompt.user = user_message_plain(prepared.normalized, hints);
            break;
        }
    }
    prompt.text = glossary_localize(glossary, prepared.normalized, request.target);
    MtRequest mt;
    mt.text = prepared.normalized;
    mt.game = request.game;
    mt.target = request.target;
    // An unsure detection leaves the source unset rather than naming a language that may be wrong.
    if (prepared.detected.confidence >= kSureConfidence) mt.source = prepared.detected.lang;
    mt.terms =
        glossary_hits(glossary, glossary_find(glossary, prepared.normalized), request.target);
    prompt.mt = std::move(mt);
    return prompt;
}

// The providers tried one after the other with the player's keys. Each answer is checked;
// the first usable one is the translation, else the first unusable one with its problem,
// else the last failure.
boost::asio::awaitable<MessageResult> walk_chain(std::shared_ptr<const Translator> translator,
                                                 const TranslateRequest& request,
                                                 const Prepared& prepared, const Routes& routes,
                                                 const std::string& primary,
                                                 const std::vector<std::string>& hints,
                                                 TranslationCache* cache, std::string cache_key,
                                                 const DeltaCallback& on_delta) {
    const auto& log = translate_log();
    const ProviderPrompt prompt = prompt_for(request, prepared, hints);
    // A provider named in the request makes a chain of one, so there is no fallback to another.
    // Otherwise the chain is built from the primary and the configured routes.
    const std::vector<std::string> chain = request.provider
                                               ? std::vector<std::string>{*request.provider}
                                               : provider_chain(*translator, primary, routes);

    // Whether the caller holds text of an earlier answer, which it must drop before the
    // next answer's pieces.
    bool text_seen = false;
    // Captures locals of this coroutine by reference. That holds because each provider call is
    // awaited before the loop moves on or the frame ends.
    const DeltaCallback forward = [&text_seen, &on_delta](std::string_view piece) {
        text_seen = true;
        if (on_delta) on_delta(piece);
    };

    std::optional<ProviderError> last_error;
    std::optional<std::pair<Answer, std::string>> first_unusable;  // with its problem
    // Stays empty until a provider with a known price replies, so an unknown cost is not reported
    // as zero.
    std::optional<double> cost;

    for (const std::string& id : chain) {
        const bool fallback = id != primary;
        // The marker is sent only if the attempt before passed on some text. A provider that
        // failed before its first piece leaves the flag false, and the next attempt starts without
        // a marker.
        if (text_seen) {
            if (on_delta) on_delta(kRestartMarker);
            text_seen = false;
        }
        // The call takes its prompt and callback by move, so each attempt gets copies and the
        // originals remain for the next provider.
        ProviderPrompt attempt_prompt = prompt;
        DeltaCallback attempt_delta = forward;
        ProviderResult reply = co_await provider_call_direct(
            translator, id, std::move(attempt_prompt), std::move(attempt_delta));
        if (!reply) {
            log->warn("provider failed: {}", provider_error_code(reply.error()));
            log->debug("provider {} failed: {}", id, provider_error_text(reply.error()));
            provider_note_failure(*translator, id, reply.error());
            // Moved last, after the log lines and provider_note_failure have read the error.
            last_error = std::move(reply.error());
            continue;
        }
        // Noted as soon as a reply arrives. An answer judged unusable further down still counts as
        // a success here, since the provider itself did respond.
        provider_note_success(*translator, id);
        // Added before the answer is checked, so rejected answers count towards the total. Two
        // replies costing 0.002 and 0.001 give 0.003, whichever text is returned.
        if (const auto& price = reply->provider->config.price) {
            const TokenUsage& u = reply->usage;
            cost = cost.value_or(0.0) + price_cost(*price, u.input_tokens, u.output_tokens,
                                                   u.cache_read_tokens, u.cache_write_tokens);
        }
        std::string text = clean_model_output(reply->text);
        // The prompt shows the speaker's label before the message and a model may repeat it, so it
        // is removed before the check and before the text is cached.
        if (request.speaker) text = strip_speaker_prefix(text, *request.speaker);
        auto problem = answer_problem(text, request.target, prepared.normalized, prepared.stripped);
        // The text and the reply are moved only now, after the cleaning, the cost and the check
        // have read them.
        Answer answer{std::move(text), std::move(*reply), fallback};
        if (problem) {
            log->warn("{}: unusable answer ({})", id, *problem);
            log->trace("{}: the unusable answer: {}", id, answer.text);
            // Later unusable answers are dropped, so the provider nearest the front of the chain
            // wins when none gives a usable answer.
            if (!first_unusable) first_unusable.emplace(std::move(answer), std::move(*problem));
            continue;
        }
        // Only an answer that passed the check is stored. A fallback's answer goes under the same
        // key, which holds the primary's name. Moving the key inside the loop is fine because the
        // coroutine returns on the next line.
        if (cache) translation_cache_put(*cache, std::move(cache_key), answer.text);
        co_return outcome_finish(prepared, hints, std::move(answer), std::nullopt, cost);
    }
    // A doubtful translation is preferred to an error, even if a later provider failed outright.
    // The problem travels with it as the suspect note.
    if (first_unusable) {
        co_return outcome_finish(prepared, hints, std::move(first_unusable->first),
                                 std::move(first_unusable->second), cost);
    }
    // A chain always holds the primary, so an error is set when nothing answered.
    co_return std::unexpected(std::move(*last_error));
}

}  // namespace

// Takes its arguments by value, so they live in the coroutine frame across suspensions. The steps
// run from cheapest to dearest, and each one that has an answer returns at once.
boost::asio::awaitable<MessageResult> translate_message(
    std::shared_ptr<const Translator> translator, TranslateRequest request,
    DeltaCallback on_delta) {
    Prepared prepared;
    prepared.start = Clock::now();
    prepared.normalized = text_collapse_whitespace(request.text);
    prepared.glossary = translator_glossary(*translator, request.game);
    prepared.stripped = glossary_strip_terms(*prepared.glossary, prepared.normalized);
    prepared.detected = detect_lang(prepared.stripped);

    // Nothing is left to look up or translate, so this returns before the other routes and reports
    // no detected language.
    if (prepared.normalized.empty()) {
        co_return outcome_without_provider(prepared.normalized, Route{Route::Skipped{"empty"}},
                                           std::nullopt, prepared.start);
    }
    if (auto outcome = short_route(*translator, request, prepared)) co_return std::move(*outcome);

    // One copy serves both the choice of primary and the chain, so the two agree throughout the
    // call.
    const Routes routes = routes_snapshot(*translator);
    const std::shared_ptr<GatewayClient>& gateway = translator->gateway();
    // With a gateway the primary is "cloud" even if the request names a provider. The name is part
    // of the cache key, which keeps gateway answers apart from those of the player's own
    // providers.
    const std::string primary = gateway ? std::string("cloud")
                                : request.provider
                                    ? *request.provider
                                    : std::string(route_of_direction(routes, request.direction));
    // Trash talk is neither read from the cache nor written to it, so the same message can get a
    // fresh answer each time.
    const bool use_cache = !request.no_cache && request.direction != Direction::trash_talk;
    std::string cache_key = translation_cache_key(request.direction, request.game, request.target,
                                                  primary, prepared.normalized);
    if (use_cache) {
        if (auto cached = translation_cache_get(translator->cache(), cache_key)) {
            co_return outcome_without_provider(std::move(*cached), Route{Route::Cache{}},
                                               prepared.detected.lang, prepared.start);
        }
    }
    // Gathered after the cache lookup, so a hit does not pay for it.
    std::vector<std::string> hints =
        glossary_hints_for(*prepared.glossary, prepared.normalized, request.target, kMaxHints);
    // A null pointer tells the later steps not to store the answer. The cache belongs to the
    // translator, which must stay alive for as long as this pointer is used.
    TranslationCache* cache = use_cache ? &translator->cache() : nullptr;

    if (gateway) {
        TranslateRequest gateway_request = request;
        gateway_request.text = prepared.normalized;
        // The hints and the key are moved away here, which is allowed because this branch returns
        // and walk_chain is not reached.
        GatewayCallContext context{.start = prepared.start,
                                   .detected = prepared.detected.lang,
                                   .hints = std::move(hints),
                                   .cache = cache,
                                   .cache_key = std::move(cache_key)};
        co_return co_await gateway_translate(*gateway, std::move(gateway_request),
                                             std::move(on_delta), std::move(context));
    }
    // walk_chain takes several arguments by reference. They stay valid because this frame waits
    // for it to finish, and the moved translator pointer keeps the cache alive meanwhile.
    co_return co_await walk_chain(std::move(translator), request, prepared, routes, primary, hints,
                                  cache, std::move(cache_key), on_delta);
}

}  // namespace quillmar
