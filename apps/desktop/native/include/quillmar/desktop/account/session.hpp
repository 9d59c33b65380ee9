// The gateway sign-in as the rest of the program sees it: storing the session token after a
// sign-in, clearing it at sign-out or when the gateway no longer takes it, and the account
// status the front end asks for. The token itself comes from `session_token` (app.hpp).
//
// Storing and clearing rebuild the translator, whose gateway client carries the token it was
// built with, and then send `account_changed`. Both may wait on the credential store: never
// call them on the GTK thread.
#pragma once

#include <expected>
#include <string>

#include "quillmar/core/support/record.hpp"
#include "quillmar/core/translate/account.hpp"

namespace quillmar::desktop {

struct AppState;

// Writes the token to the credential entry "session" (on failure: the store's error text,
// nothing else changed), sets the mainland-China consent flag from the account, rebuilds
// the translator and sends `account_changed`.
std::expected<void, std::string> session_store(AppState& state, const SignedIn& signed_in);

// Clears the consent flag; deletes the "session" entry and rebuilds the translator when
// there is one, or when the store cannot tell and the last known copy holds a token (a
// failed delete is ignored); sends `account_changed` in every case. A token that comes only
// from QUILLMAR_TOKEN is left alone.
void session_clear(AppState& state);

// The result of `account_status`.
struct AccountStatus {
    bool cloud = false;      // the current translator translates through the gateway
    bool signed_in = false;  // `session_token` yields a token now
    std::string server;      // the gateway's base address, trimmed, no trailing "/"
};

// Never fails and never waits: the token comes from the store's in-memory copy.
AccountStatus account_status(AppState& state);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::AccountStatus> {
    static constexpr std::string_view name = "AccountStatus";
    static constexpr auto fields = std::tuple{
        field("cloud", &desktop::AccountStatus::cloud),
        field("signed_in", &desktop::AccountStatus::signed_in),
        field("server", &desktop::AccountStatus::server),
    };
};

}  // namespace quillmar::json
