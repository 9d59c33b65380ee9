// The message translation flow.
#include "quillmar/core/translate/message.hpp"

#include "quillmar/core/translate/clients.hpp"

namespace quillmar {

namespace {

std::string route_primary(const Routes& routes, Direction direction) {
    switch (direction) {
        case Direction::outgoing:
            return routes.outgoing;
        case Direction::trash_talk:
            return routes.trashtalk;
        default:
            return routes.incoming;
    }
}

}  // namespace

boost::asio::awaitable<std::expected<TranslateOutcome, ProviderError>> translate_message(
    std::shared_ptr<const Translator> translator, TranslateRequest request,
    DeltaCallback on_delta) {
    if (request.text.find_first_not_of(" \t\r\n") == std::string::npos) {
        co_return TranslateOutcome{.route = Route{Route::Skipped{"empty"}}};
    }
    const std::string primary = request.provider
                                    ? *request.provider
                                    : route_primary(translator->routes(), request.direction);
    ProviderPrompt prompt{.user = request.text, .text = request.text};
    auto reply =
        co_await provider_call_direct(translator, primary, std::move(prompt), std::move(on_delta));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    TranslateOutcome outcome{.text = std::move(reply->text),
                             .route = Route{Route::Llm{.provider = primary}},
                             .first_token_ms = reply->first_token_ms,
                             .total_ms = reply->total_ms,
                             .usage = reply->usage};
    co_return outcome;
}

}  // namespace quillmar
