#include "quillmar/desktop/commands/keys.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/core/translate/endpoints.hpp"
#include "quillmar/core/translate/http.hpp"
#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"

namespace quillmar::desktop {
namespace {

// The slots that hold a key, as last read or written. `writes` counts each slot's writes,
// so that the start-up load, which reads a slot before it records what it read, never
// records over a key stored or deleted meanwhile.
struct KeyCopy {
    std::mutex mutex;
    std::set<std::string, std::less<>> present;
    std::map<std::string, std::uint64_t, std::less<>> writes;
};

KeyCopy& key_copy() {
    static KeyCopy copy;
    return copy;
}

void key_copy_mark(KeyCopy& copy, std::string_view name, bool has) {
    if (has)
        copy.present.emplace(name);
    else if (auto it = copy.present.find(name); it != copy.present.end())
        copy.present.erase(it);
}

std::uint64_t key_copy_writes(KeyCopy& copy, std::string_view name) {
    const auto it = copy.writes.find(name);
    return it == copy.writes.end() ? 0 : it->second;
}

// What a store or delete of the slot's key left.
void key_copy_set(std::string_view name, bool has) {
    auto& copy = key_copy();
    std::lock_guard lock(copy.mutex);
    key_copy_mark(copy, name, has);
    ++copy.writes[std::string(name)];
}

bool key_copy_has(std::string_view name) {
    auto& copy = key_copy();
    std::lock_guard lock(copy.mutex);
    return copy.present.contains(name);
}

const auto& keys_log() {
    static const auto log = logger("quillmar_desktop::keys");
    return log;
}

// The region probe runs as a task of its own; the command that stored the key has already
// rebuilt the translator and returned.
void spawn_qwen_region_probe(AppState& state, std::string key) {
    const std::optional<boost::asio::any_io_executor> executor = state.task_executor.copy();
    if (!executor) {
        keys_log()->debug("qwen region probe: no runtime to run it");
        return;
    }
    boost::asio::co_spawn(
        *executor,
        [](std::shared_ptr<AppState> state, std::string key) -> boost::asio::awaitable<void> {
            try {
                co_await qwen_region_probe(std::move(state), std::move(key));
            } catch (...) {
                log_current_panic("qwen region probe");
            }
        }(state.shared_from_this(), std::move(key)),
        boost::asio::detached);
}

struct QwenRegionTable {
    std::mutex mutex;
    std::vector<QwenRegion> regions = qwen_regions_builtin();
};

QwenRegionTable& qwen_region_table() {
    static QwenRegionTable table;
    return table;
}

constexpr std::chrono::seconds kModelListTimeout{8};
constexpr std::chrono::seconds kChatTimeout{10};

// What one region made of the key.
enum class RegionVerdict { accepted, rejected, undecided };

RegionVerdict verdict_of(std::uint16_t status) {
    if (status >= 200 && status <= 299) return RegionVerdict::accepted;
    if (status == 401 || status == 403) return RegionVerdict::rejected;
    return RegionVerdict::undecided;
}

HttpRequest qwen_request(std::string method, std::string url, const std::string& key,
                         std::chrono::seconds timeout) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({"Authorization", "Bearer " + key});
    request.timeout = timeout;
    request.secrets = {key};
    return request;
}

// Accepted, rejected, or the failure text of one region. Answer bodies are never read.
boost::asio::awaitable<std::expected<RegionVerdict, std::string>> qwen_region_try(
    HttpClient& http, const QwenRegion& region, const std::string& key) {
    HttpRequest list = qwen_request("GET", region.base_url + "/models", key, kModelListTimeout);
    {
        auto answer = co_await http.open(std::move(list));
        if (answer) {
            const RegionVerdict verdict = verdict_of(answer->status());
            if (verdict != RegionVerdict::undecided) co_return verdict;
        }
    }
    HttpRequest chat =
        qwen_request("POST", region.base_url + "/chat/completions", key, kChatTimeout);
    chat.headers.push_back({"Content-Type", "application/json"});
    chat.body = json::dump(
        nlohmann::json{{"model", "qwen-turbo"},
                       {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})},
                       {"max_tokens", 1}});
    auto answer = co_await http.open(std::move(chat));
    if (!answer) co_return std::unexpected(std::move(answer.error().message));
    const RegionVerdict verdict = verdict_of(answer->status());
    if (verdict != RegionVerdict::undecided) co_return verdict;
    co_return std::unexpected(fmt::format("HTTP {}", answer->status()));
}

}  // namespace

std::optional<bool> key_presence_read(std::string_view name) {
    const auto stored = win::credential_lookup(name);
    if (!stored) return std::nullopt;
    return stored->has_value();
}

void key_slots_load(const KeyPresenceRead& read) {
    auto& copy = key_copy();
    for (const auto& slot : key_slots()) {
        const std::uint64_t writes = [&] {
            std::lock_guard lock(copy.mutex);
            return key_copy_writes(copy, slot.name);
        }();
        const std::optional<bool> has = read(slot.name);
        if (!has) continue;  // the store could not tell: the slot stays as it is
        std::lock_guard lock(copy.mutex);
        // A key stored or deleted while the slot was read is newer than what was read.
        if (key_copy_writes(copy, slot.name) == writes) key_copy_mark(copy, slot.name, *has);
    }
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

std::vector<QwenRegion> qwen_regions_builtin() {
    return {
        {"新加坡（国际版）", provider_endpoints_builtin().qwen_mt},
        {"美国（弗吉尼亚）", "https://dashscope-us.aliyuncs.com/compatible-mode/v1"},
        {"中国（北京）", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
    };
}

std::vector<QwenRegion> qwen_regions() {
    auto& table = qwen_region_table();
    std::lock_guard lock(table.mutex);
    return table.regions;
}

std::vector<QwenRegion> qwen_regions_replace(std::vector<QwenRegion> regions) {
    auto& table = qwen_region_table();
    std::lock_guard lock(table.mutex);
    std::swap(table.regions, regions);
    return regions;
}

boost::asio::awaitable<void> qwen_region_probe(std::shared_ptr<AppState> state, std::string key) {
    const std::shared_ptr<HttpClient> http = http_client_new();
    std::vector<std::string> failures;
    const std::vector<QwenRegion> regions = qwen_regions();
    for (const QwenRegion& region : regions) {
        auto verdict = co_await qwen_region_try(*http, region, key);
        if (!verdict) {
            failures.push_back(fmt::format("{}: {}", region.label, verdict.error()));
            continue;
        }
        if (*verdict == RegionVerdict::rejected) {
            failures.push_back(fmt::format("{}: 401", region.label));
            continue;
        }
        // The keyring and the rebuild may wait: the blocking pool's work, not this task's.
        const bool chosen = co_await await_blocking(*state, [&] {
            // Two probes of two quick key changes may end in either order: only the probe of
            // the key stored now may choose the region, or the older key's region would send
            // every Qwen request of the newer key to the wrong endpoint. A store that cannot
            // be read now (a keyring locked meanwhile) is no sign of a newer key.
            if (const auto stored = win::credential_lookup("qwen"); stored && *stored != key)
                return false;
            // A failed write leaves the catalogue's endpoint in use; the key still works
            // there when its region is the default one.
            (void)win::credential_set("qwen_base_url", region.base_url);
            translator_rebuild(*state);
            return true;
        });
        if (!chosen) {
            keys_log()->debug("qwen region probe: the key was replaced meanwhile; nothing stored");
            co_return;
        }
        emit_toast(*state, "info", fmt::format("Qwen 密钥属于{}区域，已自动设置", region.label));
        co_return;
    }
    emit_toast(*state, "error",
               fmt::format("这个密钥在三个区域都不能用（{}）。请检查密钥是否复制完整。",
                           fmt::join(failures, "；")));
}

}  // namespace quillmar::desktop
