/*
 * Decodes a server-sent event stream that arrives in arbitrary chunks. sse_feed cuts the bytes
 * into lines and keeps an unfinished one in buffer_, line collects the fields, and a blank line
 * makes dispatch emit the event. Call sse_finish once after the last chunk to get what is still
 * pending.
 */
#include "quillmar/core/translate/sse.hpp"

#include "quillmar/core/chat/text.hpp"

namespace quillmar {

void SseDecoder::dispatch(std::vector<SseEvent>& events) {
    // An event name without data lines emits nothing, but the name is still forgotten below.
    if (!data_.empty()) {
        SseEvent event;
        for (std::size_t i = 0; i < data_.size(); ++i) {
            if (i > 0) event.data += '\n';
            event.data += data_[i];
        }
        event.event = std::move(event_);
        events.push_back(std::move(event));
        data_.clear();
        data_bytes_ = 0;
    }
    // Needed even after the move above, because a moved-from optional still holds a value.
    event_.reset();
}

void SseDecoder::line(std::string_view bytes, std::vector<SseEvent>& events) {
    // Cleaning waits for the whole line, so a character split between two chunks is joined first.
    const std::string text = sanitize_utf8(bytes);
    if (text.empty()) {
        dispatch(events);
        return;
    }
    if (text.front() == ':') return;
    const std::size_t colon = text.find(':');
    const std::string_view name = std::string_view(text).substr(0, colon);
    std::string_view value;
    if (colon != std::string::npos) {
        value = std::string_view(text).substr(colon + 1);
        // Only one space is dropped: "data:  x" keeps " x".
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (name == "data") {
        data_.emplace_back(value);
        // The extra byte stands for the joining newline and makes empty data lines count towards
        // the limit too.
        data_bytes_ += value.size() + 1;
    } else if (name == "event") {
        event_ = std::string(value);
    }
}

std::expected<std::vector<SseEvent>, TransportError> sse_feed(SseDecoder& decoder,
                                                              std::string_view bytes) {
    std::vector<SseEvent> events;
    std::size_t start = 0;
    for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string_view::npos; start = lf + 1) {
        std::string_view piece = bytes.substr(start, lf - start);
        std::string_view line = piece;
        if (!decoder.buffer_.empty()) {
            decoder.buffer_ += piece;
            line = decoder.buffer_;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        decoder.line(line, events);
        // Must come after the line call, since the view may point into buffer_.
        decoder.buffer_.clear();
    }
    decoder.buffer_ += bytes.substr(start);
    // Bounds unfinished input, counting both the partial line and the data lines of an event not
    // yet closed.
    if (decoder.buffer_.size() + decoder.data_bytes_ > kSseMaxPending) {
        decoder.buffer_.clear();
        decoder.data_.clear();
        decoder.data_bytes_ = 0;
        return std::unexpected(TransportError{.kind = TransportErrorKind::network,
                                              .message = "answer line too long",
                                              .answer_arrived = true});
    }
    return events;
}

std::vector<SseEvent> sse_finish(SseDecoder& decoder) {
    std::vector<SseEvent> events;
    if (!decoder.buffer_.empty()) {
        const std::string rest = std::move(decoder.buffer_);
        decoder.buffer_.clear();
        decoder.line(rest, events);
    }
    decoder.dispatch(events);
    return events;
}

}  // namespace quillmar
