// For a test program whose keyring is locked and must stay locked, its unlock prompt never
// answered (as when the player dismisses it): register the keyring with
//
//   [[maybe_unused]] const auto* const keyring = quillmar::test::keyring_without_prompter();
//
// and lock it with `keyring_lock_all()`. The program needs libsecret.
#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "keyring.hpp"

namespace quillmar::test {

// The private keyring, on a bus whose prompter finds no display to show on: the display
// is gone before the bus starts.
inline KeyringEnvironment* keyring_without_prompter() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    return KeyringEnvironment::add();
}

// Locks every collection of the keyring.
inline void keyring_lock_all() {
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GList* collections = secret_service_get_collections(service);
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    ASSERT_EQ(error, nullptr) << error->message;
}

}  // namespace quillmar::test
