/*
 * Turns provider catalogue entries into what other code needs: display names, key slots, prices
 * and whether a key is required. Catalogue text goes through one parser, whether it comes from the
 * embedded copy or through data_or_builtin. The key rules build on each other: provider_needs_key
 * decides if an entry takes part, provider_key_slot names its slot, and key_slots_of groups the
 * entries by that name. Nothing here looks up a key.
 */
#include "quillmar/core/translate/provider.hpp"

#include <algorithm>

namespace quillmar {

namespace {

// Indexed by the enum's numeric value, as is the slot table below, so both must follow the
// declaration order of ProviderKind. The size asserts catch a missing entry but not two swapped
// ones.
constexpr auto kKindDisplay =
    std::to_array<std::string_view>({"anthropic", "openai", "openaicompatible", "gemini", "qwenmt",
                                     "hunyuanmt", "deepl", "googletranslate", "mock"});
constexpr auto kKindSlot =
    std::to_array<std::string_view>({"anthropic", "openai", "openai_compatible", "gemini", "qwen",
                                     "hunyuan", "deepl", "google_cloud", "mock"});
static_assert(kKindDisplay.size() == enum_count<ProviderKind>());
static_assert(kKindSlot.size() == enum_count<ProviderKind>());

}  // namespace

Routes routes_default() {
    return Routes{
        .incoming = "gpt-6-luna-fast",
        .outgoing = "gpt-6-luna-fast",
        .trashtalk = "gpt-6-luna-fast",
        .backups = {},
        .fallback = "gemini-flash-lite",
    };
}

std::string_view provider_kind_display(ProviderKind kind) {
    return kKindDisplay[static_cast<std::size_t>(kind)];
}

std::string_view provider_kind_default_slot(ProviderKind kind) {
    return kKindSlot[static_cast<std::size_t>(kind)];
}

double price_cache_read(const Price& price) {
    return price.cache_read.value_or(price.input / 10);
}

// A price without its own cache rates derives them from the input rate: an input price of 3 gives
// 0.3 for cache reads and 3.75 for cache writes.
double price_cache_write(const Price& price) {
    return price.cache_write.value_or(price.input * 1.25);
}

// Prices are per million tokens, and the four counts are added up separately, so input_tokens must
// not include the cached ones. With input 3 and output 15, 2000 input, 500 output, 10000 cache
// read and 1000 cache write tokens give 6000 + 7500 + 3000 + 3750 = 20250, so 0.02025.
double price_cost(const Price& price, std::uint64_t input_tokens, std::uint64_t output_tokens,
                  std::uint64_t cache_read_tokens, std::uint64_t cache_write_tokens) {
    const double sum = static_cast<double>(output_tokens) * price.output +
                       static_cast<double>(input_tokens) * price.input +
                       static_cast<double>(cache_read_tokens) * price_cache_read(price) +
                       static_cast<double>(cache_write_tokens) * price_cache_write(price);
    return sum / 1'000'000;
}

std::string provider_key_slot(const ProviderConfig& config) {
    if (config.secret) return *config.secret;
    return std::string(provider_kind_default_slot(config.kind));
}

bool provider_needs_key(const ProviderConfig& config) {
    switch (config.kind) {
        case ProviderKind::mock:
            return false;
        // These kinds can run without a key, so one is demanded only when the entry names a slot
        // or a variable for it.
        case ProviderKind::openai_compatible:
        case ProviderKind::hunyuan_mt:
            return config.secret.has_value() || config.api_key_env.has_value();
        default:
            return true;
    }
}

// The view points into config and must not outlive it.
std::string_view provider_display_name(const ProviderConfig& config) {
    return config.label ? std::string_view(*config.label) : std::string_view(config.model);
}

json::Result<ProviderFile> provider_file_from_json(std::string_view text) {
    return json::from_json<ProviderFile>(text);
}

namespace {
DataResult<ProviderFile> provider_file_read(std::string_view text) {
    auto file = provider_file_from_json(text);
    if (!file) return std::unexpected(DataError{"invalid providers JSON", std::move(file.error())});
    return std::move(*file);
}
}  // namespace

DataResult<ProviderFile> load_provider_file() {
    return provider_file_read(embedded_data("providers.json"));
}

ProviderFile provider_file_or_builtin() {
    return data_or_builtin([](auto read) { return provider_file_read(read("providers.json")); });
}

ProviderInfo provider_info(const Provider& provider) {
    const auto& c = provider.config;
    return ProviderInfo{
        .id = c.id,
        .label = std::string(provider_display_name(c)),
        .model = c.model,
        .kind = std::string(provider_kind_display(c.kind)),
        .tier = c.tier,
        .has_key = !provider_needs_key(c) || provider.key.has_value(),
        .enabled = c.enabled.value_or(true),
        .price = c.price,
    };
}

std::vector<KeySlot> key_slots_of(const ProviderFile& file) {
    std::vector<KeySlot> rows;
    // Entries sharing a slot become one row: two openai entries without a secret give a single
    // "openai" row listing both names.
    for (const auto& entry : file.providers) {
        if (!provider_needs_key(entry)) continue;
        const auto name = provider_key_slot(entry);
        const std::string display(provider_display_name(entry));
        auto row = std::ranges::find(rows, name, &KeySlot::name);
        if (row == rows.end()) {
            rows.push_back(KeySlot{
                .name = name, .has = false, .env = entry.api_key_env, .providers = {display}});
            continue;
        }
        if (std::ranges::find(row->providers, display) == row->providers.end())
            row->providers.push_back(display);
        // The first entry that names a variable supplies it for the row; later ones do not replace
        // it.
        if (!row->env) row->env = entry.api_key_env;
    }
    return rows;
}

std::vector<KeySlot> key_slots() {
    return key_slots_of(provider_file_or_builtin());
}

}  // namespace quillmar
