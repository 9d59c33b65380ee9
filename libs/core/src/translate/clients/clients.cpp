// The request of each provider kind, the common request rules and the dispatch.
#include "quillmar/core/translate/clients.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/support/json.hpp"

namespace quillmar {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 20000;

// The names one language goes by in each service. The array is indexed by the numeric value of
// Lang, so a new language needs its row at the matching position and a larger array size.
struct LangCodes {
    std::string_view qwen;
    std::string_view deepl;
    std::string_view google;
    std::string_view english;
    std::string_view hunyuan_zh;  // the Hunyuan prompt's Chinese name
    std::string_view hunyuan_en;  // and English name (none for zh)
};

// In Lang order.
constexpr std::array<LangCodes, 17> kLangCodes = {{
    {"zh", "ZH-HANS", "zh-CN", "Simplified Chinese", "中文", ""},
    {"zh_tw", "ZH-HANT", "zh-tw", "Traditional Chinese (Taiwan)", "繁体中文",
     "Traditional Chinese"},
    {"en", "EN-US", "en", "English", "英语", "English"},
    {"ru", "RU", "ru", "Russian", "俄语", "Russian"},
    {"uk", "UK", "uk", "Ukrainian", "乌克兰语", "Ukrainian"},
    {"es", "ES", "es", "Spanish (Latin American)", "西班牙语", "Spanish"},
    {"pt", "PT-BR", "pt", "Brazilian Portuguese", "葡萄牙语", "Portuguese"},
    {"fr", "FR", "fr", "French", "法语", "French"},
    {"de", "DE", "de", "German", "德语", "German"},
    {"pl", "PL", "pl", "Polish", "波兰语", "Polish"},
    {"tr", "TR", "tr", "Turkish", "土耳其语", "Turkish"},
    {"tl", "TL", "tl", "Filipino (Tagalog / Taglish)", "菲律宾语", "Filipino"},
    {"id", "ID", "id", "Indonesian", "印尼语", "Indonesian"},
    {"vi", "VI", "vi", "Vietnamese", "越南语", "Vietnamese"},
    {"th", "TH", "th", "Thai", "泰语", "Thai"},
    {"ko", "KO", "ko", "Korean", "韩语", "Korean"},
    {"ja", "JA", "ja", "Japanese", "日语", "Japanese"},
}};

// The checked access throws std::out_of_range for a language without a row instead of reading past
// the table.
const LangCodes& codes(Lang lang) {
    return kLangCodes.at(static_cast<std::size_t>(lang));
}

ProviderError provider_message(std::string provider, std::string message) {
    return ProviderError{ProviderError::ProviderMessage{std::move(provider), std::move(message)}};
}

// A POST with a JSON body under the common rules: the body's keys sorted at every level,
// the provider's time-out or 20 s over the whole exchange, the key kept out of error texts.
HttpRequest json_post(const ProviderConfig& config, std::string url, const Json& body,
                      const std::string& key) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::dump(body);
    // The configured time-out is unsigned while the chrono count is signed. Without the cap a huge
    // setting would turn into a negative time-out.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    request.timeout =
        std::chrono::milliseconds(std::min(config.timeout_ms.value_or(kDefaultTimeoutMs), limit));
    // Providers that need no key reach this with an empty one, which is nothing to hide.
    if (!key.empty()) request.secrets.push_back(key);
    return request;
}

// The event format of a streamed answer.
enum class EventFormat : std::uint8_t { anthropic, openai, gemini, qwen_mt, qwen_mt_pieces };

// Routes one event to the parser of its format. Both Qwen formats use the same parser and differ
// only in the last argument.
StreamParseResult event_parse(EventFormat format, ParserEnv& env, const SseEvent& event) {
    switch (format) {
        case EventFormat::anthropic:
            return anthropic_event_parse(env, event);
        case EventFormat::openai:
            return openai_event_parse(env, event);
        case EventFormat::gemini:
            return gemini_event_parse(env, event);
        case EventFormat::qwen_mt:
            return qwen_mt_event_parse(env, event, false);
        case EventFormat::qwen_mt_pieces:
            return qwen_mt_event_parse(env, event, true);
    }
    // Every named format returns above, so only a value outside the enum gets here.
    return StreamParseResult::next();
}

// Sends a request whose answer is a stream of events and reads it in its format.
asio::awaitable<ProviderResult> streamed_call(const ProviderConfig& config, HttpClient& http,
                                              HttpRequest request, MonotonicTime start,
                                              DeltaCallback delta, EventFormat format) {
    // A request that fails here ends the call before any event is parsed.
    auto stream = co_await http_send_checked(http, std::move(request), config.id);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // The parsers gather text, usage, timing and finish reason in this object. The handler below
    // holds a reference to it, so it has to stay in this coroutine's frame until reading is over.
    ParserEnv env{.provider = config.id, .start = start, .delta = std::move(delta)};
    // Named: GCC 12 destroys a temporary inside a co_await expression twice.
    StreamHandler handler = [&env, format](const SseEvent& event) {
        return event_parse(format, env, event);
    };
    // On a read error the text gathered so far is dropped and only the error is returned.
    auto read = co_await stream_answer_read(*stream, config.id, std::move(handler));
    if (!read) co_return std::unexpected(std::move(read.error()));
    ProviderReply reply;
    // The clock started before the request was sent, so both times include connecting and waiting
    // for the service, not just the streaming.
    reply.total_ms = elapsed_ms_since(start);
    reply.text = std::move(env.text);
    reply.first_token_ms = env.first_token_ms;
    reply.usage = env.usage();
    reply.finish_reason = std::move(env.finish_reason);
    co_return reply;
}

// An empty answer that the service ended with one of `reasons` is a refusal.
ProviderResult declined_check(const ProviderConfig& config, ProviderResult reply,
                              std::initializer_list<std::string_view> reasons) {
    // Errors, replies with visible text and replies without a finish reason pass through
    // unchanged. With "SAFETY" among the reasons, a blank reply that ended so becomes Declined,
    // while one that already holds "gg" is kept as a normal answer.
    if (!reply || !text_trim(reply->text).empty() || !reply->finish_reason) return reply;
    for (const auto reason : reasons)
        if (*reply->finish_reason == reason)
            return std::unexpected(
                ProviderError{ProviderError::Declined{config.id, *reply->finish_reason}});
    return reply;
}

// Sends a request whose answer is one JSON document and reads it whole.
asio::awaitable<std::expected<Json, ProviderError>> whole_answer_call(const ProviderConfig& config,
                                                                      HttpClient& http,
                                                                      HttpRequest request) {
    auto stream = co_await http_send_checked(http, std::move(request), config.id);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto body = co_await stream->read_body();
    if (!body) co_return std::unexpected(ProviderError::network(config.id, body.error()));
    // Text that is not JSON is reported as a network error with answer_arrived set, which tells it
    // apart from a request that got no answer at all.
    auto value = json::parse(*body);
    if (!value)
        co_return std::unexpected(ProviderError::network(
            config.id, TransportError{.kind = TransportErrorKind::network,
                                      .message = "answer is not JSON: " + value.error().text(),
                                      .answer_arrived = true}));
    co_return std::move(*value);
}

// The reply of a machine-translation service that answers in one document.
ProviderReply whole_reply(std::string text, std::uint64_t input, MonotonicTime start,
                          const DeltaCallback& delta) {
    ProviderReply reply;
    // Nothing is streamed, so the first token counts as arriving when the whole answer is there.
    reply.first_token_ms = elapsed_ms_since(start);
    // The callback gets the full text in one call, and must do so before the string is moved into
    // the reply.
    if (!text.empty() && delta) delta(text);
    reply.text = std::move(text);
    // For these services the count is in characters, although the field speaks of tokens.
    reply.usage.input_tokens = input;
    reply.total_ms = elapsed_ms_since(start);
    return reply;
}

// Walks down nested JSON without throwing. The key "0" means the first array element, so an object
// member of that name cannot be reached. A missing step or wrong type gives a shared null value:
// "translations", "0" on an empty array ends there. Otherwise the result points into the given
// document, which must outlive it.
const Json& at_path(const Json& v, std::initializer_list<std::string_view> keys) {
    static const Json null_value;
    const Json* cur = &v;
    for (const auto key : keys) {
        if (key == "0") {
            if (!cur->is_array() || cur->empty()) return null_value;
            cur = &cur->front();
            continue;
        }
        if (!cur->is_object()) return null_value;
        const auto it = cur->find(key);
        if (it == cur->end()) return null_value;
        cur = &*it;
    }
    return *cur;
}

// ---- kinds ----

asio::awaitable<ProviderResult> anthropic_call(const ProviderConfig& config, std::string key,
                                               HttpClient& http, const ProviderEndpoints& ends,
                                               const ProviderPrompt& prompt, DeltaCallback delta) {
    const std::string base = provider_base_url(config, ends, key);
    // Json::array is spelled out because nlohmann's brace lists choose between object and array by
    // their shape.
    Json body = {
        {"max_tokens", prompt.max_tokens},
        {"messages", Json::array({{{"content", prompt.user}, {"role", "user"}}})},
        {"model", config.model},
        {"stream", true},
    };
    // The service refuses an empty text block, so an empty system text is left out.
    if (!prompt.system.empty())
        body["system"] = Json::array({{{"cache_control", {{"type", "ephemeral"}}},
                                       {"text", prompt.system},
                                       {"type", "text"}}});
    // Merged last, so the provider's extra settings can add to or replace any field above. The
    // reply is still read as an event stream whatever they say about "stream".
    json_merge_extra(body, config.extra);
    // Taken before the request is built, so the reported times cover the whole exchange.
    const MonotonicTime start = std::chrono::steady_clock::now();
    HttpRequest request = json_post(config, base + "/v1/messages", body, key);
    request.headers.push_back({"x-api-key", key});
    request.headers.push_back({"anthropic-version", "2023-06-01"});
    auto reply = co_await streamed_call(config, http, std::move(request), start, std::move(delta),
                                        EventFormat::anthropic);
    // A refusal arrives as a normal, successful stream whose stop reason is "refusal"; an empty
    // one is turned into an error here.
    co_return declined_check(config, std::move(reply), {"refusal"});
}

asio::awaitable<ProviderResult> gemini_call(const ProviderConfig& config, std::string key,
                                            HttpClient& http, const ProviderEndpoints& ends,
                                            const ProviderPrompt& prompt, DeltaCallback delta) {
    const std::string base = provider_base_url(config, ends, key);
    Json body = {
        {"contents",
         Json::array({{{"parts", Json::array({{{"text", prompt.user}}})}, {"role", "user"}}})},
        {"generationConfig", {{"maxOutputTokens", prompt.max_tokens}}},
    };
    // The service refuses an empty text part, so an empty system text is left out.
    if (!prompt.system.empty())
        body["systemInstruction"] = {{"parts", Json::array({{{"text", prompt.system}}})}};
    json_merge_extra(body, config.extra);
    const MonotonicTime start = std::chrono::steady_clock::now();
    // Gemini takes the model from the path and not from the body, and alt=sse asks for server-sent
    // events instead of one JSON array.
    HttpRequest request = json_post(
        config, base + "/v1beta/models/" + config.model + ":streamGenerateContent?alt=sse", body,
        key);
    // Sent as a header so that the key does not become part of the request's URL.
    request.headers.push_back({"x-goog-api-key", key});
    auto reply = co_await streamed_call(config, http, std::move(request), start, std::move(delta),
                                        EventFormat::gemini);
    // These finish reasons mean the service withheld the answer. A reply that still carries text
    // is kept.
    co_return declined_check(config, std::move(reply),
                             {"OTHER", "SAFETY", "BLOCKLIST", "PROHIBITED_CONTENT"});
}

asio::awaitable<ProviderResult> qwen_mt_call(const ProviderConfig& config, std::string key,
                                             HttpClient& http, const ProviderEndpoints& ends,
                                             const ProviderPrompt& prompt, DeltaCallback delta) {
    // This service works from the structured request with its languages and terms, so the prompt's
    // system and user texts are not used. The pointer leads into the prompt, which the caller
    // keeps alive until this coroutine ends.
    auto mt = mt_request_required(prompt, config.id);
    if (!mt) co_return std::unexpected(std::move(mt.error()));
    const MtRequest& req = **mt;
    const std::string base = provider_base_url(config, ends, key);
    // The domain hint is written in English and names the target language in English too. An
    // unknown source language is sent as "auto", leaving detection to the service.
    Json options = {
        {"domains",
         fmt::format("Real-time in-game text chat between players of the video game {}. Casual "
                     "gamer slang and abbreviations. Translate like a native {} gamer types in "
                     "chat: short, casual, same tone and the same strength of profanity. Keep "
                     "player names and numbers.",
                     game_info(req.game).display_name, codes(req.target).english)},
        {"source_lang", req.source ? codes(*req.source).qwen : std::string_view("auto")},
        {"target_lang", codes(req.target).qwen},
    };
    if (!req.terms.empty()) options["terms"] = qwen_mt_terms_json(req.terms);
    Json body = {
        {"messages", Json::array({{{"content", req.text}, {"role", "user"}}})},
        {"model", config.model},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
        {"translation_options", std::move(options)},
    };
    // The merge goes into nested objects: an extra of {"translation_options": {"domains": "x"}}
    // replaces the domain text and leaves the languages and terms as they are.
    json_merge_extra(body, config.extra);
    const MonotonicTime start = std::chrono::steady_clock::now();
    HttpRequest request = json_post(config, base + "/chat/completions", body, key);
    request.headers.push_back({"Authorization", "Bearer " + key});
    // The format follows the configured model name, so a model replaced through the extra settings
    // does not change how the events are read.
    const EventFormat format =
        qwen_mt_streams_pieces(config.model) ? EventFormat::qwen_mt_pieces : EventFormat::qwen_mt;
    co_return co_await streamed_call(config, http, std::move(request), start, std::move(delta),
                                     format);
}

asio::awaitable<ProviderResult> deepl_call(const ProviderConfig& config, std::string key,
                                           HttpClient& http, const ProviderEndpoints& ends,
                                           const ProviderPrompt& prompt, DeltaCallback delta) {
    auto mt = mt_request_required(prompt, config.id);
    if (!mt) co_return std::unexpected(std::move(mt.error()));
    const MtRequest& req = **mt;
    const std::string base = provider_base_url(config, ends, key);
    std::string target(codes(req.target).deepl);
    if (req.target == Lang::fil) {
        // The extra settings may name another code for Filipino than the table's "TL"; a value
        // that is not a string is ignored.
        const Json& code = at_path(config.extra, {"filipino_code"});
        if (code.is_string()) target = code.get<std::string>();
    }
    Json body = {
        {"context", fmt::format("In-game text chat between players of the video game {}. Casual "
                                "gamer slang.",
                                game_info(req.game).display_name)},
        // Without it the answer carries no billed_characters and the cost reads zero.
        {"show_billed_characters", true},
        {"target_lang", target},
        {"text", Json::array({req.text})},
    };
    // The setting for Filipino is meant for this function and not for DeepL, so it is removed from
    // a copy before the rest is merged into the body.
    Json extra = config.extra;
    if (extra.is_object()) extra.erase("filipino_code");
    json_merge_extra(body, extra);
    const MonotonicTime start = std::chrono::steady_clock::now();
    HttpRequest request = json_post(config, base + "/v2/translate", body, key);
    request.headers.push_back({"Authorization", "DeepL-Auth-Key " + key});
    auto answer = co_await whole_answer_call(config, http, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // These references point into the parsed answer, which stays in the coroutine frame until the
    // reply is built.
    const Json& first = at_path(*answer, {"translations", "0"});
    const Json& text = at_path(first, {"text"});
    const Json& billed = at_path(first, {"billed_characters"});
    // Our own character count is the fallback. A billed count replaces it only when it is a whole
    // number of zero or more, so a missing, negative or fractional one changes nothing.
    std::uint64_t input = text_char_count(req.text);
    if (billed.is_number_unsigned())
        input = billed.get<std::uint64_t>();
    else if (billed.is_number_integer() && billed.get<std::int64_t>() >= 0)
        input = static_cast<std::uint64_t>(billed.get<std::int64_t>());
    // An answer without a text string gives an empty reply, not an error.
    co_return whole_reply(text.is_string() ? text.get<std::string>() : std::string(), input, start,
                          delta);
}

asio::awaitable<ProviderResult> google_call(const ProviderConfig& config, std::string key,
                                            HttpClient& http, const ProviderEndpoints& ends,
                                            const ProviderPrompt& prompt, DeltaCallback delta) {
    auto mt = mt_request_required(prompt, config.id);
    if (!mt) co_return std::unexpected(std::move(mt.error()));
    const MtRequest& req = **mt;
    const std::string base = provider_base_url(config, ends, key);
    // With "format" set to "text" the service does not treat the message as HTML, which is its
    // default and would bring entities into the translation. No source language is sent, so the
    // service detects it.
    Json body = {
        {"format", "text"},
        {"q", Json::array({req.text})},
        {"target", codes(req.target).google},
    };
    json_merge_extra(body, config.extra);
    const MonotonicTime start = std::chrono::steady_clock::now();
    HttpRequest request = json_post(config, base + "/language/translate/v2", body, key);
    request.headers.push_back({"x-goog-api-key", key});
    auto answer = co_await whole_answer_call(config, http, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& text = at_path(*answer, {"data", "translations", "0", "translatedText"});
    // No billed count is read from this answer, so the characters of the request are counted here.
    co_return whole_reply(text.is_string() ? text.get<std::string>() : std::string(),
                          text_char_count(req.text), start, delta);
}

asio::awaitable<ProviderResult> mock_call(const ProviderConfig& config,
                                          const ProviderPrompt& prompt, DeltaCallback delta) {
    const MonotonicTime start = std::chrono::steady_clock::now();
    // The timer runs on the coroutine's own executor, so the waits suspend this call without
    // blocking the thread.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(60));
    co_await timer.async_wait(asio::use_awaitable);
    // A string under "reply" in the extra settings is used as the answer; otherwise the prompt's
    // text comes back with a mark in front.
    const Json& canned = at_path(config.extra, {"reply"});
    const std::string text =
        canned.is_string() ? canned.get<std::string>() : "[mock] " + prompt.text;
    ProviderReply reply;
    reply.first_token_ms = elapsed_ms_since(start);
    // Streams the text four characters at a time, stepping by whole UTF-8 characters so that none
    // is split. "[mock] gg" arrives as "[moc", "k] g" and "g", which takes at least 60 + 3 * 12 =
    // 96 ms. An empty text sends no piece at all.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        for (int n = 0; n < 4 && i < text.size(); ++n) utf8_next(text, i);
        const std::string_view piece = std::string_view(text).substr(from, i - from);
        reply.text += piece;
        if (delta) delta(piece);
        timer.expires_after(std::chrono::milliseconds(12));
        co_await timer.async_wait(asio::use_awaitable);
    }
    reply.total_ms = elapsed_ms_since(start);
    reply.finish_reason = "end_turn";
    co_return reply;
}

}  // namespace

// ---- common rules ----

std::uint64_t elapsed_ms_since(MonotonicTime start) {
    const auto now = std::chrono::steady_clock::now();
    // A start later than now gives 0; cast to unsigned, the negative difference would become a
    // huge number.
    if (now < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The returned pointer leads into the prompt, so it is valid only while that prompt lives and its
// request is left in place.
std::expected<const MtRequest*, ProviderError> mt_request_required(const ProviderPrompt& prompt,
                                                                   std::string_view provider) {
    if (!prompt.mt)
        return std::unexpected(provider_message(std::string(provider), "missing MT request"));
    return &*prompt.mt;
}

// Objects are merged key by key at every depth, and any other value, arrays included, replaces the
// old one whole. A null leaves an existing value alone but is stored for a key that was absent.
// {"a": 1, "b": {"c": 2}} merged with {"a": null, "b": {"d": 3}} gives {"a": 1, "b": {"c": 2, "d":
// 3}}.
void json_merge_extra(Json& target, const Json& extra) {
    if (target.is_object() && extra.is_object()) {
        for (const auto& [key, value] : extra.items()) {
            const auto it = target.find(key);
            if (it != target.end())
                json_merge_extra(*it, value);
            else
                target[key] = value;
        }
        return;
    }
    if (extra.is_null()) return;
    target = extra;
}

std::string api_key_env_name(const std::optional<std::string>& api_key_env,
                             const ProviderConfig& config) {
    // A configured name is used exactly as written, with no change of case and no suffix.
    if (api_key_env) return *api_key_env;
    // Only the letters a to z are raised, independent of the locale, and other characters stay: a
    // slot named "deepl" gives "DEEPL_API_KEY".
    std::string name = provider_key_slot(config);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name + "_API_KEY";
}

// A configured address wins over the default, whose lookup also receives the key. Without either
// the result is empty. Trailing slashes are removed because the callers append paths that begin
// with one.
std::string provider_base_url(const ProviderConfig& config, const ProviderEndpoints& endpoints,
                              std::string_view key) {
    std::string base = config.base_url
                           ? *config.base_url
                           : std::string(provider_endpoint_default(endpoints, config.kind, key)
                                             .value_or(std::string_view{}));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

Json qwen_mt_terms_json(const std::vector<std::pair<std::string, std::string>>& terms) {
    Json out = Json::array();
    for (const auto& [source, target] : terms)
        out.push_back({{"source", source}, {"target", target}});
    return out;
}

// Compares only the beginning of the name, so variants with a suffix are covered, while
// "qwen-mt-plus" gives false.
bool qwen_mt_streams_pieces(std::string_view model) {
    return model.starts_with("qwen-mt-flash") || model.starts_with("qwen-mt-lite");
}

std::string_view qwen_mt_lang_code(Lang lang) {
    return codes(lang).qwen;
}
std::string_view deepl_lang_code(Lang lang) {
    return codes(lang).deepl;
}
std::string_view google_lang_code(Lang lang) {
    return codes(lang).google;
}
std::string_view mt_lang_english_name(Lang lang) {
    return codes(lang).english;
}

// The Chinese wording is used when either side is Simplified Chinese. An unknown source does not
// count as such, and neither does Traditional Chinese: English to Traditional Chinese gets the
// English wording.
std::string hunyuan_mt_prompt(const MtRequest& request) {
    const bool chinese = request.target == Lang::zh || request.source == Lang::zh;
    // From Chinese to Russian the name is "俄语", from English to Russian it is "Russian". The empty
    // English name of Simplified Chinese is not reached, because that target takes the first
    // branch.
    const std::string_view name = request.target == Lang::zh ? std::string_view("中文")
                                  : chinese                  ? codes(request.target).hunyuan_zh
                                                             : codes(request.target).hunyuan_en;
    std::string out;
    // The word list comes before the instruction and is left out when there are no terms. Only the
    // English form ends it with a blank line.
    if (!request.terms.empty()) {
        out += chinese ? "参考下面的翻译：\n" : "Reference the following translations:\n";
        // fmt checks literal formats at compile time, and this one is chosen at run time, hence
        // fmt::runtime. Both variants must keep exactly two placeholders.
        for (const auto& [source, target] : request.terms)
            out += fmt::format(fmt::runtime(chinese ? "{} 翻译成 {}\n" : "{} translates to {}\n"),
                               source, target);
        if (!chinese) out += '\n';
    }
    // The English instruction is worded more strictly when a word list precedes it, "must ONLY"
    // instead of "should only".
    if (chinese)
        out += fmt::format("将以下文本翻译为{}，注意只需要输出翻译后的结果，不要额外解释：", name);
    else
        out += fmt::format(
            "Translate the following text into {}. Note that you {} output the translated result "
            "without any additional explanation:",
            name, request.terms.empty() ? "should only" : "must ONLY");
    // The blank line separates the instruction from the player's text.
    out += "\n\n";
    out += request.text;
    return out;
}

asio::awaitable<ProviderResult> openai_chat_stream(const Provider& provider, std::string key,
                                                   HttpClient& http,
                                                   const ProviderEndpoints& endpoints,
                                                   const ProviderPrompt& prompt,
                                                   DeltaCallback delta) {
    const ProviderConfig& config = provider.config;
    const std::string base = provider_base_url(config, endpoints, key);
    Json messages = Json::array();
    // An empty system text is left out here as well, so the user message may be the only one.
    if (!prompt.system.empty())
        messages.push_back({{"content", prompt.system}, {"role", "system"}});
    messages.push_back({{"content", prompt.user}, {"role", "user"}});
    // Only the openai kind sends the limit as max_completion_tokens; the compatible and Hunyuan
    // kinds get the older max_tokens. Without include_usage the stream would carry no token
    // counts.
    Json body = {
        {config.kind == ProviderKind::openai ? "max_completion_tokens" : "max_tokens",
         prompt.max_tokens},
        {"messages", std::move(messages)},
        {"model", config.model},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
    };
    json_merge_extra(body, config.extra);
    const MonotonicTime start = std::chrono::steady_clock::now();
    HttpRequest request = json_post(config, base + "/chat/completions", body, key);
    // A server that needs no key gets no Authorization header, rather than one with an empty
    // token.
    if (!key.empty()) request.headers.push_back({"Authorization", "Bearer " + key});
    auto reply = co_await streamed_call(config, http, std::move(request), start, std::move(delta),
                                        EventFormat::openai);
    // An empty reply stopped by the content filter becomes a refusal.
    co_return declined_check(config, std::move(reply), {"content_filter"});
}

namespace {

// The request of the provider's kind (every kind but the mock).
asio::awaitable<ProviderResult> request_call(const Provider& provider, std::string key,
                                             HttpClient& http, const ProviderEndpoints& ends,
                                             const ProviderPrompt& prompt, DeltaCallback delta) {
    const ProviderConfig& config = provider.config;
    switch (config.kind) {
        case ProviderKind::anthropic:
            co_return co_await anthropic_call(config, key, http, ends, prompt, std::move(delta));
        case ProviderKind::openai:
        case ProviderKind::openai_compatible:
            co_return co_await openai_chat_stream(provider, key, http, ends, prompt,
                                                  std::move(delta));
        // Hunyuan is reached through the OpenAI chat format, with the whole instruction in a
        // single user message.
        case ProviderKind::hunyuan_mt: {
            auto mt = mt_request_required(prompt, config.id);
            if (!mt) co_return std::unexpected(std::move(mt.error()));
            // The system text stays empty because the instruction is already in the user text.
            // This prompt is passed on by reference, so it has to live in this frame until the
            // awaited call is done.
            ProviderPrompt turn{.system = {},
                                .user = hunyuan_mt_prompt(**mt),
                                .text = prompt.text,
                                .mt = std::nullopt,
                                .max_tokens = prompt.max_tokens};
            co_return co_await openai_chat_stream(provider, key, http, ends, turn,
                                                  std::move(delta));
        }
        case ProviderKind::gemini:
            co_return co_await gemini_call(config, key, http, ends, prompt, std::move(delta));
        case ProviderKind::qwen_mt:
            co_return co_await qwen_mt_call(config, key, http, ends, prompt, std::move(delta));
        case ProviderKind::deepl:
            co_return co_await deepl_call(config, key, http, ends, prompt, std::move(delta));
        case ProviderKind::google_translate:
            co_return co_await google_call(config, key, http, ends, prompt, std::move(delta));
        // The mock is answered in provider_call before this point, so reaching this case gives an
        // error.
        case ProviderKind::mock:
            break;
    }
    co_return std::unexpected(provider_message(config.id, "no request for this kind"));
}

}  // namespace

// Runs one call from key check to finished reply. Provider, parts and prompt are taken by value so
// that they live in this coroutine's frame; the inner coroutines hold references into them and are
// all awaited here.
asio::awaitable<ProviderResult> provider_call(std::shared_ptr<const Provider> provider,
                                              DirectCallParts parts, ProviderPrompt prompt,
                                              DeltaCallback delta) {
    const ProviderConfig& config = provider->config;
    std::string key;
    // A missing key is reported before waiting for a permit, together with the environment
    // variable that could supply it. A provider that needs none goes on with an empty key.
    if (provider->key)
        key = *provider->key;
    else if (provider_needs_key(config))
        co_return std::unexpected(
            ProviderError{ProviderError::NoKey{std::string(provider_display_name(config)),
                                               api_key_env_name(config.api_key_env, config)}});
    // Held through the request and the whole answer (or the mock's waits).
    SemaphorePermit permit;
    // Without a semaphore the number of simultaneous calls is not limited here.
    if (parts.permits) permit = co_await parts.permits->acquire();
    // The provider's limit replaces whatever the caller put in the prompt, and the request
    // builders read it from there.
    prompt.max_tokens = config.max_tokens;
    ProviderResult result;
    // The mock comes before the client check and therefore works with no HTTP client.
    if (config.kind == ProviderKind::mock)
        result = co_await mock_call(config, prompt, std::move(delta));
    else if (!parts.http)
        result = std::unexpected(ProviderError::network(
            config.id, TransportError{.kind = TransportErrorKind::network,
                                      .message = "request cannot be built: no HTTP client"}));
    else
        result = co_await request_call(*provider, key, *parts.http, parts.endpoints, prompt,
                                       std::move(delta));
    // Given back before the result is prepared, so a waiting call need not wait for this frame to
    // be destroyed.
    permit.release();
    if (!result) {
        // A service may echo the key back inside its message.
        const std::array<std::string_view, 1> secrets{key};
        co_return std::unexpected(result.error().redacted(secrets));
    }
    // Moved only now because config refers into the provider; from here on the reply shares in
    // keeping it alive.
    result->provider = std::move(provider);
    co_return result;
}

}  // namespace quillmar
