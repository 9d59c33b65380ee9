// The event handlers of the four streamed answer formats.
#include <nlohmann/json.hpp>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/translate/clients.hpp"

namespace quillmar {

namespace {

using Json = nlohmann::json;

// With exceptions turned off, text that is not JSON comes back as a discarded value instead of
// throwing, so each handler tests is_discarded() and passes over such an event before it reads any
// member.
Json value_of(const SseEvent& event) {
    return Json::parse(event.data, nullptr, /*allow_exceptions=*/false);
}

// A member of an object, or null.
const Json& member(const Json& v, std::string_view key) {
    // The reference returned points either into v or at this static null, so it stays valid as
    // long as v does. A missing key or a non-object reads as null, which lets calls be nested, as
    // in member(member(choice, "delta"), "content"), without a check at each level.
    static const Json null_value;
    if (!v.is_object()) return null_value;
    const auto it = v.find(key);
    return it == v.end() ? null_value : *it;
}

// An empty array gives null as well, so a chunk whose choices are empty passes through chat_chunk
// without content and its usage is still read.
const Json& first_element(const Json& v) {
    static const Json null_value;
    return v.is_array() && !v.empty() ? v.front() : null_value;
}

// A whole number from 0 up.
std::optional<std::uint64_t> count_of(const Json& v) {
    // Parsed numbers from 0 up are normally stored as unsigned; the second test covers signed
    // values that are not negative. Negative numbers, fractions such as 3.0 and strings give
    // nullopt, so a caller can tell a missing count from a real 0.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::uint64_t count_or_zero(const Json& v) {
    return count_of(v).value_or(0);
}

// The text "stream error" stands in when the error is not an object or its message is not a
// string, so the failure is reported in either case.
StreamParseResult stream_error(const ParserEnv& env, const Json& error) {
    const Json& message = member(error, "message");
    return StreamParseResult::failed(ProviderError{ProviderError::ProviderMessage{
        env.provider, message.is_string() ? message.get<std::string>() : "stream error"}});
}

// The end marker is not valid JSON. It has to be recognised before parsing, or value_of would
// discard it and the handler would ask for the next event instead of stopping.
bool is_done(std::string_view data) {
    return text_trim(data) == "[DONE]";
}

// A null or missing reason leaves the stored one alone, so later chunks without a reason do not
// erase it.
void chat_finish_reason(ParserEnv& env, const Json& choice) {
    const Json& reason = member(choice, "finish_reason");
    if (reason.is_string()) env.finish_reason = reason.get<std::string>();
}

// The chat-completions chunk shared by both OpenAI-style handlers. `piece_of` turns the
// content of the first choice into the piece to take (empty: none).
template <class PieceOf, class Usage>
StreamParseResult chat_chunk(ParserEnv& env, const SseEvent& event, PieceOf piece_of, Usage usage) {
    if (is_done(event.data)) return StreamParseResult::stop();
    const Json value = value_of(event);
    if (value.is_discarded()) return StreamParseResult::next();
    // A member "error" that is present but null counts as no error, and the chunk is read as
    // usual.
    if (const Json& error = member(value, "error"); !error.is_null())
        return stream_error(env, error);
    const Json& choice = first_element(member(value, "choices"));
    const Json& content = member(member(choice, "delta"), "content");
    if (content.is_string()) {
        const auto& s = content.get_ref<const std::string&>();
        if (!s.empty()) {
            const std::string piece = piece_of(s);
            if (!piece.empty()) env.take(piece);
        }
    }
    chat_finish_reason(env, choice);
    if (const Json& u = member(value, "usage"); u.is_object()) usage(u);
    return StreamParseResult::next();
}

}  // namespace

// The time of the first token is set once and kept for later pieces. The text grows before the
// callback runs, and qwen_mt_event_parse relies on env.text holding all that was taken so far.
void ParserEnv::take(std::string_view piece) {
    if (!first_token_ms) first_token_ms = elapsed_ms_since(start);
    text += piece;
    if (delta) delta(piece);
}

StreamParseResult openai_event_parse(ParserEnv& env, const SseEvent& event) {
    return chat_chunk(
        env, event, [](const std::string& content) { return content; },
        [&env](const Json& u) {
            // The cached count is looked up under two names and the larger one wins, so an answer
            // giving both is not counted twice. The cached part is then taken out of the input:
            // 1000 prompt tokens with 800 cached give input 200 and cache_read 800. A cached count
            // above the prompt gives input 0, where the unsigned subtraction would wrap around.
            const std::uint64_t prompt = count_or_zero(member(u, "prompt_tokens"));
            const std::uint64_t cached =
                std::max(count_or_zero(member(member(u, "prompt_tokens_details"), "cached_tokens")),
                         count_or_zero(member(u, "prompt_cache_hit_tokens")));
            env.input = prompt >= cached ? prompt - cached : 0;
            env.cache_read = cached;
            env.output = count_or_zero(member(u, "completion_tokens"));
        });
}

StreamParseResult qwen_mt_event_parse(ParserEnv& env, const SseEvent& event, bool incremental) {
    return chat_chunk(
        env, event,
        [&env, incremental](const std::string& content) -> std::string {
            // Without incremental output each chunk repeats the answer so far, and only the new
            // tail may be taken: after "Hel", the chunk "Hello" yields "lo". A chunk equal to the
            // text so far yields an empty piece, which chat_chunk drops. A chunk that does not
            // begin with the text so far is taken whole.
            if (incremental || env.text.empty() || env.text.size() > content.size() ||
                !content.starts_with(env.text))
                return content;
            return content.substr(env.text.size());
        },
        [&env](const Json& u) {
            env.input = count_or_zero(member(u, "prompt_tokens"));
            env.output = count_or_zero(member(u, "completion_tokens"));
        });
}

// This format has no end marker handled here: the result is either next or a failure, so the end
// of the stream itself has to finish the call.
StreamParseResult gemini_event_parse(ParserEnv& env, const SseEvent& event) {
    const Json value = value_of(event);
    if (value.is_discarded()) return StreamParseResult::next();
    if (const Json& error = member(value, "error"); !error.is_null())
        return stream_error(env, error);
    const Json& candidate = first_element(member(value, "candidates"));
    const Json& parts = member(member(candidate, "content"), "parts");
    if (parts.is_array()) {
        for (const Json& part : parts) {
            // Parts flagged as thoughts stay out of the answer text, yet their tokens are counted
            // in env.output below.
            const Json& thought = member(part, "thought");
            if (thought.is_boolean() && thought.get<bool>()) continue;
            const Json& text = member(part, "text");
            if (text.is_string() && !text.get_ref<const std::string&>().empty())
                env.take(text.get_ref<const std::string&>());
        }
    }
    if (const Json& reason = member(candidate, "finishReason"); reason.is_string())
        env.finish_reason = reason.get<std::string>();
    if (const Json& u = member(value, "usageMetadata"); u.is_object()) {
        const std::uint64_t prompt = count_or_zero(member(u, "promptTokenCount"));
        const std::uint64_t cached = count_or_zero(member(u, "cachedContentTokenCount"));
        env.input = prompt >= cached ? prompt - cached : 0;
        env.cache_read = cached;
        env.output = count_or_zero(member(u, "candidatesTokenCount")) +
                     count_or_zero(member(u, "thoughtsTokenCount"));
    }
    return StreamParseResult::next();
}

// Events are told apart by the "type" inside the data, not by the SSE event name. The usage is
// spread over two events: the input and cache counts come with message_start, the output count
// with message_delta. The input count is stored as it comes, since this API reports cached tokens
// separately from it.
StreamParseResult anthropic_event_parse(ParserEnv& env, const SseEvent& event) {
    const Json value = value_of(event);
    if (value.is_discarded()) return StreamParseResult::next();
    const Json& type_value = member(value, "type");
    if (!type_value.is_string()) return StreamParseResult::next();
    const auto& type = type_value.get_ref<const std::string&>();
    if (type == "error") return stream_error(env, member(value, "error"));
    if (type == "message_stop") return StreamParseResult::stop();
    if (type == "message_start") {
        const Json& u = member(member(value, "message"), "usage");
        env.input = count_or_zero(member(u, "input_tokens"));
        env.cache_read = count_or_zero(member(u, "cache_read_input_tokens"));
        env.cache_write = count_or_zero(member(u, "cache_creation_input_tokens"));
    } else if (type == "message_delta") {
        const Json& reason = member(member(value, "delta"), "stop_reason");
        if (reason.is_string()) env.finish_reason = reason.get<std::string>();
        // The count replaces the earlier one and is not added to it. When it is missing, the
        // earlier value stays, which count_or_zero would overwrite with 0.
        if (auto out = count_of(member(member(value, "usage"), "output_tokens"))) env.output = *out;
    } else if (type == "content_block_delta") {
        const Json& delta = member(value, "delta");
        const Json& delta_type = member(delta, "type");
        const Json& text = member(delta, "text");
        if (delta_type.is_string() && delta_type.get_ref<const std::string&>() == "text_delta" &&
            text.is_string())
            env.take(text.get_ref<const std::string&>());
    }
    return StreamParseResult::next();
}

}  // namespace quillmar
