// Incremental decoder of a server-sent-events body (the gateway's translation stream and the
// streaming answers of the providers).
//
//   SseDecoder decoder;                       // one per response body
//   for each body chunk:
//       auto events = sse_feed(decoder, chunk);   // complete events, in order
//       if (!events) fail with ProviderError::network(provider, events.error());
//   at the end of the body:
//       for (SseEvent& e : sse_finish(decoder)) ...
//
// Chunks may cut a line or a UTF-8 character anywhere: a line is decoded only once its line
// feed has arrived, so a split character is decoded whole; invalid UTF-8 becomes U+FFFD.
// Only the fields "data" and "event" are read; comments, "id", "retry" and any other field
// are skipped. Line ends are LF or CR LF (a lone CR is not a line end).
//
// Unlike a plain decoder, this one refuses to hold more than `kSseMaxPending` bytes of an
// unfinished line and unsent data lines: a peer that never ends a line would otherwise grow
// the buffer without bound. `sse_feed` then fails with a network error "answer line too
// long" and the caller ends the exchange.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/translate/provider_error.hpp"

namespace quillmar {

struct SseEvent {
    std::string data;                  // the "data" values joined with LF
    std::optional<std::string> event;  // the last "event" value, when there was one
    bool operator==(const SseEvent&) const = default;
};

inline constexpr std::size_t kSseMaxPending = std::size_t{1} << 20;

class SseDecoder {
  public:
    SseDecoder() = default;

  private:
    friend std::expected<std::vector<SseEvent>, TransportError> sse_feed(SseDecoder&,
                                                                         std::string_view);
    friend std::vector<SseEvent> sse_finish(SseDecoder&);
    void line(std::string_view bytes, std::vector<SseEvent>& events);
    void dispatch(std::vector<SseEvent>& events);

    std::string buffer_;  // bytes after the last line feed
    std::vector<std::string> data_;
    std::size_t data_bytes_ = 0;
    std::optional<std::string> event_;
};

// Appends `bytes` and returns the events completed by the lines they finished (maybe none).
// Fails only when more than `kSseMaxPending` bytes are pending; the decoder is then spent.
std::expected<std::vector<SseEvent>, TransportError> sse_feed(SseDecoder& decoder,
                                                              std::string_view bytes);

// Call once when the body has ended: the rest of the buffer counts as a last line (a
// trailing CR is kept) and the event being built is dispatched without a blank line.
std::vector<SseEvent> sse_finish(SseDecoder& decoder);

}  // namespace quillmar
