// The credential store's backend on the Secret Service, through libsecret. Every entry is
// one item of a schema of ours whose single attribute is the full target name (also the
// item's label, which is what the player sees in a keyring manager). Items are written into
// the default collection (the "login" keyring). libsecret's synchronous calls run a main
// loop of their own on the calling thread, so they work from any worker thread.
#include <libsecret/secret.h>

#include <atomic>
#include <memory>

#include "credential_backend.hpp"
#include "quillmar/core/support/log.hpp"

namespace quillmar::win::backend {
namespace {

const auto& credentials_log() {
    static const auto log = logger("quillmar_win::credentials");
    return log;
}

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.quillmarai.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

std::string error_text(const ErrorPtr& error) {
    return error && error->message ? error->message : "unknown error of the Secret Service";
}

// An item that a search found but whose secret it could not load: its keyring stays
// locked (the unlock prompt was dismissed or could not be shown).
constexpr std::string_view kLocked = "the keyring is locked";

// A start without a reachable Secret Service, or with a keyring left locked, fails every
// read the same way: the first failure of each kind says so once, the rest are details.
void read_failed(const std::string& target, const std::string& reason, bool locked) {
    static std::atomic<bool> warned_unreachable{false};
    static std::atomic<bool> warned_locked{false};
    std::atomic<bool>& warned = locked ? warned_locked : warned_unreachable;
    if (!warned.exchange(true)) {
        if (locked)
            credentials_log()->warn("the keyring is locked: keys and sign-in can't be read");
        else
            credentials_log()->warn("no Secret Service: keys and sign-in are not stored ({})",
                                    reason);
    }
    credentials_log()->debug("reading a credential failed target={} error={}", target, reason);
}

// Every item of ours stored under `target`, locked ones included; the search asks the
// service to unlock them (which may prompt the player) and, with `load_secrets`, to hand
// over their values.
std::expected<ItemsPtr, std::string> find_items(const std::string& target, bool load_secrets) {
    GError* raw = nullptr;
    const ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    if (ErrorPtr error(raw); error || !service) return std::unexpected(error_text(error));
    const TablePtr attributes(secret_attributes_build(schema(), "target", target.c_str(), nullptr));
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    if (load_secrets) flags = static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_LOAD_SECRETS);
    ItemsPtr items(secret_service_search_sync(service.get(), schema(), attributes.get(), flags,
                                              nullptr, &raw));
    if (ErrorPtr error(raw); error) return std::unexpected(error_text(error));
    return items;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> secret_read(const std::string& target) {
    auto items = find_items(target, true);
    if (!items) {
        read_failed(target, items.error(), false);
        return std::unexpected(std::move(items.error()));
    }
    if (!*items) return std::nullopt;
    for (GList* l = items->get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        const ValuePtr value(secret_item_get_secret(item));
        if (!value) continue;  // left locked
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes, length);
    }
    read_failed(target, std::string(kLocked), true);
    return std::unexpected(std::string(kLocked));
}

std::expected<void, std::string> secret_write(const std::string& target, std::string_view value) {
    // The exact bytes, with their length: a value is never cut at a NUL.
    const ValuePtr secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), secret.get(), nullptr, &raw, "target",
        target.c_str(), nullptr);
    const ErrorPtr error(raw);
    if (!stored || error) return std::unexpected(error_text(error));
    return {};
}

std::expected<bool, std::string> secret_delete(const std::string& target) {
    // Found one by one rather than cleared by attributes: a clear skips a locked item and
    // reports it as missing, which would pass a sign-out that left the token behind.
    auto items = find_items(target, false);
    if (!items) return std::unexpected(std::move(items.error()));
    bool removed = false;
    for (GList* l = items->get(); l != nullptr; l = l->next) {
        GError* raw = nullptr;
        const gboolean deleted =
            secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
        if (ErrorPtr error(raw); error || !deleted) return std::unexpected(error_text(error));
        removed = true;
    }
    return removed;
}

}  // namespace quillmar::win::backend
