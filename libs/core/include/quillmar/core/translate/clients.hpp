// Direct provider calls: one translation request to one catalogue provider with the
// player's own key, its answer streamed piece by piece to the caller.
//
//   ProviderPrompt prompt{.system = sys, .user = turn, .text = localized, .mt = mt};
//   auto reply = co_await provider_call_direct(translator, "gpt-fast", prompt, on_piece);
//   if (!reply) ... reply.error() (a ProviderError) ...;
//   reply->text, reply->usage, reply->provider->config.model ...
//
// A call sends at most one request and never retries; it holds one of the translator's
// direct permits from before the request is built until the answer is read (8 at once per
// translator). It runs inside the caller's coroutine and starts no task of its own; the
// delta callback is called there, one piece at a time. Abandoning the call (cancellation)
// gives the permit back and closes the connection.
//
// Kinds: anthropic (messages stream), openai / openai_compatible / hunyuan_mt (chat
// completions stream), gemini (streamGenerateContent events), qwen_mt (chat completions
// with translation options), deepl and google_translate (one JSON answer), mock (no
// request: a canned answer on timers).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/async_semaphore.hpp"
#include "quillmar/core/translate/endpoints.hpp"
#include "quillmar/core/translate/exchange.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

// The structured input of the machine-translation kinds.
struct MtRequest {
    std::string text;  // white space collapsed, glossary terms as written
    GameId game = GameId::dota2;
    Lang target = Lang::en;
    std::optional<Lang> source;  // none: the caller has no language for it
    std::vector<std::pair<std::string, std::string>> terms;  // (term as written, target name)
    bool operator==(const MtRequest&) const = default;
};

// The input of one call. The caller fills the first four fields; `max_tokens` is taken from
// the provider's configuration by the call itself.
struct ProviderPrompt {
    std::string system;           // system instruction (chat kinds)
    std::string user;             // user turn (chat kinds)
    std::string text;             // the message with glossary terms localized (the mock echoes it)
    std::optional<MtRequest> mt;  // machine-translation kinds
    std::uint32_t max_tokens = 0;
};

// A successful call.
struct ProviderReply {
    std::string text;  // every piece passed to the delta callback, joined
    std::optional<std::uint64_t> first_token_ms;
    std::uint64_t total_ms = 0;
    TokenUsage usage;
    std::optional<std::string> finish_reason;  // as the service spelled it
    std::shared_ptr<const Provider> provider;  // the provider that answered
};

using ProviderResult = std::expected<ProviderReply, ProviderError>;

using MonotonicTime = std::chrono::steady_clock::time_point;

// Whole milliseconds from `start` until now; 0 when the clock reads earlier.
std::uint64_t elapsed_ms_since(MonotonicTime start);

// The prompt's MtRequest, or the provider-message error "missing MT request".
std::expected<const MtRequest*, ProviderError> mt_request_required(const ProviderPrompt& prompt,
                                                                   std::string_view provider);

// Merges `extra` into `target`: objects entry by entry at every depth, a null `extra`
// changes nothing, anything else replaces `target` whole.
void json_merge_extra(nlohmann::json& target, const nlohmann::json& extra);

// The environment variable a missing-key error tells the player to set: `api_key_env`
// when given, else the key slot (`secret`, else the kind's default) upper-cased with
// "_API_KEY" ("qwen" → "QWEN_API_KEY").
std::string api_key_env_name(const std::optional<std::string>& api_key_env,
                             const ProviderConfig& config);

// The base address of a request: `base_url`, else the kind's default from `endpoints`
// (DeepL's free-plan address for a key ending in ":fx"), every trailing "/" removed.
std::string provider_base_url(const ProviderConfig& config, const ProviderEndpoints& endpoints,
                              std::string_view key);

// ---- streamed answers ----

// The variables one streamed answer fills, lent to the kind's event handler.
struct ParserEnv {
    std::string provider;  // the provider id, for errors
    std::string text;
    std::optional<std::uint64_t> first_token_ms;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::optional<std::string> finish_reason;
    MonotonicTime start = std::chrono::steady_clock::now();
    DeltaCallback delta;

    // One new piece: the first-token time when unset, the text, the callback.
    void take(std::string_view piece);
    TokenUsage usage() const { return {input, output, cache_read, cache_write}; }
};

// The event handlers of the four stream formats. Data that is not JSON, or JSON of another
// shape, is skipped; an "error" object ends the stream with the provider-message variant.
StreamParseResult openai_event_parse(ParserEnv& env, const SseEvent& event);
// Chat-completions chunks whose content is the whole text so far (only the new end is a
// piece). With `incremental`, each content is a piece of its own (qwen-mt-flash and
// qwen-mt-lite send pieces, not the text so far).
StreamParseResult qwen_mt_event_parse(ParserEnv& env, const SseEvent& event,
                                      bool incremental = false);
StreamParseResult gemini_event_parse(ParserEnv& env, const SseEvent& event);
StreamParseResult anthropic_event_parse(ParserEnv& env, const SseEvent& event);

// ---- request forms ----

// Qwen MT's glossary: [{"source": term, "target": name}, ...] in order.
nlohmann::json qwen_mt_terms_json(const std::vector<std::pair<std::string, std::string>>& terms);

// Whether a Qwen MT model streams pieces rather than the whole text so far.
bool qwen_mt_streams_pieces(std::string_view model);

// The single user turn of a Hunyuan MT request.
std::string hunyuan_mt_prompt(const MtRequest& request);

// The language codes of each service and the English name Qwen MT's domain text uses.
std::string_view qwen_mt_lang_code(Lang lang);
std::string_view deepl_lang_code(Lang lang);
std::string_view google_lang_code(Lang lang);
std::string_view mt_lang_english_name(Lang lang);

// ---- calls ----

// One request to the translator's provider of that id (exact text) with the player's key,
// under one of the translator's direct permits. Fails with the unknown-provider variant
// (without waiting for a permit) when there is none, and with the no-key variant when the
// provider needs a key and has none.
boost::asio::awaitable<ProviderResult> provider_call_direct(
    std::shared_ptr<const Translator> translator, std::string id, ProviderPrompt prompt,
    DeltaCallback delta);

// What a call needs besides the provider: the HTTP client, the direct permits and the
// default addresses (the translator's own, see provider_call_direct).
struct DirectCallParts {
    std::shared_ptr<HttpClient> http;
    AsyncSemaphore* permits = nullptr;
    ProviderEndpoints endpoints;
};

// One call to a provider already looked up: key check, permit, request, answer.
boost::asio::awaitable<ProviderResult> provider_call(std::shared_ptr<const Provider> provider,
                                                     DirectCallParts parts, ProviderPrompt prompt,
                                                     DeltaCallback delta);

// The chat-completions client (kinds openai, openai_compatible, hunyuan_mt). The key may be
// empty (no Authorization header then). The reply comes without its provider.
boost::asio::awaitable<ProviderResult> openai_chat_stream(const Provider& provider, std::string key,
                                                          HttpClient& http,
                                                          const ProviderEndpoints& endpoints,
                                                          const ProviderPrompt& prompt,
                                                          DeltaCallback delta);

}  // namespace quillmar
