// The credential store's backend on the Secret Service, through libsecret. Every entry is
// one item of a schema of ours whose single attribute is the full target name (also the
// item's label, which is what the player sees in a keyring manager). Items are written into
// the default collection (the "login" keyring). libsecret's synchronous calls run a main
// loop of their own on the calling thread, so they work from any worker thread.
#include <libsecret/secret.h>

#include <memory>

#include "credential_backend.hpp"
#include "quillmar/core/log.hpp"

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

std::string error_text(const ErrorPtr& error) {
    return error && error->message ? error->message : "unknown error of the Secret Service";
}

}  // namespace

std::optional<std::string> secret_read(const std::string& target) {
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "target",
                                                      target.c_str(), nullptr));
    const ErrorPtr error(raw);
    if (error) {
        credentials_log()->warn("reading a credential failed target={} error={}", target,
                                error_text(error));
        return std::nullopt;
    }
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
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
    GError* raw = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &raw, "target", target.c_str(), nullptr);
    const ErrorPtr error(raw);
    if (error) return std::unexpected(error_text(error));
    return removed != FALSE;
}

}  // namespace quillmar::win::backend
