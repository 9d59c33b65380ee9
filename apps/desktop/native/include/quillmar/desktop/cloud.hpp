// What the player reads about a failed call to the translation gateway: the localized text
// of each gateway failure, and the text a command rejects with.
#pragma once

#include <optional>
#include <string>

#include "quillmar/core/translate/provider_error.hpp"

namespace quillmar::desktop {

struct AppState;

// The localized text of a gateway failure in the UI language (`ui_lang`, else `user_lang`):
// an unreachable gateway (`Network` of provider "cloud") and every `Cloud` code have one,
// with {where} the settings place "Settings → Account" in that language; a code without a
// text of its own reads as the general server error. Any other error has none.
std::optional<std::string> cloud_error_message(AppState& state, const ProviderError& error);

// The text a command that called the gateway or a provider rejects with: the gateway text
// marked for the player (U+2063 in front), else the error's own display text, unmarked.
std::string cloud_error_to_ui(AppState& state, const ProviderError& error);

}  // namespace quillmar::desktop
