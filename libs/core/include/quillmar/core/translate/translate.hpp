// The translator and the records of one translation: the routes (which provider or model
// serves each direction), the request, the route an answer took and the outcome.
//
// A translator is shared by reference-counted handle and never rebuilt in place: a
// settings change builds a new one and swaps it in whole, and tasks holding the old one
// finish with it. Only its routes may be replaced in place, under its own routes lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/async_semaphore.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/core/translate/cache.hpp"
#include "quillmar/core/translate/endpoints.hpp"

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

struct Provider;
struct ProviderConfig;
struct ProviderError;
struct PhraseBook;
class HttpClient;
struct GatewayClient;

// Finds the player's key (or a base-URL override) by name: the application asks the
// credential store first and then the environment variable of that name. None when
// nothing is found; values come back as stored, untrimmed.
using KeyLookup = std::function<std::optional<std::string>(std::string_view name)>;

using MonotonicInstant = std::chrono::steady_clock::time_point;

// How a translator reads the monotonic clock (its cool-downs); tests pass a fake one.
using MonotonicClock = std::function<MonotonicInstant()>;

// The failures of one provider since its last success and, after the third one in a row
// or one that retrying will not cure, until when it is cooling down.
struct ProviderFailure {
    std::uint32_t failures = 0;
    std::optional<MonotonicInstant> cooling_until;
    bool operator==(const ProviderFailure&) const = default;
};

// A non-lasting failure cools a provider after this many in a row, for this long; a lasting
// one (provider_error_is_lasting) at once, for longer.
inline constexpr std::uint32_t kCoolingAfterFailures = 3;
inline constexpr std::chrono::seconds kCoolingShort{60};
inline constexpr std::chrono::seconds kCoolingLasting{600};

// Direct provider requests of all tasks together that may run at once.
inline constexpr std::size_t kDirectPermits = 8;

struct TranslatorOptions {
    MonotonicClock clock;  // empty: std::chrono::steady_clock::now
};

// The one translation service of the running application: the catalogue with the
// player's keys resolved, the routes, the shared HTTP client, the phrase book, the per-game
// glossaries, the providers' failure records, the limit on direct requests and, in gateway
// mode, the gateway's client. Everything but the routes, the glossaries and the failure
// records is fixed once the translator is shared. Build it with `translator_new`.
class Translator {
  public:
    // For each entry: the key from `keys` under the entry's key slot, else under its
    // `api_key_env`, else that environment variable (`env_var_nonempty`); none for mock.
    // The base URL from `keys` under "<key slot>_base_url" when found (mock included).
    // A repeated id replaces the earlier entry in the map and is listed again in
    // `catalogue_order`. Route ids are kept as given, not looked up.
    Translator(std::vector<ProviderConfig> providers, Routes routes, const KeyLookup& keys,
               TranslatorOptions options = {});
    ~Translator();
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    // A copy of the routes (routes_snapshot), taken under the routes' read lock.
    Routes routes() const {
        std::shared_lock lock(routes_mutex_);
        return routes_;
    }
    // The settings command replaces the routes in place when nothing else changed.
    void set_routes(Routes routes) {
        std::unique_lock lock(routes_mutex_);
        routes_ = std::move(routes);
    }

    // The provider of that id (exact text), or null.
    std::shared_ptr<const Provider> provider(std::string_view id) const;
    // The catalogue's ids in its order, a repeated id listed again.
    const std::vector<std::string>& catalogue_order() const { return order_; }

    // The client of every direct provider request.
    const std::shared_ptr<HttpClient>& http() const { return http_; }
    const PhraseBook& phrases() const { return *phrases_; }
    // Filled on first use per game; see translator_glossary.
    GlossaryCache& glossaries() const { return glossaries_; }
    // Recent translations (4096), shared by every task using this translator.
    TranslationCache& cache() const { return cache_; }
    // Each direct provider request holds one while it runs.
    AsyncSemaphore& direct_permits() const { return direct_permits_; }
    // The default base addresses of the kinds, as they were when the translator was built.
    const ProviderEndpoints& endpoints() const { return endpoints_; }

    // The gateway's client; set only in gateway mode.
    const std::shared_ptr<GatewayClient>& gateway() const { return gateway_; }
    // Puts the translator in gateway mode (or out of it, with null). Only while it is being
    // built, before it is shared.
    void set_gateway(std::shared_ptr<GatewayClient> gateway) { gateway_ = std::move(gateway); }

    MonotonicInstant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

    // The failure record of a provider, none when it has none (healthy).
    std::optional<ProviderFailure> failure(std::string_view id) const;

  private:
    friend std::vector<std::string> provider_chain(const Translator&, std::string_view,
                                                   const Routes&);
    friend void provider_note_failure(const Translator&, std::string_view, const ProviderError&);
    friend void provider_note_success(const Translator&, std::string_view);

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class T>
    using StringMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

    StringMap<std::shared_ptr<const Provider>> providers_;
    std::vector<std::string> order_;
    std::shared_ptr<HttpClient> http_;
    mutable std::shared_mutex routes_mutex_;
    Routes routes_;
    std::unique_ptr<const PhraseBook> phrases_;
    mutable GlossaryCache glossaries_;
    mutable TranslationCache cache_{TranslationCache::kTranslatorCapacity};
    mutable std::mutex failures_mutex_;
    mutable StringMap<ProviderFailure> failures_;
    mutable AsyncSemaphore direct_permits_{kDirectPermits};
    std::shared_ptr<GatewayClient> gateway_;
    MonotonicClock clock_;
    ProviderEndpoints endpoints_;
};

// A shared translator of the catalogue entries, the routes and the key lookup, without a
// gateway client. Never fails: a provider without a key reports it when it is called.
std::shared_ptr<Translator> translator_new(std::vector<ProviderConfig> providers, Routes routes,
                                           const KeyLookup& keys, TranslatorOptions options = {});

// The providers a request tries, in order: the primary always first (whether the
// catalogue has it or not), then the routes' fallback and backups that are in the
// catalogue, not listed yet and have a key when they need one. Then the ready ones in
// that order, followed by those cooling down now, in that order.
std::vector<std::string> provider_chain(const Translator& translator, std::string_view primary,
                                        const Routes& routes);

// After a failed attempt: a declined answer changes nothing; otherwise one more failure,
// and a cool-down from now that replaces any earlier one: 600 s for a lasting error, 60 s
// from the third failure in a row on.
void provider_note_failure(const Translator& translator, std::string_view id,
                           const ProviderError& error);
// After a successful attempt: the provider is healthy again (count and cool-down gone).
void provider_note_success(const Translator& translator, std::string_view id);

// A copy of the translator's routes.
inline Routes routes_snapshot(const Translator& translator) {
    return translator.routes();
}

// The providers in catalogue order (the settings page's provider list, `provider_info`).
std::vector<std::shared_ptr<const Provider>> translator_provider_infos(
    const Translator& translator);

// Contacts the services the translator's routes would use, ahead of the first
// translation, and ends when every request has ended. Never fails: a failure is only
// logged. Runs as a task of its own holding the translator until it ends.
boost::asio::awaitable<void> translator_warm_up(std::shared_ptr<Translator> translator);

// The environment variable's value when it is set, valid UTF-8 and not blank (white space
// only); the value is returned untrimmed.
std::optional<std::string> env_var_nonempty(const char* name);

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
