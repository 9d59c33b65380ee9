// The credential store against a real Secret Service: gnome-keyring on a session bus of the
// test's own, with a fresh login keyring in a temporary folder.
#include "quillmar/win/credentials.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>
#include <iterator>
#include <string>

#include "keyring.hpp"

namespace quillmar::win {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const auto* const keyring = test::KeyringEnvironment::add();

// The store's item form, written around the store to plant earlier generations and values
// the store itself would never write.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.quillmarai.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &s;
}

void plant(const std::string& target, std::string_view bytes) {
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value,
                                      nullptr, &error, "target", target.c_str(), nullptr);
    secret_value_unref(value);
    ASSERT_EQ(error, nullptr) << error->message;
}

bool present(const std::string& target) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "target",
                                                            target.c_str(), nullptr);
    EXPECT_EQ(error, nullptr);
    if (!value) return false;
    secret_value_unref(value);
    return true;
}

// Whether any file under `folder` holds `needle` as plain bytes.
bool any_file_holds(const fs::path& folder, std::string_view needle) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        if (content.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(Credentials, RoundTripReplaceAndDelete) {
    const std::string value = "ключ-🔑-sk-0123456789";
    ASSERT_TRUE(credential_set("deepl", "first"));
    ASSERT_TRUE(credential_set("deepl", value));  // replaces
    EXPECT_EQ(credential_get("deepl"), value);
    EXPECT_EQ(credential_read_target("Quillmar AI/deepl"), value);
    EXPECT_EQ(credential_get("deepL"), std::nullopt);  // names are exact
    // The keyring holds it, but no file shows it in clear.
    EXPECT_FALSE(any_file_holds(test::KeyringEnvironment::folder(), "0123456789"));

    ASSERT_TRUE(credential_delete("deepl"));
    EXPECT_EQ(credential_get("deepl"), std::nullopt);
    EXPECT_FALSE(present("Quillmar AI/deepl"));

    // A second delete finds nothing: that is a failure, as callers rely on.
    const auto missing = credential_delete("deepl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "CredDeleteW failed");
    EXPECT_EQ(missing.error().text(), "CredDeleteW failed: not found");
}

TEST(Credentials, EmptyAndNonUtf8ValuesReadAsNone) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"latin1", "caf\xE9"},
        {"lone_continuation", "ab\x80"},
    };
    for (const auto& c : cases) {
        plant(std::string("Quillmar AI/") + c.name, c.bytes);
        EXPECT_EQ(credential_get(c.name), std::nullopt) << c.name;
        // ... also through an earlier generation, which is then not moved
        plant(std::string("Tovenik/") + c.name + "_old", c.bytes);
        EXPECT_EQ(credential_get(std::string(c.name) + "_old"), std::nullopt) << c.name;
        EXPECT_FALSE(present(std::string("Quillmar AI/") + c.name + "_old")) << c.name;
    }
    // A value stored through the store with an empty text reads as none too.
    ASSERT_TRUE(credential_set("blank", ""));
    EXPECT_EQ(credential_get("blank"), std::nullopt);
}

TEST(Credentials, EarlierGenerationsMoveOnFirstRead) {
    // Only the oldest: moved to the current name and gone from the old one.
    plant("Tovenik/openai", "sk-old");
    EXPECT_EQ(credential_get("openai"), "sk-old");
    EXPECT_TRUE(present("Quillmar AI/openai"));
    EXPECT_FALSE(present("Tovenik/openai"));
    EXPECT_EQ(credential_read_target("Quillmar AI/openai"), "sk-old");

    // Both earlier ones: the newer is read and moved, the oldest stays until a delete.
    plant("Morvel AI/qwen", "from-morvel");
    plant("Tovenik/qwen", "from-tovenik");
    EXPECT_EQ(credential_get("qwen"), "from-morvel");
    EXPECT_FALSE(present("Morvel AI/qwen"));
    EXPECT_TRUE(present("Tovenik/qwen"));
    EXPECT_EQ(credential_get("qwen"), "from-morvel");  // the current one wins now
    ASSERT_TRUE(credential_delete("qwen"));
    for (const char* target : {"Quillmar AI/qwen", "Morvel AI/qwen", "Tovenik/qwen"})
        EXPECT_FALSE(present(target)) << target;

    // A name found only under an earlier prefix: a delete removes it there and still fails
    // for the missing current entry.
    plant("Morvel AI/gemini", "g");
    const auto deleted = credential_delete("gemini");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "CredDeleteW failed");
    EXPECT_FALSE(present("Morvel AI/gemini"));
}

TEST(Credentials, SessionCopyFollowsTheStore) {
    EXPECT_EQ(credential_session_copy(), std::nullopt);  // neither loaded nor written yet

    ASSERT_TRUE(credential_set("session", "tok-1"));
    EXPECT_EQ(credential_session_copy(), "tok-1");
    ASSERT_TRUE(credential_set("other", "x"));  // other entries leave it alone
    EXPECT_EQ(credential_session_copy(), "tok-1");
    ASSERT_TRUE(credential_set("session", ""));  // reads back as none
    EXPECT_EQ(credential_session_copy(), std::nullopt);
    ASSERT_TRUE(credential_set("session", "tok-2"));
    ASSERT_TRUE(credential_delete("session"));
    EXPECT_EQ(credential_session_copy(), std::nullopt);

    // Written around the store (another program, an earlier version): the start-up load
    // finds it, moving it from the earlier generation.
    plant("Morvel AI/session", "tok-3");
    EXPECT_EQ(credential_session_copy(), std::nullopt);
    credential_session_load();
    EXPECT_EQ(credential_session_copy(), "tok-3");
    EXPECT_TRUE(present("Quillmar AI/session"));

    // A failed delete of a missing entry still leaves the copy matching the store: empty.
    ASSERT_TRUE(credential_delete("session"));
    plant("Quillmar AI/session", "tok-4");
    EXPECT_EQ(credential_get("session"), "tok-4");
    EXPECT_EQ(credential_session_copy(), "tok-4");
    ASSERT_TRUE(credential_delete("session"));
    EXPECT_FALSE(credential_delete("session"));
    EXPECT_EQ(credential_session_copy(), std::nullopt);
}

}  // namespace
}  // namespace quillmar::win
