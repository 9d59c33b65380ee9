// The translator: which provider or model serves each direction of translation.
//
// A translator is shared by reference-counted handle and never rebuilt in place: a
// settings change builds a new one and swaps it in whole, and tasks holding the old one
// finish with it. Only its routes may be replaced in place, under its own routes lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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
    ChatChannel channel = ChatChannel::unknown;
    Lang target = Lang::en;      // the language to translate into
    Lang user_lang = Lang::en;   // the player's language
    std::uint8_t intensity = 0;  // trash talk only
    bool operator==(const TranslateRequest&) const = default;
};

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
