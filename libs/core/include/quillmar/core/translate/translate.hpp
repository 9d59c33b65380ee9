// The translator: which provider or model serves each direction of translation.
//
// A translator is shared by reference-counted handle and never rebuilt in place: a
// settings change builds a new one and swaps it in whole, and tasks holding the old one
// finish with it. Only its routes may be replaced in place, under its own routes lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

  private:
    mutable std::mutex routes_mutex_;
    Routes routes_;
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
