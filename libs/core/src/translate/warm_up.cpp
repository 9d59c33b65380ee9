// The translator warm-up: one cheap request to each service the routes would use, so that
// the first chat line finds its connection (name look-up, TLS hand-shake) already made.
#include <chrono>
#include <string>
#include <vector>

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/translate/clients.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/http.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

namespace {

constexpr std::chrono::seconds kWarmUpTimeout{3};

// The routes' three providers, a provider named twice in a row contacted once.
std::vector<std::string> warm_up_ids(const Routes& routes) {
    std::vector<std::string> ids;
    for (const std::string* id : {&routes.incoming, &routes.outgoing, &routes.trashtalk}) {
        if (ids.empty() || ids.back() != *id) ids.push_back(*id);
    }
    return ids;
}

// The address a call of this provider would reach, or none when no call would reach
// anything: the mock sends no request, and a provider that needs a key it lacks fails
// before sending. A player who routes a provider through a proxy or a local server
// (`base_url`, or the "<slot>_base_url" entry the translator resolved into it) must not
// see a connection to the public host, so the address is exactly the call's own.
std::optional<std::string> warm_up_address(const Translator& translator, const Provider& provider) {
    if (provider.config.kind == ProviderKind::mock) return std::nullopt;
    if (provider_needs_key(provider.config) && !provider.key) return std::nullopt;
    return provider_base_url(provider.config, translator.endpoints(), provider.key.value_or(""));
}

}  // namespace

boost::asio::awaitable<void> translator_warm_up(std::shared_ptr<Translator> translator) {
    static const auto log = logger("quillmar_core::translate");
    if (const std::shared_ptr<GatewayClient>& gateway = translator->gateway()) {
        auto pinged = co_await gateway_ping(*gateway);
        if (!pinged) {
            log->debug("pinging the translation server failed: {}",
                       provider_error_code(pinged.error()));
        }
        co_return;
    }
    const std::vector<std::string> ids = warm_up_ids(routes_snapshot(*translator));
    for (const std::string& id : ids) {
        const std::shared_ptr<const Provider> provider = translator->provider(id);
        if (!provider) continue;
        const std::optional<std::string> address = warm_up_address(*translator, *provider);
        if (!address) continue;
        HttpRequest request;
        request.method = "HEAD";
        request.url = *address;
        request.timeout = kWarmUpTimeout;
        // Whatever comes back (an answer, a refusal, a time-out) only served to connect.
        (void)co_await translator->http()->fetch(std::move(request));
    }
}

}  // namespace quillmar
