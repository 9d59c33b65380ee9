// The provider kinds and their built-in base addresses: where a provider without a `base_url`
// is reached. The provider clients and the translator warm-up take them from here (through
// `Translator::endpoints`), so both always contact the same address.
//
// A translator copies the process-wide addresses when it is built. Tests point every kind
// at a loopback server with `provider_endpoints_replace` before they build one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar {

// Which client speaks to a provider; the catalogue's `kind` words, matched exactly.
enum class ProviderKind : std::uint8_t {
    anthropic,
    openai,
    openai_compatible,
    gemini,
    qwen_mt,
    hunyuan_mt,
    deepl,
    google_translate,
    mock
};

template <>
struct EnumWords<ProviderKind> {
    static constexpr std::string_view name = "ProviderKind";
    static constexpr auto words = std::to_array<std::string_view>(
        {"anthropic", "openai", "openai_compatible", "gemini", "qwen_mt", "hunyuan_mt", "deepl",
         "google_translate", "mock"});
};


// Each address without a trailing "/"; the clients append their paths (anthropic
// "/v1/messages", openai "/chat/completions", gemini "/v1beta/models/…", qwen_mt
// "/chat/completions", deepl "/v2/translate", google_translate "/language/translate/v2").
struct ProviderEndpoints {
    std::string anthropic;
    std::string openai;  // also openai_compatible and hunyuan_mt entries without a base_url
    std::string gemini;
    std::string qwen_mt;  // the international DashScope compatible-mode endpoint
    std::string deepl;
    std::string deepl_free;  // keys of DeepL's free plan end in ":fx"
    std::string google_translate;
    bool operator==(const ProviderEndpoints&) const = default;
};

// The addresses of the public services.
ProviderEndpoints provider_endpoints_builtin();

// The process-wide addresses new translators copy: the built-in ones unless replaced.
ProviderEndpoints provider_endpoints();

// Replaces the process-wide addresses and returns the earlier ones. Tests only.
ProviderEndpoints provider_endpoints_replace(ProviderEndpoints endpoints);

// The default base address of a kind: DeepL's free-plan address when `key` ends in ":fx"
// (the warm-up passes no key and so contacts the standard address); none for mock, which
// sends no request.
std::optional<std::string_view> provider_endpoint_default(const ProviderEndpoints& endpoints,
                                                          ProviderKind kind,
                                                          std::string_view key = {});

}  // namespace quillmar
