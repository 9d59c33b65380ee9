// The translator: which provider or model serves each direction of translation.
//
// A translator is shared by reference-counted handle and never rebuilt in place: a
// settings change builds a new one and swaps it in whole, and tasks holding the old one
// finish with it. Only its routes may be replaced in place, under its own routes lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmar/core/enums.hpp"
#include "quillmar/core/record.hpp"

namespace quillmar {

// Provider or model ids per direction; the catalogue's route tables use the same record
// (the `trashtalk` key has no underscore).
struct Routes {
    std::string incoming;
    std::string outgoing;
    std::string trashtalk;
    std::vector<std::string> backups;
    std::optional<std::string> fallback;
    bool operator==(const Routes&) const = default;
};

// The catalogue's default routes: gpt-6-luna-fast for all three directions,
// gemini-flash-lite as fallback, no backups.
Routes routes_default();

// One message to translate.
struct TranslateRequest {
    std::string text;
    std::vector<std::string> context;  // earlier chat lines, oldest first
    std::optional<std::string> speaker;
    std::optional<std::string> provider;  // overrides the route's provider
    bool no_cache = false;
    Direction direction = Direction::incoming;
    GameId game = GameId::dota2;
    std::optional<ChatChannel> channel;  // none: sent to the gateway as null
    Lang target = Lang::en;              // the language to translate into
    Lang user_lang = Lang::en;           // the player's language
    std::uint8_t intensity = 0;          // trash talk only
    bool operator==(const TranslateRequest&) const = default;
};

// How a translation was produced.
struct Route {
    struct Phrase {
        bool operator==(const Phrase&) const = default;
    };
    struct Cache {
        bool operator==(const Cache&) const = default;
    };
    struct Skipped {
        std::string reason;  // "empty", "no words", "already in target language"
        bool operator==(const Skipped&) const = default;
    };
    struct Llm {
        std::string provider;  // the provider id that answered ("cloud" through the gateway)
        std::string model;
        bool fallback = false;
        bool operator==(const Llm&) const = default;
    };
    std::variant<Phrase, Cache, Skipped, Llm> value;
    bool operator==(const Route&) const = default;
};

// "phrase", "cache", "skipped (<reason>)", the provider, or "<provider> (fallback)".
std::string route_label(const Route& route);

// The JSON form, compact, tagged by "kind": {"kind":"llm","provider":…,"model":…,
// "fallback":…}, {"kind":"skipped","reason":…}, {"kind":"cache"}, {"kind":"phrase"}.
std::string route_serialize(const Route& route);
nlohmann::json route_to_value(const Route& route);

// The route text of a gateway answer: "cache", "phrase", "skipped (<reason>)", else a
// gateway model, provider "cloud", with fallback set when the text ends in " (fallback)".
// Byte-exact; never fails.
Route route_parse(std::string_view text);

// Token counts of one answer.
struct TokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    bool operator==(const TokenUsage&) const = default;
};

// The result of one translation.
struct TranslateOutcome {
    std::string text;
    Route route;
    std::optional<Lang> detected;
    std::optional<std::uint64_t> first_token_ms;
    std::uint64_t total_ms = 0;
    std::optional<TokenUsage> usage;
    std::optional<double> cost_usd;
    std::vector<std::string> hints;      // glossary hint lines, at most 8
    std::optional<std::string> suspect;  // why an unusable answer was returned anyway
    bool operator==(const TranslateOutcome&) const = default;
};

// Receives each streamed piece of an answer, in order, inside the translating task, never
// after the translation returned. A piece equal to `kRestartMarker` means: drop the text
// received so far for this message, the pieces that follow are a new answer.
using DeltaCallback = std::function<void(std::string_view piece)>;

inline constexpr std::string_view kRestartMarker{"\x01restart", 8};

struct Glossary;

// The glossaries a translator has built, at most one per game (translator_glossary).
// The lock is held only to look up or to store, never while a glossary is built.
class GlossaryCache {
  public:
    std::shared_ptr<const Glossary> find(GameId game) const {
        std::shared_lock lock(mutex_);
        const auto it = glossaries_.find(game);
        return it == glossaries_.end() ? nullptr : it->second;
    }
    void store(GameId game, std::shared_ptr<const Glossary> glossary) {
        std::unique_lock lock(mutex_);
        glossaries_.insert_or_assign(game, std::move(glossary));
    }

  private:
    mutable std::shared_mutex mutex_;
    std::map<GameId, std::shared_ptr<const Glossary>> glossaries_;
};

class Translator {
  public:
    explicit Translator(Routes routes) : routes_(std::move(routes)) {}
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    Routes routes() const {
        std::lock_guard lock(routes_mutex_);
        return routes_;
    }
    void set_routes(Routes routes) {
        std::lock_guard lock(routes_mutex_);
        routes_ = std::move(routes);
    }

    // Filled on first use per game; see translator_glossary.
    GlossaryCache& glossaries() const { return glossaries_; }

  private:
    mutable std::mutex routes_mutex_;
    Routes routes_;
    mutable GlossaryCache glossaries_;
};

}  // namespace quillmar

namespace quillmar::json {

// A route is written (never read) in its tagged form.
template <>
struct Codec<Route> {
    static void write(Writer& w, const Route& route);
    static nlohmann::json value(const Route& route) { return route_to_value(route); }
};

template <>
struct RecordInfo<TokenUsage> {
    static constexpr std::string_view name = "TokenUsage";
    static constexpr auto fields = std::tuple{
        json::field("input_tokens", &TokenUsage::input_tokens),
        json::field("output_tokens", &TokenUsage::output_tokens),
        json::field("cache_read_tokens", &TokenUsage::cache_read_tokens),
        json::field("cache_write_tokens", &TokenUsage::cache_write_tokens),
    };
};

template <>
struct RecordInfo<TranslateOutcome> {
    static constexpr std::string_view name = "TranslateOutcome";
    static constexpr auto fields = std::tuple{
        json::field("text", &TranslateOutcome::text),
        json::field("route", &TranslateOutcome::route),
        json::field("detected", &TranslateOutcome::detected),
        json::field("first_token_ms", &TranslateOutcome::first_token_ms),
        json::field("total_ms", &TranslateOutcome::total_ms),
        json::field("usage", &TranslateOutcome::usage),
        json::field("cost_usd", &TranslateOutcome::cost_usd),
        json::field("hints", &TranslateOutcome::hints),
        json::field("suspect", &TranslateOutcome::suspect),
    };
};

template <>
struct RecordInfo<Routes> {
    static constexpr std::string_view name = "Routes";
    static constexpr auto fields = std::tuple{
        json::field("incoming", &Routes::incoming),
        json::field("outgoing", &Routes::outgoing),
        json::field("trashtalk", &Routes::trashtalk),
        json::field("fallback", &Routes::fallback),
        json::field("backups", &Routes::backups, {}, Missing::take_default),
    };
};

}  // namespace quillmar::json
