// The error of one translation attempt, at a provider called with the player's key or at the
// translation gateway, and the transport error of the HTTP client inside it.
//
//   ProviderError e = ProviderError::network("cloud", transport);
//   log->warn("translation failed code={}", provider_error_code(e));   // "cloud: timeout error"
//   log->debug("{}", provider_error_text(e));                           // the full text
//
// Secrets: a provider may echo the request back (an answer body naming the key, a transport
// text naming the address with a key in its query). Whoever builds an error from such text
// passes the request's key or token to `redact_secrets` first (`ProviderError::redacted`
// does it for every text field); the texts are otherwise kept whole, never shortened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quillmar {

// Why the HTTP client could not complete a request. `connect` covers a refused connection,
// a host that could not be resolved, a proxy or TLS hand-shake that failed; `timeout` any
// time-out (connecting included); `network` everything else (a reset, a body that ended
// early or was too large, a request that cannot be built).
enum class TransportErrorKind : std::uint8_t { connect, timeout, network };

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::network;
    std::string message;  // the client's own text, already free of secrets
    // Whether the status line of an answer had arrived when the request failed. A gateway
    // retry is allowed only when no answer came at all.
    bool answer_arrived = false;

    bool is_timeout() const { return kind == TransportErrorKind::timeout; }
    bool is_connect() const { return kind == TransportErrorKind::connect; }
    bool operator==(const TransportError&) const = default;
};

// The gateway's error codes; `other` carries any code not listed.
enum class CloudCode : std::uint8_t {
    no_token,  // no session token: nothing was sent
    login_required,
    upgrade_required,  // `min_version` when known
    rate_limited,      // `retry_after` seconds when given
    quota_exhausted,   // `limit` when given
    too_long,
    bad_request,   // `message`, possibly empty
    server_error,  // `message`, possibly empty
    other,         // `message` holds the code itself (e.g. "monthly_limit")
};

// One gateway failure: the code and the payload that code carries (the other fields stay
// empty). Build it through the named constructors.
struct CloudErrorKind {
    CloudCode code = CloudCode::server_error;
    std::optional<std::string> min_version;
    std::optional<std::uint64_t> retry_after;
    std::optional<std::uint32_t> limit;
    std::string message;

    static CloudErrorKind simple(CloudCode code) { return {.code = code}; }
    static CloudErrorKind upgrade_required(std::optional<std::string> min_version) {
        return {.code = CloudCode::upgrade_required, .min_version = std::move(min_version)};
    }
    static CloudErrorKind rate_limited(std::optional<std::uint64_t> seconds) {
        return {.code = CloudCode::rate_limited, .retry_after = seconds};
    }
    static CloudErrorKind quota_exhausted(std::optional<std::uint32_t> limit) {
        return {.code = CloudCode::quota_exhausted, .limit = limit};
    }
    static CloudErrorKind bad_request(std::string message) {
        return {.code = CloudCode::bad_request, .message = std::move(message)};
    }
    static CloudErrorKind server_error(std::string message) {
        return {.code = CloudCode::server_error, .message = std::move(message)};
    }
    static CloudErrorKind other(std::string code) {
        return {.code = CloudCode::other, .message = std::move(code)};
    }
    bool operator==(const CloudErrorKind&) const = default;
};

// The display of a gateway code: "rate_limited", "upgrade_required (at least 0.2.0)",
// "bad_request: <message>", the code itself for `other`.
std::string cloud_error_kind_text(const CloudErrorKind& kind);

// The bare code word: "rate_limited", or the code itself for `other`.
std::string cloud_error_code_word(const CloudErrorKind& kind);

struct ProviderError {
    // `provider` is the provider's display name (label, else model), "cloud" for the gateway.
    struct NoKey {
        std::string provider;
        std::string variable;  // the environment variable that could hold the key
        bool operator==(const NoKey&) const = default;
    };
    struct Http {
        std::string provider;
        std::uint16_t status = 0;
        std::string body;
        bool operator==(const Http&) const = default;
    };
    struct Network {
        std::string provider;
        TransportError error;
        bool operator==(const Network&) const = default;
    };
    struct Declined {
        std::string provider;
        std::string reason;
        bool operator==(const Declined&) const = default;
    };
    struct ProviderMessage {
        std::string provider;
        std::string message;
        bool operator==(const ProviderMessage&) const = default;
    };
    struct UnknownProvider {
        std::string id;
        bool operator==(const UnknownProvider&) const = default;
    };
    struct Cloud {
        CloudErrorKind kind;
        bool operator==(const Cloud&) const = default;
    };

    std::variant<NoKey, Http, Network, Declined, ProviderMessage, UnknownProvider, Cloud> value;

    static ProviderError network(std::string provider, TransportError error) {
        return {Network{std::move(provider), std::move(error)}};
    }
    static ProviderError cloud(CloudErrorKind kind) { return {Cloud{std::move(kind)}}; }

    // The gateway kind when this is a `Cloud` error.
    const CloudErrorKind* cloud_kind() const;

    // The same error with every secret replaced in each of its text fields.
    ProviderError redacted(std::span<const std::string_view> secrets) const;

    bool operator==(const ProviderError&) const = default;
};

// The display text, e.g. "openai: HTTP 401: {...}", "cloud: network error: <text>",
// "Quillmar AI server: rate_limited".
std::string provider_error_text(const ProviderError& error);

// The short text for logs and diagnostics, e.g. "openai: HTTP 401", "cloud: timeout error",
// "cloud: rate_limited". It never holds an answer body or a message.
std::string provider_error_code(const ProviderError& error);

// Whether retrying soon will not cure the failure (a missing key, a refused key, an
// exhausted quota, an unknown provider, ...).
bool provider_error_is_lasting(const ProviderError& error);

// What replaces a secret in a text.
inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of each secret replaced by `kRedacted`. Secrets shorter than
// 4 bytes are ignored (they would match ordinary words); longer ones are replaced first.
std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets);

}  // namespace quillmar
