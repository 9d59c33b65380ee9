// The player's own provider keys as the settings page sees them: which key slots hold a key,
// and storing or deleting one.
//
// The key list is asked for on the GTK thread, where waiting on a keyring prompt would
// freeze the window, so the presence of each slot's key is kept in memory: `key_slots_load`
// reads it off the GTK thread at start-up and `api_key_store` keeps it current. Only whether
// a key is there is kept, never the key itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/translate/provider.hpp"

namespace quillmar::desktop {

struct AppState;

// Whether the credential store holds a key for a slot; none when the store could not tell
// (no Secret Service, a keyring left locked).
using KeyPresenceRead = std::function<std::optional<bool>(std::string_view name)>;
// The credential store's answer (moving an entry of an earlier name to the current one).
std::optional<bool> key_presence_read(std::string_view name);

// Looks up every key slot of the catalogue with `read` and keeps whether it holds a key. A
// slot whose key was stored or deleted (`api_key_store`) while it was being read keeps that
// newer state, and a slot the store could not tell about stays as it is. Blocking: a worker
// thread at start-up.
void key_slots_load(const KeyPresenceRead& read = key_presence_read);

// The catalogue's key slots with `has` from the copy (false until loaded). Never touches the
// credential store: safe on the GTK thread.
std::vector<KeySlot> key_list_copy();

// Whether each slot holds a key, by slot name in ascending byte order. As `key_list_copy`.
std::map<std::string, bool> key_status_copy();

// Stores `key`, trimmed of Unicode white space, as the key of slot `name` (an exact slot
// name), or deletes the slot's key and its "<name>_base_url" entry when the trimmed key is
// empty; then rebuilds the translator. A stored "qwen" key also starts the Qwen region probe.
// Errors: "unknown key '<name>'", or the credential store's error text, in which case the
// translator is left as it was. Neither ever holds the key. Blocking: not on the GTK thread.
std::expected<void, std::string> api_key_store(AppState& state, std::string_view name,
                                               std::string_view key);

// ---- Qwen region probe ----
//
// A Qwen key belongs to one region of the service, each with its own OpenAI-compatible
// endpoint. After a Qwen key is stored, the probe tries it region by region and keeps the
// address of the first that takes it as the slot's base-URL override ("qwen_base_url"), so
// that every provider of the Qwen key slot reaches that region.

struct QwenRegion {
    std::string label;     // shown to the player in the probe's toast
    std::string base_url;  // the root of the region's API, ending in "/compatible-mode/v1"
    bool operator==(const QwenRegion&) const = default;
};

// Singapore (the international edition: Qwen MT's default address), Virginia, Beijing, in
// the order they are tried.
std::vector<QwenRegion> qwen_regions_builtin();
// The regions a probe tries: the built-in ones unless replaced.
std::vector<QwenRegion> qwen_regions();
// Replaces the regions every later probe tries and returns the earlier ones. Tests only.
std::vector<QwenRegion> qwen_regions_replace(std::vector<QwenRegion> regions);

// Tries `key` on each region (its model list, then a one-token chat request when the list
// says neither yes nor no) and stores the first accepting region's address, rebuilds the
// translator and tells the player in one toast; or tells which region failed how. When the
// stored Qwen key is no longer `key` by then (a newer key was stored meanwhile), nothing is
// written, rebuilt or shown: the newer key has its own probe. May wait on the credential
// store.
boost::asio::awaitable<void> qwen_region_probe(std::shared_ptr<AppState> state, std::string key);

}  // namespace quillmar::desktop
