/*
 * Renders provider errors in two forms, decides whether an error will last, and strips secrets
 * from error contents. Each operation visits the variant in ProviderError with one handler per
 * alternative and no catch-all, so a new alternative does not compile until every visit handles
 * it. Cloud errors take a second step through their own code, and HTTP errors are judged by status
 * and sometimes body. Redaction works on a copy and leaves the original error unchanged.
 */
#include "quillmar/core/translate/provider_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "quillmar/core/chat/text.hpp"
#include "support/detail/overloaded.hpp"

namespace quillmar {

namespace {

using detail::Overloaded;

// An answer body of status 400 that names one of these (in any letter case) tells of an
// account, billing or region problem that a retry soon will not cure.
constexpr std::array kLasting400 = {
    "credit",        "balance",    "quota",     "billing",     "payment",
    "insufficient",  "region",     "country",   "territory",   "unsupported",
    "not supported", "permission", "suspended", "deactivated",
};

// Lasting means that trying again soon is pointless. Statuses 401 to 404 count by themselves,
// while 400 and 429 depend on the body, because the same status also covers passing or
// request-specific trouble.
bool http_is_lasting(const ProviderError::Http& e) {
    switch (e.status) {
        case 401:
        case 402:
        case 403:
        case 404:
            return true;
        case 400: {
            // The body is lowered once and searched for plain substrings, so the words in
            // kLasting400 must stay lower case. "Your Credit balance is too low" matches "credit",
            // whereas "invalid temperature" matches nothing and counts as passing.
            const std::string body = text_to_lower(e.body);
            return std::ranges::any_of(kLasting400, [&](std::string_view word) {
                return body.find(word) != std::string::npos;
            });
        }
        // An ordinary rate limit clears by itself, so 429 lasts only when the body carries the
        // insufficient_quota code.
        case 429:
            return text_to_lower(e.body).find("insufficient_quota") != std::string::npos;
        default:
            return false;
    }
}

// The switch has no default, so a compiler with enum warnings on can point out a new kind; until
// it is handled, it reads as "network".
std::string_view transport_word(const TransportError& e) {
    switch (e.kind) {
        case TransportErrorKind::timeout:
            return "timeout";
        case TransportErrorKind::connect:
            return "connect";
        case TransportErrorKind::network:
            break;
    }
    return "network";
}

}  // namespace

// Gives a fixed word for each known code. For CloudCode::other the message itself is the result,
// so callers may get free text or an empty string there.
std::string cloud_error_code_word(const CloudErrorKind& kind) {
    switch (kind.code) {
        case CloudCode::no_token:
            return "no_token";
        case CloudCode::login_required:
            return "login_required";
        case CloudCode::upgrade_required:
            return "upgrade_required";
        case CloudCode::rate_limited:
            return "rate_limited";
        case CloudCode::quota_exhausted:
            return "quota_exhausted";
        case CloudCode::too_long:
            return "too_long";
        case CloudCode::bad_request:
            return "bad_request";
        case CloudCode::server_error:
            return "server_error";
        case CloudCode::other:
            break;
    }
    return kind.message;
}

// Adds detail to the code word where the error carries some. A min_version of 1.4 gives
// "upgrade_required (at least 1.4)", and a bad_request with the message "no text" gives
// "bad_request: no text". Every case that leaves the switch falls back to the bare word.
std::string cloud_error_kind_text(const CloudErrorKind& kind) {
    switch (kind.code) {
        case CloudCode::upgrade_required:
            if (kind.min_version)
                return fmt::format("upgrade_required (at least {})", *kind.min_version);
            break;
        case CloudCode::bad_request:
        case CloudCode::server_error:
            if (!kind.message.empty()) {
                return fmt::format("{}: {}", cloud_error_code_word(kind), kind.message);
            }
            break;
        default:
            break;
    }
    return cloud_error_code_word(kind);
}

// The pointer refers into this error's own variant, so it is valid only while the error lives and
// its value is not replaced. Other alternatives give null.
const CloudErrorKind* ProviderError::cloud_kind() const {
    const auto* cloud = std::get_if<Cloud>(&value);
    return cloud ? &cloud->kind : nullptr;
}

ProviderError ProviderError::redacted(std::span<const std::string_view> secrets) const {
    ProviderError out = *this;
    // redact_secrets builds a new string before the assignment, so text is not overwritten while
    // it is being read.
    auto clean = [&](std::string& text) { text = redact_secrets(text, secrets); };
    // Handlers take mutable references so that they edit the copy in place. A text field added to
    // an alternative must also be cleaned here, since nothing forces that at compile time.
    std::visit(Overloaded{
                   [&](NoKey& e) { clean(e.provider); },
                   [&](Http& e) {
                       clean(e.provider);
                       clean(e.body);
                   },
                   [&](Network& e) {
                       clean(e.provider);
                       clean(e.error.message);
                   },
                   [&](Declined& e) {
                       clean(e.provider);
                       clean(e.reason);
                   },
                   [&](ProviderMessage& e) {
                       clean(e.provider);
                       clean(e.message);
                   },
                   [&](UnknownProvider& e) { clean(e.id); },
                   [&](Cloud& e) {
                       clean(e.kind.message);
                       if (e.kind.min_version) clean(*e.kind.min_version);
                   },
               },
               out.value);
    return out;
}

// The long form includes the HTTP body, the transport message or the provider's own words as they
// stand. Call redacted first when those could contain a key.
std::string provider_error_text(const ProviderError& error) {
    using E = ProviderError;
    return std::visit(
        Overloaded{
            [](const E::NoKey& e) {
                return fmt::format("{}: no API key - add it in Settings (or set {})", e.provider,
                                   e.variable);
            },
            [](const E::Http& e) {
                return fmt::format("{}: HTTP {}: {}", e.provider, e.status, e.body);
            },
            [](const E::Network& e) {
                return fmt::format("{}: network error: {}", e.provider, e.error.message);
            },
            [](const E::Declined& e) {
                return fmt::format("{}: the model declined to answer ({})", e.provider, e.reason);
            },
            [](const E::ProviderMessage& e) {
                return fmt::format("{}: {}", e.provider, e.message);
            },
            [](const E::UnknownProvider& e) { return fmt::format("unknown provider '{}'", e.id); },
            [](const E::Cloud& e) {
                return fmt::format("Quillmar AI server: {}", cloud_error_kind_text(e.kind));
            },
        },
        error.value);
}

// The short form leaves out bodies and messages from providers: a 429 from "deepl" gives "deepl:
// HTTP 429" whatever the body said. Cloud errors with the code other are the exception, as their
// word is the message.
std::string provider_error_code(const ProviderError& error) {
    using E = ProviderError;
    return std::visit(
        Overloaded{
            [](const E::NoKey& e) { return fmt::format("{}: no API key", e.provider); },
            [](const E::Http& e) { return fmt::format("{}: HTTP {}", e.provider, e.status); },
            [](const E::Network& e) {
                return fmt::format("{}: {} error", e.provider, transport_word(e.error));
            },
            [](const E::Declined& e) { return fmt::format("{}: declined to answer", e.provider); },
            [](const E::ProviderMessage& e) { return fmt::format("{}: stream error", e.provider); },
            [](const E::UnknownProvider& e) { return fmt::format("unknown provider '{}'", e.id); },
            [](const E::Cloud& e) {
                return fmt::format("cloud: {}", cloud_error_code_word(e.kind));
            },
        },
        error.value);
}

// provider_note_failure uses this answer to choose between an immediate long cool-down and
// counting failures. Missing keys and unknown ids are lasting because only a change of setup cures
// them.
bool provider_error_is_lasting(const ProviderError& error) {
    using E = ProviderError;
    return std::visit(Overloaded{
                          [](const E::NoKey&) { return true; },
                          [](const E::Http& e) { return http_is_lasting(e); },
                          [](const E::Network&) { return false; },
                          [](const E::Declined&) { return false; },
                          [](const E::ProviderMessage&) { return false; },
                          [](const E::UnknownProvider&) { return true; },
                          [](const E::Cloud& e) {
                              switch (e.kind.code) {
                                  case CloudCode::no_token:
                                  case CloudCode::login_required:
                                  case CloudCode::upgrade_required:
                                  case CloudCode::quota_exhausted:
                                      return true;
                                  // Rate limits, server errors and complaints about one request
                                  // end up here, since a later or different request may succeed.
                                  default:
                                      return false;
                              }
                          },
                      },
                      error.value);
}

std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets) {
    std::vector<std::string_view> sorted;
    for (std::string_view s : secrets) {
        // The minimum length keeps short fragments from blotting out ordinary text. It also keeps
        // out empty strings, which would match at each position and advance i by zero, so the loop
        // would never end.
        if (s.size() >= 4) sorted.push_back(s);
    }
    if (sorted.empty()) return std::string(text);
    // Longer first, so a secret that contains a shorter one is replaced whole.
    std::ranges::sort(sorted, [](auto a, auto b) { return a.size() > b.size(); });
    std::string out;
    out.reserve(text.size());
    // Scans left to right and tries the secrets at each position. With the secrets "abcd" and
    // "abcd1234", the text "key abcd1234." becomes "key ", the marker and "."; trying the shorter
    // first would leave "1234" behind. The loop header has no increment because a hit skips the
    // whole secret while a miss copies one byte.
    for (std::size_t i = 0; i < text.size();) {
        const auto hit = std::ranges::find_if(
            sorted, [&](std::string_view s) { return text.substr(i).starts_with(s); });
        if (hit != sorted.end()) {
            out += kRedacted;
            i += hit->size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace quillmar
