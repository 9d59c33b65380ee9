#include "quillmar/win/credentials.hpp"

#include <mutex>

#include "credential_backend.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar::win {
namespace {

std::string target_of(std::string_view prefix, std::string_view name) {
    std::string target(prefix);
    target += name;
    return target;
}

// A stored value counts only when it is non-empty UTF-8.
std::optional<std::string> readable(std::optional<std::string> bytes) {
    if (!bytes || bytes->empty() || sanitize_utf8(*bytes) != *bytes) return std::nullopt;
    return bytes;
}

// The copy of the "session" entry. `ops` serialises the store operations on that entry, so
// the copy is always set from the last of them; it is held across the slow store calls, but
// only worker threads take it. `copy_mutex` guards the copy alone and is held only to read
// or replace it, so the GTK thread never waits on the store.
struct SessionCopy {
    std::mutex ops;
    std::mutex copy_mutex;
    std::optional<std::string> value;
};

SessionCopy& session_copy() {
    static SessionCopy copy;
    return copy;
}

void session_copy_store(std::optional<std::string> value) {
    SessionCopy& copy = session_copy();
    std::lock_guard lock(copy.copy_mutex);
    copy.value = std::move(value);
}

// Holds the session operations' lock when `name` is the session entry.
std::unique_lock<std::mutex> session_ops_lock(std::string_view name) {
    if (name != kSessionEntry) return {};
    return std::unique_lock(session_copy().ops);
}

// A read that the store answered: the entry's value or none. The error says that the store
// could not tell (unreachable, or the entry stays locked).
using CheckedRead = std::expected<std::optional<std::string>, std::string>;

CheckedRead read_checked(const std::string& target) {
    auto bytes = backend::secret_read(target);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return readable(std::move(*bytes));
}

CheckedRead get_unlocked(std::string_view name) {
    auto current = read_checked(target_of(kCredentialPrefix, name));
    if (!current || *current) return current;
    for (const std::string_view prefix : kCredentialEarlierPrefixes) {
        const std::string earlier = target_of(prefix, name);
        auto value = read_checked(earlier);
        if (!value) return value;  // an older generation may hold it: the store cannot tell
        if (!*value) continue;
        // Moved only once the current entry holds it; a failed write keeps the earlier one.
        if (backend::secret_write(target_of(kCredentialPrefix, name), **value))
            (void)backend::secret_delete(earlier);
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::string CredentialError::text() const {
    return cause.empty() ? message : message + ": " + cause;
}

std::optional<std::string> credential_read_target(std::string_view target) {
    return read_checked(std::string(target)).value_or(std::nullopt);
}

std::expected<std::optional<std::string>, CredentialError> credential_lookup(
    std::string_view name) {
    const auto lock = session_ops_lock(name);
    auto value = get_unlocked(name);
    // Only an answer of the store replaces the copy: a locked keyring or a missing service
    // says nothing about the token, and taking it for "none" would make a sign-out skip the
    // delete and leave the token for the next start.
    if (!value)
        return std::unexpected(
            CredentialError{std::string(kCredentialReadFailed), std::move(value.error())});
    if (lock) session_copy_store(*value);
    return std::move(*value);
}

std::optional<std::string> credential_get(std::string_view name) {
    return credential_lookup(name).value_or(std::nullopt);
}

std::expected<void, CredentialError> credential_set(std::string_view name, std::string_view value) {
    const auto lock = session_ops_lock(name);
    if (auto written = backend::secret_write(target_of(kCredentialPrefix, name), value); !written)
        return std::unexpected(
            CredentialError{std::string(kCredentialWriteFailed), std::move(written.error())});
    if (lock) session_copy_store(readable(std::string(value)));
    return {};
}

std::expected<void, CredentialError> credential_delete(std::string_view name) {
    const auto lock = session_ops_lock(name);
    for (const std::string_view prefix : kCredentialEarlierPrefixes)
        (void)backend::secret_delete(target_of(prefix, name));
    const auto removed = backend::secret_delete(target_of(kCredentialPrefix, name));
    // Removed, or found missing: the store holds no such entry now. A store that could not
    // be reached may still hold it, so the copy stays.
    if (lock && removed) session_copy_store(std::nullopt);
    if (!removed)
        return std::unexpected(
            CredentialError{std::string(kCredentialDeleteFailed), removed.error()});
    if (!*removed)
        return std::unexpected(CredentialError{std::string(kCredentialDeleteFailed), "not found"});
    return {};
}

void credential_session_load() {
    (void)credential_get(kSessionEntry);
}

std::optional<std::string> credential_session_copy() {
    SessionCopy& copy = session_copy();
    std::lock_guard lock(copy.copy_mutex);
    return copy.value;
}

}  // namespace quillmar::win
