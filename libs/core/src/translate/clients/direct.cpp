// The entry point of a direct call: the provider looked up in the translator.
#include "quillmar/core/translate/clients.hpp"

namespace quillmar {

boost::asio::awaitable<ProviderResult> provider_call_direct(
    std::shared_ptr<const Translator> translator, std::string id, ProviderPrompt prompt,
    DeltaCallback delta) {
    // An unknown id waits for no permit and builds nothing.
    std::shared_ptr<const Provider> provider = translator->provider(id);
    if (!provider) co_return std::unexpected(ProviderError{ProviderError::UnknownProvider{id}});
    // The translator (held by this frame) keeps its permits alive while the call runs, also
    // after a newer translator has replaced it.
    DirectCallParts parts{translator->http(), &translator->direct_permits(),
                          translator->endpoints()};
    co_return co_await provider_call(std::move(provider), std::move(parts), std::move(prompt),
                                     std::move(delta));
}

}  // namespace quillmar
