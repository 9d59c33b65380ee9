#include "quillmar/desktop/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "quillmar/core/log.hpp"
#include "quillmar/core/text.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"

namespace quillmar::desktop {
namespace {

// The slots that hold a key, as last read or written.
struct KeyCopy {
    std::mutex mutex;
    std::set<std::string, std::less<>> present;
};

KeyCopy& key_copy() {
    static KeyCopy copy;
    return copy;
}

void key_copy_set(std::string_view name, bool has) {
    auto& copy = key_copy();
    std::lock_guard lock(copy.mutex);
    if (has)
        copy.present.emplace(name);
    else if (auto it = copy.present.find(name); it != copy.present.end())
        copy.present.erase(it);
}

bool key_copy_has(std::string_view name) {
    auto& copy = key_copy();
    std::lock_guard lock(copy.mutex);
    return copy.present.contains(name);
}

// Hook of the Qwen region probe (which endpoint region answers this key): it runs as a task
// of its own, stores `qwen_base_url` and rebuilds the translator itself. Until the probe is
// part of this build a new key is used with the catalogue's endpoint.
void spawn_qwen_region_probe(AppState&, std::string /*key*/) {
    static const auto log = logger("quillmar_desktop::keys");
    log->debug("qwen region probe: not part of this build");
}

}  // namespace

void key_slots_load() {
    for (const auto& slot : key_slots())
        key_copy_set(slot.name, win::credential_get(slot.name).has_value());
}

std::vector<KeySlot> key_list_copy() {
    auto slots = key_slots();
    for (auto& slot : slots) slot.has = key_copy_has(slot.name);
    return slots;
}

std::map<std::string, bool> key_status_copy() {
    std::map<std::string, bool> out;
    for (const auto& slot : key_slots()) out.emplace(slot.name, key_copy_has(slot.name));
    return out;
}

std::expected<void, std::string> api_key_store(AppState& state, std::string_view name,
                                               std::string_view key) {
    const auto slots = key_slots();
    if (std::ranges::none_of(slots, [&](const KeySlot& slot) { return slot.name == name; }))
        return std::unexpected(fmt::format("unknown key '{}'", name));
    const std::string trimmed(text_trim(key));
    if (!trimmed.empty()) {
        if (auto stored = win::credential_set(name, trimmed); !stored)
            return std::unexpected(stored.error().text());
        key_copy_set(name, true);
        if (name == "qwen") spawn_qwen_region_probe(state, trimmed);
    } else {
        if (auto deleted = win::credential_delete(name); !deleted) {
            // The store has just told us there is no such entry.
            if (deleted.error().cause == "not found") key_copy_set(name, false);
            return std::unexpected(deleted.error().text());
        }
        key_copy_set(name, false);
        // The region's address belongs to the key that is gone; it may not exist.
        (void)win::credential_delete(fmt::format("{}_base_url", name));
    }
    translator_rebuild(state);
    return {};
}

}  // namespace quillmar::desktop
