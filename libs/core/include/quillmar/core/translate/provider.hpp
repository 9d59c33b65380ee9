// The provider catalogue (data file providers.json): the translation services the
// player can call directly with their own keys, their key slots and prices, and the
// route tables; plus the rows the settings page shows for providers and key slots.
//
// The catalogue is read anew by each caller (translator build, route set-up, key list);
// the built-in file always reads, only an override can fail.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/core/translate/data.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

// The kind as the provider list shows it: its value name in lower case, one word
// ("openaicompatible", "qwenmt", "googletranslate", ...).
std::string_view provider_kind_display(ProviderKind kind);
// The key slot of a kind's entries that name no `secret` ("google_cloud" for
// google_translate, "qwen" for qwen_mt, ...; "mock" for mock, used only for its
// base-URL override).
std::string_view provider_kind_default_slot(ProviderKind kind);

// US dollars per million tokens (deepl and google_translate: per million characters).
struct Price {
    double input = 0;
    double output = 0;
    std::optional<double> cache_read;   // none: a tenth of `input`
    std::optional<double> cache_write;  // none: 1.25 times `input`
    bool operator==(const Price&) const = default;
};

double price_cache_read(const Price& price);
double price_cache_write(const Price& price);
// The cost in dollars of one answer with these token counts.
double price_cost(const Price& price, std::uint64_t input_tokens, std::uint64_t output_tokens,
                  std::uint64_t cache_read_tokens = 0, std::uint64_t cache_write_tokens = 0);

// One catalogue entry.
struct ProviderConfig {
    std::string id;
    ProviderKind kind = ProviderKind::mock;
    std::string model;
    std::optional<std::string> label;
    std::optional<std::string> tier;
    std::optional<std::string> base_url;     // none: the client's built-in endpoint
    std::optional<std::string> api_key_env;  // variable that holds the key when the slot is empty
    std::optional<std::string> secret;       // key slot; none: the kind's default slot
    std::uint32_t max_tokens = 300;
    std::optional<std::uint64_t> timeout_ms;  // none: the clients' 20 s
    nlohmann::json extra;  // deep-merged into the request body; null adds nothing
    std::optional<Price> price;
    std::optional<bool> enabled;  // none counts as true
    bool operator==(const ProviderConfig&) const = default;
};

// The key slot of an entry: `secret`, else the kind's default slot.
std::string provider_key_slot(const ProviderConfig& config);
// Whether the entry can only be used with a key: never for mock; for openai_compatible
// and hunyuan_mt only when the entry names a `secret` or an `api_key_env` (a keyless
// local server otherwise); always for the other kinds.
bool provider_needs_key(const ProviderConfig& config);
// The label, else the model.
std::string_view provider_display_name(const ProviderConfig& config);

// The root of providers.json.
struct ProviderFile {
    std::vector<ProviderConfig> providers;
    Routes routes = routes_default();
    std::optional<Routes> routes_cn;  // the gateway's mainland-China routes; read, not used
};

// Reads the text of providers.json.
json::Result<ProviderFile> provider_file_from_json(std::string_view text);
// providers.json through `embedded_data`, parsed; errors carry the context "invalid
// providers JSON".
DataResult<ProviderFile> load_provider_file();
// As `load_provider_file`; an override that does not parse gives one WARN and the
// built-in catalogue.
ProviderFile provider_file_or_builtin();

// One resolved catalogue entry: the entry (its `base_url` replaced by the slot's
// override when one was found) and the player's key found for it.
struct Provider {
    ProviderConfig config;
    std::optional<std::string> key;
};

// One row of the settings page's provider list.
struct ProviderInfo {
    std::string id;
    std::string label;  // label, else model
    std::string model;
    std::string kind;  // `provider_kind_display`
    std::optional<std::string> tier;
    bool has_key = false;  // a provider that needs no key counts as having one
    bool enabled = true;
    std::optional<Price> price;
    bool operator==(const ProviderInfo&) const = default;
};

ProviderInfo provider_info(const Provider& provider);

// One row of the settings page's key list: a key slot and the providers that use it.
struct KeySlot {
    std::string name;
    bool has = false;                    // filled by the commands from the credential store
    std::optional<std::string> env;      // `api_key_env` of the slot's first entry naming one
    std::vector<std::string> providers;  // display names, each once, catalogue order
    bool operator==(const KeySlot&) const = default;
};

// The key slots of a catalogue in order of their first entry; entries that need no
// key have none.
std::vector<KeySlot> key_slots_of(const ProviderFile& file);
// `key_slots_of` the catalogue (`provider_file_or_builtin`).
std::vector<KeySlot> key_slots();

}  // namespace quillmar

// ---- field tables ----

namespace quillmar::json {

template <>
struct RecordInfo<Price> {
    static constexpr std::string_view name = "Price";
    static constexpr auto fields = std::tuple{
        json::field("input", &Price::input),
        json::field("output", &Price::output),
        json::field("cache_read", &Price::cache_read),
        json::field("cache_write", &Price::cache_write),
    };
};

template <>
struct RecordInfo<ProviderConfig> {
    static constexpr std::string_view name = "ProviderConfig";
    static constexpr auto fields = std::tuple{
        json::field("id", &ProviderConfig::id),
        json::field("kind", &ProviderConfig::kind),
        json::field("model", &ProviderConfig::model),
        json::field("label", &ProviderConfig::label),
        json::field("tier", &ProviderConfig::tier),
        json::field("base_url", &ProviderConfig::base_url),
        json::field("api_key_env", &ProviderConfig::api_key_env),
        json::field("secret", &ProviderConfig::secret),
        json::field("max_tokens", &ProviderConfig::max_tokens, {}, Missing::take_default),
        json::field("timeout_ms", &ProviderConfig::timeout_ms),
        json::field("extra", &ProviderConfig::extra, {}, Missing::take_default),
        json::field("price", &ProviderConfig::price),
        json::field("enabled", &ProviderConfig::enabled),
    };
};

template <>
struct RecordInfo<ProviderFile> {
    static constexpr std::string_view name = "ProviderFile";
    static constexpr auto fields = std::tuple{
        json::field("providers", &ProviderFile::providers),
        json::field("routes", &ProviderFile::routes, {}, Missing::take_default),
        json::field("routes_cn", &ProviderFile::routes_cn),
    };
};

template <>
struct RecordInfo<ProviderInfo> {
    static constexpr std::string_view name = "ProviderInfo";
    static constexpr auto fields = std::tuple{
        json::field("id", &ProviderInfo::id),
        json::field("label", &ProviderInfo::label),
        json::field("model", &ProviderInfo::model),
        json::field("kind", &ProviderInfo::kind),
        json::field("tier", &ProviderInfo::tier),
        json::field("has_key", &ProviderInfo::has_key),
        json::field("enabled", &ProviderInfo::enabled),
        json::field("price", &ProviderInfo::price),
    };
};

template <>
struct RecordInfo<KeySlot> {
    static constexpr std::string_view name = "KeySlot";
    static constexpr auto fields = std::tuple{
        json::field("name", &KeySlot::name),
        json::field("has", &KeySlot::has),
        json::field("env", &KeySlot::env),
        json::field("providers", &KeySlot::providers),
    };
};

}  // namespace quillmar::json
