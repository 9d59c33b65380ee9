// Fake translation services on 127.0.0.1 for the provider client tests, built on
// FakeHttpServer. Each speaks its service's wire format: the request path and the key
// header are checked (a wrong key gets the service's own refusal, which — like the real
// services — quotes the key back), and the scripted answers are framed as the service
// frames them.
//
//   FakeProviderServer server(WireFormat::openai, "sk-test");
//   server.answer(openai_stream({"Hel", "lo"}, "stop", {.prompt = 12, .completion = 2}));
//   config.base_url = server.url() + "/v1";
//   ... call ...
//   EXPECT_EQ(server.http().requests().at(0).header("authorization"), "Bearer sk-test");
//
// Answers queued with `answer` are given, in order, to requests that pass the checks; with
// the queue empty such a request gets 500. Answers queued on `http()` directly skip the
// checks (for failures of the transport itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.hpp"

namespace quillmar::test {

enum class WireFormat {
    openai,     // POST …/chat/completions, Authorization: Bearer (also Qwen MT, Hunyuan)
    anthropic,  // POST /v1/messages, x-api-key, anthropic-version
    gemini,     // POST /v1beta/models/{model}:streamGenerateContent?alt=sse, x-goog-api-key
    deepl,      // POST …/v2/translate, Authorization: DeepL-Auth-Key
    google,     // POST /language/translate/v2, x-goog-api-key
};

class FakeProviderServer {
  public:
    // `key`: the only key accepted; empty accepts a request without any key.
    FakeProviderServer(WireFormat format, std::string key);
    ~FakeProviderServer();

    std::string url() const { return http_.url(); }
    FakeHttpServer& http() { return http_; }
    void answer(FakeResponse response);

  private:
    struct Script;
    WireFormat format_;
    std::string key_;
    std::shared_ptr<Script> script_;
    FakeHttpServer http_;
};

// ---- chat completions (OpenAI and the services that copy it) ----

struct ChatUsage {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    std::optional<std::uint64_t> cached;  // prompt_tokens_details.cached_tokens
};

// One "data: {chunk}\n\n" event: a delta with `content` (none: a role-only delta) and the
// finish reason (none: null).
std::string openai_chunk(std::optional<std::string> content,
                         std::optional<std::string> finish_reason = std::nullopt);
// The usage chunk sent last when include_usage is asked for: "choices" is empty.
std::string openai_usage_chunk(const ChatUsage& usage);
inline constexpr const char* kOpenAiDone = "data: [DONE]\n\n";

// A whole answer: the role chunk, one chunk per piece, the finish chunk, the usage chunk,
// [DONE]; each event its own write, `gap` apart.
FakeResponse openai_stream(const std::vector<std::string>& pieces,
                           std::optional<std::string> finish_reason = "stop", ChatUsage usage = {},
                           std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// ---- Anthropic messages ----

struct AnthropicUsage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
};

// message_start, content_block_start, ping, one text_delta per piece, content_block_stop,
// message_delta (stop reason, output tokens), message_stop. With `error_type`, an error
// event follows the pieces instead of the end (as the service does after 200).
FakeResponse anthropic_stream(const std::vector<std::string>& pieces,
                              std::string stop_reason = "end_turn", AnthropicUsage usage = {},
                              std::optional<std::string> error_type = std::nullopt);

// ---- Gemini ----

// One frame per piece (CRLF framed, as the service does), the last with `finish_reason` and
// the usage metadata.
FakeResponse gemini_stream(const std::vector<std::string>& pieces,
                           std::string finish_reason = "STOP", std::uint64_t prompt_tokens = 0,
                           std::uint64_t output_tokens = 0);

// ---- machine translation ----

FakeResponse deepl_answer(const std::string& text, std::optional<std::uint64_t> billed);
FakeResponse deepl_quota_exceeded();  // 456
FakeResponse google_answer(const std::string& text);

}  // namespace quillmar::test
