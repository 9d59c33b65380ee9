// A streamed answer in one of the wire formats (the first byte picks it: the chat
// completions of OpenAI and its kin, Qwen MT's text-so-far and piece chunks, Gemini,
// Anthropic, the gateway's translation events) read event by event as the clients read it,
// until the handler stops or fails. Whatever the peer sends, the pieces handed on add up to
// the answer's text, which stays well-formed UTF-8, and a failure names the provider.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/translate/clients.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/sse.hpp"

using namespace quillmar;

namespace {

// Turns one input into a full list of events, then replays that list through either a provider
// parser or the gateway handler. The selector byte is taken off first, so the decoder sees only
// the body. Feeding and finishing share one decoder, and the events that finishing yields go after
// those from feeding, which keeps stream order. A replay ends at the first stop, failure or final
// event; running out of events is also accepted, as a cut connection would look.
std::vector<SseEvent> events_of(std::string_view body) {
    SseDecoder decoder;
    auto events = sse_feed(decoder, body);
    fuzz::require(events.has_value(), "a short body refused as too long");
    for (SseEvent& e : sse_finish(decoder)) events->push_back(std::move(e));
    return std::move(*events);
}

// `env` lives across the whole loop because the parsers build up the answer in it, while `r`
// starts afresh for each event.
void read_provider(std::uint8_t format, const std::vector<SseEvent>& events) {
    std::string passed;
    ParserEnv env{.provider = "fuzz"};
    env.delta = [&](std::string_view piece) { passed += piece; };
    for (const SseEvent& event : events) {
        StreamParseResult r;
        switch (format % 5) {
            case 0:
                r = openai_event_parse(env, event);
                break;
            case 1:
                r = qwen_mt_event_parse(env, event);
                break;
            case 2:
                r = qwen_mt_event_parse(env, event, true);
                break;
            case 3:
                r = gemini_event_parse(env, event);
                break;
            default:
                r = anthropic_event_parse(env, event);
                break;
        }
        // Checked after each event and before the returns below, so a mismatch shows at the event
        // that caused it, even when that event ends the stream.
        fuzz::require(passed == env.text, "pieces handed on differ from the answer's text");
        fuzz::require(json::is_utf8(env.text), "answer text not UTF-8");
        // This holds one way only: a first-token time with the text still empty passes.
        fuzz::require(env.text.empty() || env.first_token_ms, "text without a first-token time");
        if (r.kind == StreamParseResult::Kind::Failed) {
            fuzz::require(r.error.has_value(), "a failure without its error");
            // The dereference relies on the check above, which aborts when there is no error.
            const auto* message = std::get_if<ProviderError::ProviderMessage>(&r.error->value);
            fuzz::require(message && message->provider == "fuzz",
                          "a stream failure of another kind or naming another provider");
            fuzz::require(json::is_utf8(provider_error_text(*r.error)), "error text not UTF-8");
            return;
        }
        // Reached for a stop as well as for a stream that continues, so neither may carry an
        // error.
        fuzz::require(!r.error, "an error on a stream that goes on");
        if (r.kind == StreamParseResult::Kind::Stop) return;
    }
}

void read_gateway(const std::vector<SseEvent>& events) {
    const auto start = std::chrono::steady_clock::now();
    // Handed to each call along with `start`, so the time set at one event is still there for the
    // later ones.
    std::optional<std::uint64_t> first_token_ms;
    std::string passed;
    const DeltaCallback on_delta = [&](std::string_view piece) {
        fuzz::require(json::is_utf8(piece), "gateway piece not UTF-8");
        passed += piece;
    };
    for (const SseEvent& event : events) {
        const GatewayEventResult r = gateway_event_handle(event, start, first_token_ms, on_delta);
        if (const auto* done = std::get_if<GatewayDone>(&r)) {
            fuzz::require(json::is_utf8(done->text), "final text not UTF-8");
            fuzz::require(done->first_token_ms <= done->total_ms, "first token after the end");
            return;
        }
        if (const auto* error = std::get_if<ProviderError>(&r)) {
            fuzz::require(error->cloud_kind() != nullptr,
                          "a gateway event failing as another kind");
            fuzz::require(json::is_utf8(provider_error_text(*error)), "error text not UTF-8");
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body = fuzz::as_text(data, size);
    const std::uint8_t format = fuzz::take_byte(body);
    const std::vector<SseEvent> events = events_of(body);
    // The two remainders are independent: byte 5 goes to the gateway, byte 4 to the Anthropic
    // parser, and byte 6 to the provider side, where 6 % 5 = 1 picks Qwen MT. Empty input gives
    // byte 0, the OpenAI parser.
    if (format % 6 == 5)
        read_gateway(events);
    else
        read_provider(format, events);
    return 0;
}
