// One chat message through the translator: the short routes (nothing to translate, a
// phrase-book line, a message already in the target language), the cache, then the
// gateway in gateway mode or the provider chain with the player's own keys.
//
//   auto outcome = co_await translate_message(translator, request, [&](std::string_view piece) {
//       if (piece == kRestartMarker) shown.clear(); else shown += piece;
//   });
//   if (!outcome) ... outcome.error() (a ProviderError) ...;
//
// The request is taken by value: the coroutine keeps its own copy across every suspension.
// The delta callback is called inside this coroutine only, never after it returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "quillmar/core/translate/provider_error.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

boost::asio::awaitable<std::expected<TranslateOutcome, ProviderError>> translate_message(
    std::shared_ptr<const Translator> translator, TranslateRequest request, DeltaCallback on_delta);

}  // namespace quillmar
