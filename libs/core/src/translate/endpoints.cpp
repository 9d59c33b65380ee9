/*
 * Keeps one process-wide set of provider base addresses and picks the default one for a provider
 * kind. The set starts as the built-in values and can be swapped as a whole; readers get their own
 * copy, taken under the same mutex. Choosing an address works on whatever set the caller passes
 * in, so it needs no lock.
 */
#include "quillmar/core/translate/endpoints.hpp"

#include <mutex>

namespace quillmar {

namespace {

std::mutex& endpoints_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Call with endpoints_mutex() held for as long as the reference is used; the static is filled from
// the built-in set on first use.
ProviderEndpoints& endpoints_current() {
    static ProviderEndpoints current = provider_endpoints_builtin();
    return current;
}

}  // namespace

ProviderEndpoints provider_endpoints_builtin() {
    return ProviderEndpoints{
        .anthropic = "https://api.anthropic.com",
        .openai = "https://api.openai.com/v1",
        .gemini = "https://generativelanguage.googleapis.com",
        .qwen_mt = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
        .deepl = "https://api.deepl.com",
        .deepl_free = "https://api-free.deepl.com",
        .google_translate = "https://translation.googleapis.com",
    };
}

ProviderEndpoints provider_endpoints() {
    std::lock_guard lock(endpoints_mutex());
    return endpoints_current();
}

// Returns the previous set, because the swap leaves it in the parameter; passing it back in later
// restores it.
ProviderEndpoints provider_endpoints_replace(ProviderEndpoints endpoints) {
    std::lock_guard lock(endpoints_mutex());
    std::swap(endpoints_current(), endpoints);
    return endpoints;
}

// The result is a view made from a field of `endpoints`, so keep that object alive while using it.
// An empty result means the kind has no default address.
std::optional<std::string_view> provider_endpoint_default(const ProviderEndpoints& endpoints,
                                                          ProviderKind kind, std::string_view key) {
    switch (kind) {
        case ProviderKind::anthropic:
            return endpoints.anthropic;
        case ProviderKind::openai:
        case ProviderKind::openai_compatible:
        case ProviderKind::hunyuan_mt:
            return endpoints.openai;
        case ProviderKind::gemini:
            return endpoints.gemini;
        case ProviderKind::qwen_mt:
            return endpoints.qwen_mt;
        case ProviderKind::deepl:
            // The key's ending selects the host: "abc:fx" gets deepl_free, "abc" gets deepl.
            return key.ends_with(":fx") ? endpoints.deepl_free : endpoints.deepl;
        case ProviderKind::google_translate:
            return endpoints.google_translate;
        case ProviderKind::mock:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quillmar
