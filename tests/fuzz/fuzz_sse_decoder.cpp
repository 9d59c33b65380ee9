// An answer body read by the server-sent-events decoder whole and in pieces cut at places
// the first byte picks: the events must not depend on where the network cut the body,
// and their texts are well-formed UTF-8 whatever bytes came.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/translate/sse.hpp"

using namespace quillmar;

namespace {

std::vector<SseEvent> decode(std::string_view body, std::size_t piece, std::size_t step) {
    SseDecoder decoder;
    std::vector<SseEvent> events;
    while (!body.empty()) {
        const std::size_t n = std::min(body.size(), piece);
        auto got = sse_feed(decoder, body.substr(0, n));
        fuzz::require(got.has_value(), "a short body refused as too long");
        events.insert(events.end(), got->begin(), got->end());
        body.remove_prefix(n);
        piece = piece % 13 + step;  // pieces of changing lengths, 1 byte included
    }
    for (SseEvent& e : sse_finish(decoder)) events.push_back(std::move(e));
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body = fuzz::as_text(data, size);
    const std::uint8_t cut = fuzz::take_byte(body);

    const std::vector<SseEvent> whole = decode(body, body.size() + 1, 1);
    for (const SseEvent& e : whole) {
        fuzz::require(json::is_utf8(e.data), "event data not UTF-8");
        fuzz::require(!e.event || json::is_utf8(*e.event), "event name not UTF-8");
    }
    fuzz::require(decode(body, cut % 17 + 1, cut / 17 % 5 + 1) == whole,
                  "events depend on where the body was cut");
    fuzz::require(decode(body, 1, 1) == whole, "events differ when read byte by byte");
    return 0;
}
