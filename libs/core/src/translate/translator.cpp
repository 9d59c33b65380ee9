// The translator's construction, provider chains and cool-downs.
#include <algorithm>
#include <cstdlib>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/translate/http.hpp"
#include "quillmar/core/translate/phrases.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/core/translate/provider_error.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

namespace {

// The lookup asked once per name: the entries of a catalogue share slots, and every ask
// may be a round trip to the credential store.
class OnceLookup {
  public:
    // Keeps a reference, so keys must outlive this object; the constructor below uses it only as a
    // local.
    explicit OnceLookup(const KeyLookup& keys) : keys_(keys) {}

    std::optional<std::string> get(const std::string& name) {
        if (!keys_) return std::nullopt;
        // try_emplace stores an empty result first, so a name that was not found is remembered as
        // well and not asked for again.
        const auto [it, inserted] = found_.try_emplace(name);
        if (inserted) it->second = keys_(name);
        return it->second;
    }

  private:
    const KeyLookup& keys_;
    std::unordered_map<std::string, std::optional<std::string>> found_;
};

// The end is exclusive: at exactly cooling_until the provider is ready again.
bool cooling_at(const ProviderFailure& record, MonotonicInstant now) {
    return record.cooling_until && now < *record.cooling_until;
}

}  // namespace

std::optional<std::string> env_var_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // Refuses text that sanitize_utf8 would alter, as well as blank values. The accepted value is
    // returned untrimmed.
    if (sanitize_utf8(text) != text || text_trim(text).empty()) return std::nullopt;
    return text;
}

// Resolves keys and base URLs once, here, so a key stored later does not reach an existing
// Translator.
Translator::Translator(std::vector<ProviderConfig> providers, Routes routes, const KeyLookup& keys,
                       TranslatorOptions options)
    : http_(http_client_new()),
      routes_(std::move(routes)),
      phrases_(std::make_unique<const PhraseBook>(phrasebook_load())),
      clock_(std::move(options.clock)),
      endpoints_(provider_endpoints()) {
    OnceLookup lookup(keys);
    order_.reserve(providers.size());
    for (auto& config : providers) {
        const std::string slot = provider_key_slot(config);
        std::optional<std::string> key;
        if (config.kind != ProviderKind::mock) {
            // The order sets the precedence: the slot in the store, then the variable's name in
            // the store, then the process environment. A mock entry skips all three.
            key = lookup.get(slot);
            if (!key && config.api_key_env) key = lookup.get(*config.api_key_env);
            if (!key && config.api_key_env) key = env_var_nonempty(config.api_key_env->c_str());
        }
        // A stored base URL beats the catalogue's. For the slot "openai" the name asked is
        // "openai_base_url", so entries sharing a slot share the override.
        if (auto base_url = lookup.get(slot + "_base_url")) config.base_url = std::move(base_url);

        order_.push_back(config.id);
        // Copied before config is moved from, as the key and the value are arguments of one call.
        auto id = config.id;
        providers_.insert_or_assign(std::move(id), std::make_shared<const Provider>(Provider{
                                                       std::move(config), std::move(key)}));
    }
}

Translator::~Translator() = default;

// Gives null for an unknown id. The shared pointer keeps the provider alive for as long as the
// caller holds it.
std::shared_ptr<const Provider> Translator::provider(std::string_view id) const {
    const auto it = providers_.find(id);
    return it == providers_.end() ? nullptr : it->second;
}

// Returns a copy made under the lock, because other calls may change or erase the record
// afterwards.
std::optional<ProviderFailure> Translator::failure(std::string_view id) const {
    std::lock_guard lock(failures_mutex_);
    const auto it = failures_.find(id);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<Translator> translator_new(std::vector<ProviderConfig> providers, Routes routes,
                                           const KeyLookup& keys, TranslatorOptions options) {
    return std::make_shared<Translator>(std::move(providers), std::move(routes), keys,
                                        std::move(options));
}

// Lists the ids to try, in order: the primary, the fallback, then the backups, with cooling ones
// moved to the end. The primary is taken without checks, so the result is never empty, even if
// that id is unknown or has no key.
std::vector<std::string> provider_chain(const Translator& translator, std::string_view primary,
                                        const Routes& routes) {
    std::vector<std::string> chain{std::string(primary)};
    const auto consider = [&](const std::string& id) {
        // Drops repeats, such as a fallback that is also the primary or appears among the backups.
        if (std::ranges::find(chain, id) != chain.end()) return;
        const auto provider = translator.provider(id);
        if (!provider) return;
        if (provider_needs_key(provider->config) && !provider->key) return;
        chain.push_back(id);
    };
    if (routes.fallback) consider(*routes.fallback);
    for (const auto& id : routes.backups) consider(id);

    const MonotonicInstant now = translator.now();
    std::vector<std::string> ready;
    std::vector<std::string> cooling;
    {
        std::lock_guard lock(translator.failures_mutex_);
        // Cooling providers are postponed, not removed, so they still serve when nothing else
        // works. A chain of A, B, C with A cooling becomes B, C, A; each group keeps its own
        // order.
        for (auto& id : chain) {
            const auto it = translator.failures_.find(id);
            const bool cools = it != translator.failures_.end() && cooling_at(it->second, now);
            (cools ? cooling : ready).push_back(std::move(id));
        }
    }
    ready.insert(ready.end(), std::make_move_iterator(cooling.begin()),
                 std::make_move_iterator(cooling.end()));
    return ready;
}

// Lasting errors start the long cool-down at the first failure; others start the short one once
// the count reaches kCoolingAfterFailures. The count is not reset when a cool-down ends, so one
// more failure after it starts another at once.
void provider_note_failure(const Translator& translator, std::string_view id,
                           const ProviderError& error) {
    // A refusal says nothing about the provider's health.
    if (std::holds_alternative<ProviderError::Declined>(error.value)) return;
    const bool lasting = provider_error_is_lasting(error);
    const MonotonicInstant now = translator.now();
    std::lock_guard lock(translator.failures_mutex_);
    auto it = translator.failures_.find(id);
    if (it == translator.failures_.end())
        it = translator.failures_.emplace(std::string(id), ProviderFailure{}).first;
    ProviderFailure& record = it->second;
    record.failures += 1;
    if (lasting)
        record.cooling_until = now + kCoolingLasting;
    else if (record.failures >= kCoolingAfterFailures)
        record.cooling_until = now + kCoolingShort;
}

// Erasing the record clears both the count and any cool-down, so only failures without a success
// in between add up.
void provider_note_success(const Translator& translator, std::string_view id) {
    std::lock_guard lock(translator.failures_mutex_);
    if (const auto it = translator.failures_.find(id); it != translator.failures_.end())
        translator.failures_.erase(it);
}

// Follows the order of the configuration, which order_ records because providers_ is keyed by id.
std::vector<std::shared_ptr<const Provider>> translator_provider_infos(
    const Translator& translator) {
    std::vector<std::shared_ptr<const Provider>> out;
    out.reserve(translator.catalogue_order().size());
    for (const auto& id : translator.catalogue_order())
        if (auto provider = translator.provider(id)) out.push_back(std::move(provider));
    return out;
}

}  // namespace quillmar
