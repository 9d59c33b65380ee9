// The page arguments of the commands, one record per argument list, and how the dispatcher
// reads them from a call's argument object: by key, in declaration order, the first failure
// rejecting the call with a text naming the key and the command.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/desktop/shell/overlay.hpp"

namespace quillmar::desktop {

// ---- page arguments, one record per argument list ----

// The argument `args` of `translate_text`. Read as an object by key (other keys skipped,
// `text` and `target` required) or as an array of up to five values in this order.
struct TranslateArgs {
    std::string text;
    Lang target = Lang::en;
    std::optional<Direction> direction;   // none: incoming
    std::optional<GameId> game;           // none: the game of the settings
    std::optional<std::string> provider;  // none: the route's provider
    bool operator==(const TranslateArgs&) const = default;
};

struct NoArgs {};
struct ConfigArgs {
    AppConfig config;
};
struct PathArgs {
    std::string path;
};
struct GameArgs {
    GameId game{};
};
struct VisibleArgs {
    bool visible = false;
};
struct EditingArgs {
    bool editing = false;
};
struct OcrTestArgs {
    GameId game{};
    std::optional<RoiFrac> roi;
};
struct ApiKeyArgs {
    std::string name;
    std::string key;
};
struct GlossaryArgs {
    GameId game{};
    std::string query;
};
struct TranslateTextArgs {
    TranslateArgs args;
};
struct SendArgs {
    std::string text;
    std::optional<std::string> translated;
    std::optional<Lang> target;
    ReplyChannel channel{};
};
struct PreviewArgs {
    std::string text;
    std::optional<Lang> target;
};
struct TraySizeArgs {
    double width = 0;
    double height = 0;
};
struct CardsArgs {
    std::vector<PageRect> cards;
};
struct PickArgs {
    std::string id;
};
struct LoginBrowserArgs {
    std::string provider;
    bool link = false;
};
struct EmailArgs {
    std::string email;
};
struct EmailCodeArgs {
    std::string email;
    std::string code;
};
struct ConsentArgs {
    bool consent = false;
};

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::TranslateArgs> {
    static constexpr std::string_view name = "TranslateArgs";
    static constexpr auto fields = std::tuple{
        field("text", &desktop::TranslateArgs::text),
        field("target", &desktop::TranslateArgs::target),
        field("direction", &desktop::TranslateArgs::direction),
        field("game", &desktop::TranslateArgs::game),
        field("provider", &desktop::TranslateArgs::provider),
    };
};

#define QUILLMAR_ARGS(T, ...)                                   \
    template <>                                                 \
    struct RecordInfo<desktop::T> {                             \
        using R = desktop::T;                                   \
        static constexpr std::string_view name = #T;            \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }

QUILLMAR_ARGS(ConfigArgs, field("config", &R::config));
QUILLMAR_ARGS(PathArgs, field("path", &R::path));
QUILLMAR_ARGS(GameArgs, field("game", &R::game));
QUILLMAR_ARGS(VisibleArgs, field("visible", &R::visible));
QUILLMAR_ARGS(EditingArgs, field("editing", &R::editing));
QUILLMAR_ARGS(OcrTestArgs, field("game", &R::game), field("roi", &R::roi));
QUILLMAR_ARGS(ApiKeyArgs, field("name", &R::name), field("key", &R::key));
QUILLMAR_ARGS(GlossaryArgs, field("game", &R::game), field("query", &R::query));
QUILLMAR_ARGS(TranslateTextArgs, field("args", &R::args));
QUILLMAR_ARGS(SendArgs, field("text", &R::text), field("translated", &R::translated),
              field("target", &R::target), field("channel", &R::channel));
QUILLMAR_ARGS(PreviewArgs, field("text", &R::text), field("target", &R::target));
QUILLMAR_ARGS(TraySizeArgs, field("width", &R::width), field("height", &R::height));
// A card without a radius is square.
QUILLMAR_ARGS(PageRect, field("x", &R::x), field("y", &R::y), field("width", &R::width),
              field("height", &R::height), field("radius", &R::radius, {}, Missing::take_default));
QUILLMAR_ARGS(CardsArgs, field("cards", &R::cards));
QUILLMAR_ARGS(PickArgs, field("id", &R::id));
QUILLMAR_ARGS(LoginBrowserArgs, field("provider", &R::provider), field("link", &R::link));
QUILLMAR_ARGS(EmailArgs, field("email", &R::email));
QUILLMAR_ARGS(EmailCodeArgs, field("email", &R::email), field("code", &R::code));
QUILLMAR_ARGS(ConsentArgs, field("consent", &R::consent));

#undef QUILLMAR_ARGS

}  // namespace quillmar::json

namespace quillmar::desktop {

// ---- reading arguments ----

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

inline std::string invalid_args(std::string_view key, std::string_view command,
                                std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// One page argument: a missing key is absent for an optional argument and an error
// otherwise; a present one must read as the argument's type (null is absent only for an
// optional one).
template <class A, class T>
bool read_arg(std::string_view command, const nlohmann::json& args, A& out,
              const json::Field<A, T>& field, std::string& error) {
    const auto it = args.is_object() ? args.find(field.key) : args.end();
    if (!args.is_object() || it == args.end()) {
        if constexpr (is_optional<T>) return true;
        error = invalid_args(field.key, command,
                             fmt::format("command {} missing required key {}", command, field.key));
        return false;
    }
    if (auto read = json::Codec<T>::read(*it, out.*field.member, field.expect); !read) {
        error = invalid_args(field.key, command, read.error().text());
        return false;
    }
    return true;
}

// The page arguments in declaration order; the first failure is the error.
template <class A>
std::expected<A, std::string> read_args(std::string_view command, const nlohmann::json& args) {
    A out{};
    if constexpr (json::Record<A>) {
        std::string error;
        std::apply([&](const auto&... f) { (read_arg(command, args, out, f, error) && ...); },
                   json::RecordInfo<A>::fields);
        if (!error.empty()) return std::unexpected(std::move(error));
    }
    return out;
}

}  // namespace quillmar::desktop
