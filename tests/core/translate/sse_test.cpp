/*
 * Checks the decoder of server-sent events, which takes bytes in pieces of any size through
 * sse_feed and returns the events completed so far. sse_finish then gives back a last event that
 * had no blank line after it. The decode helpers run both steps and collect the events, so a test
 * can compare a whole body with the same body cut up. The last test covers the limit on bytes held
 * for an unfinished event.
 */
#include "quillmar/core/translate/sse.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

using Events = std::vector<SseEvent>;

// Builds an expected event. An event without a name has no value there, which is not the same as
// an empty name.
SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) {
    return {std::move(data), std::move(name)};
}

// Feeds the body in the given pieces, then finishes.
Events decode(const std::vector<std::string>& pieces) {
    SseDecoder decoder;
    Events out;
    for (const auto& p : pieces) {
        auto events = sse_feed(decoder, p);
        EXPECT_TRUE(events.has_value());
        // A refused feed has no events to read, so the failure is recorded above and the loop goes
        // on.
        if (events) out.insert(out.end(), events->begin(), events->end());
    }
    auto rest = sse_finish(decoder);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

Events decode(const std::string& body) {
    return decode(std::vector<std::string>{body});
}

struct Case {
    const char* name;
    std::string body;
    Events expected;
};

TEST(Sse, Cases) {
    // The rules behind the cases: one space after the colon is dropped, and data lines are joined
    // with LF, so two empty ones and "x" give "\n\nx". A blank line ends the event and clears its
    // name, even when there was no data. A CR is dropped only right before an LF, which is why
    // finish keeps it. A byte that is not UTF-8 becomes U+FFFD. That case is written as split
    // literals because a "b" right after \xff would be read as part of the escape.
    const std::vector<Case> cases = {
        {"lf", "data: a\n\n", {ev("a")}},
        {"crlf", "data: a\r\n\r\n", {ev("a")}},
        {"no space after colon", "data:a\n\n", {ev("a")}},
        {"two spaces keep one", "data:  a\n\n", {ev(" a")}},
        {"named event", "event: done\ndata: {}\n\n", {ev("{}", "done")}},
        {"two data lines", "data: a\ndata: b\n\n", {ev("a\nb")}},
        {"name without data does not carry over", "event: x\n\ndata: y\n\n", {ev("y")}},
        {"comment", ": keep-alive\n\n", {}},
        {"id and retry ignored", "id: 7\nretry: 10\ndata: z\n\n", {ev("z")}},
        {"field names are case-sensitive", "Data: a\nEVENT: b\ndata: c\n\n", {ev("c")}},
        {"empty data value adds an empty line", "data\ndata:\ndata: x\n\n", {ev("\n\nx")}},
        {"bare word data", "data\n\n", {ev("")}},
        {"last event name wins", "event: a\nevent: b\ndata: 1\n\n", {ev("1", "b")}},
        {"lone cr is not a line end", "data: a\rb\n\n", {ev("a\rb")}},
        {"only one cr dropped", "data: a\r\r\n\n", {ev("a\r")}},
        {"end without lf flushed by finish", "data: tail", {ev("tail")}},
        {"end with cr kept by finish", "data: tail\r", {ev("tail\r")}},
        {"no blank line at end", "event: done\ndata: {}\n", {ev("{}", "done")}},
        {"invalid byte",
         "data: a\xff"
         "b\n\n",
         {ev("a\xEF\xBF\xBD"
             "b")}},
        {"several events",
         "data: 1\n\ndata: 2\n\nevent: e\ndata: 3\n\n",
         {ev("1"), ev("2"), ev("3", "e")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.body), c.expected) << c.name;
    }
}

TEST(Sse, FeedReturnsOnlyCompletedEvents) {
    SseDecoder d;
    // The last piece ends only the data line. The event is complete when the blank line follows.
    for (std::string piece : {"da", "ta: hel", "lo", "\n"})
        EXPECT_TRUE(sse_feed(d, piece)->empty());
    EXPECT_EQ(*sse_feed(d, "\n"), Events{ev("hello")});
    // The event was already returned, so nothing is left for finish and it does not come twice.
    EXPECT_TRUE(sse_finish(d).empty());

    SseDecoder tail;
    EXPECT_TRUE(sse_feed(tail, "data: x")->empty());
    EXPECT_EQ(sse_finish(tail), Events{ev("x")});
}

// A realistic body with CR LF ends, multi-byte characters, comments and an unterminated
// last event gives the same events however it is cut.
TEST(Sse, SameEventsWholeBytewiseAndSplitAnywhere) {
    const std::string body =
        ": hello\r\n"
        "event: delta\r\ndata: {\"text\":\"Привет, \"}\r\n\r\n"
        "event: restart\r\ndata: {}\r\n\r\n"
        "event: delta\ndata: {\"text\":\"你好 👋\"}\n\n"
        "id: 3\ndata: line one\ndata: line two\n\n"
        "event: done\r\ndata: {\"text\":\"ok\",\"route\":\"cache\"}";
    const Events whole = decode(body);
    // The result of the uncut body is the measure for all cuts below. The test stops here if the
    // count is wrong, since entries up to index 4 are read next.
    ASSERT_EQ(whole.size(), 5u);
    EXPECT_EQ(whole[0], ev("{\"text\":\"Привет, \"}", "delta"));
    EXPECT_EQ(whole[3], ev("line one\nline two"));
    EXPECT_EQ(whole[4].event, "done");

    std::vector<std::string> bytes;
    // Single bytes split each multi-byte character and each CR LF pair, so the decoder has to hold
    // both over from one feed to the next.
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(decode(bytes), whole);

    // Both ends are included, so an empty first piece and an empty last piece are tried too.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        ASSERT_EQ(decode({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
    }
    // Two cuts give three pieces, with an empty middle one when a equals b. The steps of 7 and 5
    // keep the number of runs small.
    for (std::size_t a = 0; a <= body.size(); a += 7) {
        for (std::size_t b = a; b <= body.size(); b += 5) {
            ASSERT_EQ(decode({body.substr(0, a), body.substr(a, b - a), body.substr(b)}), whole)
                << a << "," << b;
        }
    }
}

TEST(Sse, PendingBytesAreCapped) {
    SseDecoder d;
    EXPECT_TRUE(sse_feed(d, "data: ").has_value());
    // "data: " is 6 bytes, so this fills the buffer to exactly kSseMaxPending, which is still
    // accepted. One more byte is refused.
    ASSERT_TRUE(sse_feed(d, std::string(kSseMaxPending - 6, 'x')).has_value());  // at the cap
    auto over = sse_feed(d, "x");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "answer line too long");
    EXPECT_EQ(over.error().kind, TransportErrorKind::network);

    // Many finished data lines of one event count as well.
    SseDecoder lines;
    const std::string line = "data: " + std::string(1000, 'y') + "\n";
    std::expected<Events, TransportError> last;
    // No blank line ever ends this event, so its data keeps growing. The loop stops at the first
    // refusal, which has to come within 1100 lines, or about 1.1 million bytes.
    for (int i = 0; i < 1100 && (last = sse_feed(lines, line)).has_value(); ++i) {
    }
    EXPECT_FALSE(last.has_value());

    // A long stream of small events never trips the cap.
    SseDecoder many;
    // Here a blank line ends each event and frees its bytes. About 3 million bytes pass in total,
    // far more than the loop above needed to be refused.
    const std::string small = "data: " + std::string(1000, 'z') + "\n\n";
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(sse_feed(many, small)->size(), 1u);
}

}  // namespace
}  // namespace quillmar
