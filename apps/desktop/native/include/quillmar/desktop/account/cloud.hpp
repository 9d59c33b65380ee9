// What the player reads about a failed call to the translation gateway: the localized text
// of each gateway failure, the text a command rejects with, the reaction to a failed
// translation (sign-out, update mark, consent prompt, one notice) and the consent gate of
// the mainland-China route.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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

// The text a command that called the gateway or a provider rejects with, and a failed chat
// line shows, marked for the player (U+2063 in front): the gateway text; for a provider
// called with the player's key, what happened (no key, key refused, no connection, no answer
// in time, rate limited, quota used up, request refused, declined, service error) naming the
// provider by its catalogue name, with {where} "Settings → Translation" where the player can
// act. The error's own text (a transport's English, an answer body) is for the log only.
std::string cloud_error_to_ui(AppState& state, const ProviderError& error);

// The same text is shown at most once in this many seconds, counted from when it was shown.
inline constexpr std::chrono::seconds kCloudErrorQuiet{30};
// How long the overlay shows the notice of a gateway failure.
inline constexpr std::uint64_t kCloudNoticeMs = 6000;

// The desktop's reaction to a failed translation; errors that do not concern the gateway
// change nothing. A too-long message and the monthly limit are ignored. "cn_consent_required"
// sets the consent flag (the first report that sets it sends `account_changed`),
// `login_required` signs out (`session_clear`, handed to the blocking pool and not waited
// for), `upgrade_required` tells the updater (`AppState::version_refused`, which marks the
// update as required); these run for every report. Then
// the localized text goes out as the `notice` (6 s) and an error `toast`, unless the same
// text was shown less than 30 s ago. Many tasks may report at once: of those with the same
// text, exactly one shows it. Never waits: safe on the task threads.
void report_cloud_error(AppState& state, const ProviderError& error);
// The same at a given instant of the monotonic clock.
void report_cloud_error(AppState& state, const ProviderError& error,
                        std::chrono::steady_clock::time_point now);

// Refuses with `Cloud` `Other` "cn_consent_required" while the player's consent to the
// mainland-China route is still needed and the current translator goes through the gateway;
// succeeds otherwise.
std::expected<void, ProviderError> cloud_consent_check(AppState& state);

}  // namespace quillmar::desktop
