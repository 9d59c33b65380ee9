// The player's secrets: provider API keys, the gateway sign-in token ("session"), the Qwen
// region's base URL ("qwen_base_url", "<slot>_base_url"). They live in the system's secret
// store, never in config.json or any other file of ours, and never reach a log line or an
// error text.
//
// An entry is addressed by a short name; the store keeps it under the target name
// "Quillmar AI/" + name. Entries that earlier versions wrote under "Morvel AI/" or
// "Tovenik/" are moved to the current name on their first read and removed, all three
// generations at once, by `credential_delete`.
//
// On Linux the store is the Secret Service (gnome-keyring, KWallet, ...): one item per entry,
// labelled with its target name and found by it. A keyring may have to be unlocked first,
// and the service may show the player a prompt and wait for the answer, so every function
// here except `credential_session_copy` may block for as long as the player takes: never
// call them on the GTK thread. They may be called from any other thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::win {

// Target name prefixes, newest first: every write goes under the first.
inline constexpr std::string_view kCredentialPrefix = "Quillmar AI/";
inline constexpr std::string_view kCredentialEarlierPrefixes[] = {"Morvel AI/", "Tovenik/"};

// The entry of the gateway sign-in token.
inline constexpr std::string_view kSessionEntry = "session";

// A failed read, write or delete. `message` is "CredReadW failed", "CredWriteW failed" or
// "CredDeleteW failed";
// `cause` is the secret store's reason (its own message, or "not found" for a delete of a
// missing entry). Neither ever holds the secret.
struct CredentialError {
    std::string message;
    std::string cause;

    // The text shown to the player: the message followed by ": " and the cause.
    std::string text() const;
};

inline constexpr std::string_view kCredentialReadFailed = "CredReadW failed";
inline constexpr std::string_view kCredentialWriteFailed = "CredWriteW failed";
inline constexpr std::string_view kCredentialDeleteFailed = "CredDeleteW failed";

// The value stored under one full target name, or none: a missing entry, an empty value, a
// value that is not UTF-8 and any failure of the store (no session bus, no Secret Service,
// a refused unlock) all read as none.
std::optional<std::string> credential_read_target(std::string_view target);

// The value of entry `name`, or none; it never fails. When only an earlier generation holds
// the entry ("Morvel AI/" first, then "Tovenik/"), its value is written under the current
// name and, once that write has succeeded, the earlier entry is removed; when the write
// fails the earlier entry stays. Either way the value found is returned.
std::optional<std::string> credential_get(std::string_view name);

// As `credential_get`, for callers that must not take "could not read" for "no entry": a
// store that could not answer (no Secret Service, a keyring left locked) is an error,
// "CredReadW failed" with the store's reason.
std::expected<std::optional<std::string>, CredentialError> credential_lookup(
    std::string_view name);

// Stores `value` (its UTF-8 bytes) as entry `name`, replacing any earlier value. Without a
// reachable secret store this fails with "CredWriteW failed": nothing is written elsewhere.
std::expected<void, CredentialError> credential_set(std::string_view name, std::string_view value);

// Removes entry `name` in all three generations. The earlier ones are removed first and
// their failures ignored; the current one decides the result, and a missing current entry is
// a failure ("CredDeleteW failed", cause "not found"). Callers delete only entries they
// know to be present, or ignore the error.
std::expected<void, CredentialError> credential_delete(std::string_view name);

// ---- The in-memory copy of the "session" entry ----
//
// The sign-in token is looked up on the GTK thread (whether closing the main window quits,
// the tray menu, building the translator), where waiting on a keyring prompt would freeze
// the window. The store therefore keeps a copy of that one entry: every `credential_get`,
// `credential_set` and `credential_delete` of "session" updates it with what the store then
// holds, and `credential_session_load` fills it at start-up. A read or delete that the store
// could not answer (no Secret Service, a keyring left locked) leaves the copy as it was.

// Reads the "session" entry (as `credential_get`, migration included) into the copy.
// Blocking: start-up calls it once on a worker thread.
void credential_session_load();

// The copy: the "session" entry's value, or none when there is none or when it has been
// neither loaded nor written yet. Never touches the secret store: safe on the GTK thread.
std::optional<std::string> credential_session_copy();

}  // namespace quillmar::win
