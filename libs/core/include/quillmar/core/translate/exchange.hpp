// The two steps every direct provider client goes through: send one request and turn each
// failure into a `ProviderError` (reading a failed answer's text with its character set),
// then read a streamed answer event by event into the client's handler.
//
//   auto stream = co_await http_send_checked(*client, std::move(request), "openai");
//   if (!stream) co_return std::unexpected(stream.error());
//   auto done = co_await stream_answer_read(*stream, "openai", [&](const SseEvent& e) {
//       return openai_event_parse(env, e);
//   });
//
// Nothing here retries, waits or logs: one request, one answer, the first failure ends it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/core/translate/http.hpp"
#include "quillmar/core/translate/provider_error.hpp"
#include "quillmar/core/translate/sse.hpp"

namespace quillmar {

// What a stream handler tells the reader after one event.
struct StreamParseResult {
    enum class Kind : std::uint8_t {
        Continue,  // go on with the next event
        Stop,      // the answer is complete: read nothing more
        Failed,    // the call fails with `error`
    };
    Kind kind = Kind::Continue;
    std::optional<ProviderError> error;

    static StreamParseResult next() { return {}; }
    static StreamParseResult stop() { return {.kind = Kind::Stop}; }
    static StreamParseResult failed(ProviderError error) {
        return {.kind = Kind::Failed, .error = std::move(error)};
    }
};

using StreamHandler = std::function<StreamParseResult(const SseEvent&)>;

// A failed answer's body text is cut to this many characters ("…" included).
inline constexpr std::size_t kErrorBodyMaxChars = 4000;

// Sends the request. A status from 200 to 299 gives the open answer, body unread. Anything
// else is an error naming `provider`: the network variant with the client's error when no
// answer came (unbuildable request, connect, TLS, time-out, reset), else the HTTP variant
// with the status and the answer's text (charset decoded, trimmed, cut to 4000 characters;
// empty when the body could not be read). The request's `secrets` never reach the error.
boost::asio::awaitable<std::expected<HttpStream, ProviderError>> http_send_checked(
    HttpClient& client, HttpRequest request, std::string provider);

// Reads a streamed answer through the server-sent-events decoder, handing each complete
// event to `handler` in order (the last one also when the body does not end with a blank
// line). `Stop` gives the answer up unread; `Failed` ends with the handler's error; a read
// failure ends with the network variant. Pieces the handler passed on stay passed.
boost::asio::awaitable<std::expected<void, ProviderError>> stream_answer_read(
    HttpStream& stream, std::string provider, StreamHandler handler);

// The text of a failed answer's body: the charset of its Content-Type (used only when the
// value is visible ASCII and tabs and parses as a media type; "utf-8" when there is none),
// looked up among the web's encoding labels (an unknown one means UTF-8); a byte order mark
// of UTF-8, UTF-16LE or UTF-16BE overrides the label. Malformed input becomes U+FFFD.
std::string http_body_text(std::optional<std::string_view> content_type, std::string_view body);

// The encoding a label names, by the web's encoding table ("latin1" → "windows-1252",
// "utf8" → "UTF-8"); case-insensitive, surrounding ASCII white space ignored. None for a
// label the table does not know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The `charset` parameter of a Content-Type value, when the value is a well-formed media
// type of visible ASCII and tabs (quotes removed).
std::optional<std::string> content_type_charset(std::string_view content_type);

}  // namespace quillmar
