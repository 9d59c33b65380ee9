// The key, provider and glossary commands against a real Secret Service (gnome-keyring on a
// private session bus) and the real catalogue and glossaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_caller.hpp"
#include "keyring.hpp"
#include "log_capture.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/desktop/commands/keys.hpp"
#include "quillmar/win/credentials.hpp"
#include "scoped_env.hpp"

namespace quillmar::desktop {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;

// The initializer runs during static initialization, before any test body. Nothing reads the
// pointer afterwards, hence maybe_unused.
[[maybe_unused]] const auto* const keyring = test::KeyringEnvironment::add();

// GoogleTest builds a new fixture for each test, so data folder, state and dispatcher start
// afresh. The credential functions and key_slots_load take no state, so what they hold is not tied
// to a fixture; tests that store a key delete it again through set_key with a blank value.
class KeyCommands : public ::testing::Test {
  protected:
    // Building the arguments as a JSON object escapes quotes and control characters, such as the
    // newline one test puts in a key, before `call` parses the text again.
    Answer set_key(std::string_view name, std::string_view key) {
        return app.call("set_api_key", nlohmann::json{{"name", name}, {"key", key}}.dump());
    }
    // `has` of one slot in key_list, and in key_status.
    std::pair<bool, bool> has(std::string_view name) {
        const auto list = nlohmann::json::parse(app.call("key_list").text);
        const auto status = nlohmann::json::parse(app.call("key_status").text);
        bool listed = false;
        // A slot missing from key_list leaves `listed` false, while `at` below throws for a name
        // missing from key_status, so an unknown name fails the test instead of reading as "no
        // key".
        for (const auto& slot : list)
            if (slot["name"] == name) listed = slot["has"];
        return {listed, status.at(std::string(name))};
    }

    // Declared before `app`, so the capture is in place while the state and runtime are built and
    // is destroyed only after them.
    test::LogCapture logs;
    testing::CommandCaller app;
};

TEST_F(KeyCommands, ListAndStatusFollowTheCatalogueSlots) {
    const auto list = nlohmann::json::parse(app.call("key_list").text);
    std::vector<std::string> names;
    for (const auto& slot : list) names.push_back(slot["name"]);
    EXPECT_THAT(names,
                ::testing::ElementsAre("anthropic", "openai", "gemini", "deepseek", "qwen",
                                       "openrouter", "groq", "cerebras", "deepl", "google_cloud"));
    // The indexes rest on the order checked just above: 1 is openai, 4 is qwen.
    EXPECT_EQ(list[1]["env"], "OPENAI_API_KEY");
    EXPECT_EQ(list[4]["env"], "DASHSCOPE_API_KEY");
    // Slot names in byte order.
    const std::string status = app.call("key_status").text;
    // Checked on the raw text, because nlohmann::json sorts object keys when it parses and would
    // hide the order that was sent.
    EXPECT_THAT(status, ::testing::StartsWith(R"({"anthropic":)"));
    EXPECT_THAT(status, ::testing::EndsWith(R"("qwen":false})"));
}

TEST_F(KeyCommands, StoresTheTrimmedKeyAndNeverShowsIt) {
    const std::string key = "sk-test-0123456789abcdef";
    // Kept to compare with the translator after the call: a different one shows that the command
    // replaced it.
    const auto before = translator_current(*app.state);
    // U+3000 is the ideographic space, three bytes in UTF-8, so trimming ASCII whitespace alone
    // would leave it at the end of the stored key.
    const Answer stored = set_key("openai", "  " + key + "\u3000\n");
    ASSERT_TRUE(stored.ok) << stored.text;
    EXPECT_EQ(stored.text, "null");
    EXPECT_EQ(win::credential_get("openai"), key);
    EXPECT_NE(translator_current(*app.state), before);  // rebuilt with the new key
    EXPECT_EQ(has("openai"), std::pair(true, true));
    EXPECT_EQ(has("anthropic"), std::pair(false, false));
    // The copy read at start-up agrees with the store.
    key_slots_load();
    EXPECT_EQ(has("openai"), std::pair(true, true));

    // The search is for the key's tail, not the whole key, so an answer that masked only the
    // "sk-test-" part would fail too.
    for (const char* command : {"key_list", "key_status"})
        EXPECT_THAT(app.call(command).text, Not(HasSubstr("0123456789abcdef")));
    for (const auto& event : logs.events())
        EXPECT_THAT(event.message, Not(HasSubstr("0123456789abcdef"))) << event.target;

    // Blank deletes the key and the region address that went with it.
    ASSERT_TRUE(win::credential_set("openai_base_url", "https://127.0.0.1:9/v1"));
    // Spaces and a tab instead of an empty string show that trimming comes before the check for
    // blank.
    ASSERT_TRUE(set_key("openai", " \t ").ok);
    EXPECT_EQ(win::credential_get("openai"), std::nullopt);
    EXPECT_EQ(win::credential_get("openai_base_url"), std::nullopt);
    EXPECT_EQ(has("openai"), std::pair(false, false));
}

TEST_F(KeyCommands, RefusalsLeaveStoreAndTranslatorAlone) {
    const auto before = translator_current(*app.state);
    // Names must match exactly: another case or a trailing space is refused, though the key itself
    // is trimmed. "openai_base_url" is a name the store does use, yet it is not a slot this
    // command may write.
    for (const char* name : {"Anthropic", "openai ", "", "openai_base_url", "mock"}) {
        const Answer answer = set_key(name, "sk-never-stored");
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.text, fmt::format("unknown key '{}'", name));
    }
    // The refused "Anthropic" must not have landed in the lower-case slot.
    EXPECT_EQ(win::credential_get("anthropic"), std::nullopt);
    // Deleting a key that is not there is the store's error, and nothing is rebuilt; the
    // stray base address of the slot stays.
    ASSERT_TRUE(win::credential_set("gemini_base_url", "https://127.0.0.1:9/"));
    const Answer missing = set_key("gemini", "");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "CredDeleteW failed: not found");
    EXPECT_EQ(win::credential_get("gemini_base_url"), "https://127.0.0.1:9/");
    // `before` was taken ahead of the loop, so this covers the five refused names as well as the
    // failed deletion.
    EXPECT_EQ(translator_current(*app.state), before);
}

TEST_F(KeyCommands, AKeyStoredElsewhereShowsOnceLoaded) {
    // Written straight to the store, not through set_api_key, so the load has to pick it up.
    ASSERT_TRUE(win::credential_set("deepl", "deepl-key"));
    key_slots_load();
    EXPECT_EQ(has("deepl"), std::pair(true, true));
    ASSERT_TRUE(set_key("deepl", "").ok);
}

// The start-up load reads a slot, then records what it read: a key stored or deleted in
// between is newer and stays.
TEST_F(KeyCommands, AKeyChangedWhileTheLoadReadsWinsOverTheLoad) {
    ASSERT_TRUE(win::credential_set("groq", "groq-key"));
    // The reader takes its value first, then changes the slot, and returns the value that is now
    // stale. For groq it reads a stored key, deletes it and still returns the old reading; the
    // slot must end as false. For openai the key lands after the read and must end as true. The
    // command is answered inside the reader, so the load must not hold a lock across the read that
    // set_api_key needs.
    key_slots_load([&](std::string_view name) {
        const auto read = key_presence_read(name);
        if (name == "openai") EXPECT_TRUE(set_key("openai", "sk-landed").ok);
        if (name == "groq") EXPECT_TRUE(set_key("groq", "").ok);
        return read;
    });
    EXPECT_EQ(has("openai"), std::pair(true, true));
    EXPECT_EQ(has("groq"), std::pair(false, false));
    ASSERT_TRUE(set_key("openai", "").ok);

    // A store that cannot tell leaves the slot as it is.
    ASSERT_TRUE(set_key("deepl", "deepl-key").ok);
    // An empty optional means "unknown", unlike an optional holding false, which would mean that
    // no key is stored.
    key_slots_load([](std::string_view) { return std::optional<bool>(); });
    EXPECT_EQ(has("deepl"), std::pair(true, true));
    ASSERT_TRUE(set_key("deepl", "").ok);
}

// ---- providers ----

TEST_F(KeyCommands, ProvidersShowStoredAndEnvironmentKeys) {
    // The openai rows' `has_key`, and whether any row shows the key.
    const auto openai_rows = [&] {
        const std::string text = app.call("get_providers").text;
        // Both keys used in this test start with "sk-", so one search covers the environment's key
        // and the stored one.
        EXPECT_THAT(text, Not(HasSubstr("sk-")));
        std::vector<bool> has_key;
        for (const auto& row : nlohmann::json::parse(text))
            if (row["kind"] == "openai") has_key.push_back(row["has_key"]);
        return has_key;
    };
    // Each(...) also matches an empty list, so without this check the expectations below could
    // pass with no openai row at all.
    ASSERT_FALSE(openai_rows().empty());
    EXPECT_THAT(openai_rows(), ::testing::Each(false));
    {
        const test::ScopedEnv env("OPENAI_API_KEY", "sk-from-the-environment");
        // The variable is set after the translator was built, so a rebuild has to come before the
        // rows are read. set_key needs no such call, since the command rebuilds by itself.
        translator_rebuild(*app.state);
        EXPECT_THAT(openai_rows(), ::testing::Each(true));
        EXPECT_EQ(has("openai"), std::pair(false, false));  // nothing stored
    }
    // The scope's end has undone the variable; this rebuild lets the rows drop it.
    translator_rebuild(*app.state);
    EXPECT_THAT(openai_rows(), ::testing::Each(false));
    ASSERT_TRUE(set_key("openai", "sk-stored-key").ok);
    EXPECT_THAT(openai_rows(), ::testing::Each(true));
    EXPECT_EQ(has("openai"), std::pair(true, true));
    ASSERT_TRUE(set_key("openai", "").ok);
    EXPECT_THAT(openai_rows(), ::testing::Each(false));

    // The keyless local server of the catalogue: listed, offered, needing no key.
    const auto rows = nlohmann::json::parse(app.call("get_providers").text);
    // The projection compares only the ids, so `local` still points to the whole row.
    const auto local = std::ranges::find(
        rows, "local-qwen", [](const auto& row) { return row["id"].template get<std::string>(); });
    ASSERT_NE(local, rows.end());
    EXPECT_EQ((*local)["kind"], "openaicompatible");
    EXPECT_EQ((*local)["enabled"], true);
    // True with no key stored: for a provider that needs none, has_key does not mean that a key
    // exists.
    EXPECT_EQ((*local)["has_key"], true);
    for (const auto& event : logs.events()) EXPECT_THAT(event.message, Not(HasSubstr("sk-")));
}

// ---- glossary search ----

TEST(GlossarySearchCommand, QueryIsTrimmedAndLowerCasedAndHitsAreCapped) {
    testing::CommandCaller app;
    const auto glossary = translator_glossary(*translator_current(*app.state), GameId::dota2);
    // The glossary must hold more than 80 entries, or the count of 80 below would not show a cap.
    ASSERT_GT(glossary->entries.size(), 80u);

    const auto all =
        nlohmann::json::parse(app.call("glossary_search", R"({"game":"dota2","query":""})").text);
    ASSERT_EQ(all.size(), 80u);
    // An empty query matches everything, so the hits are the glossary's first 80 entries in its
    // own order.
    for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(all[i]["id"], glossary->entries[i].id) << i;
    // Keys in the order of the hit record.
    EXPECT_THAT(app.call("glossary_search", R"({"game":"dota2","query":""})").text,
                ::testing::StartsWith(R"([{"id":)"));

    const std::string bb = app.call("glossary_search", R"({"game":"dota2","query":" BB "})").text;
    EXPECT_EQ(bb, app.call("glossary_search", R"({"game":"dota2","query":"bb"})").text);
    const auto hits = nlohmann::json::parse(bb);
    ASSERT_FALSE(hits.empty());
    for (const auto& hit : hits) {
        const auto& entry =
            *std::ranges::find(glossary->entries, hit["id"].get<std::string>(), &Entry::id);
        // A hit may come from the id, an alias or a name in any language. Aliases and names are
        // lower-cased here as the query is, so an alias "BB" counts for "bb"; the id is searched
        // as it stands.
        bool found = entry.id.find("bb") != std::string::npos;
        for (const auto& alias : entry.aliases)
            found |= text_to_lower(alias).find("bb") != std::string::npos;
        for (const auto& [lang, name] : entry.names)
            found |= text_to_lower(name).find("bb") != std::string::npos;
        EXPECT_TRUE(found) << hit["id"];
        // The aliases sent to the page must not begin with "=", whereas the entry's own aliases
        // are searched above with whatever prefix they carry.
        for (const auto& alias : hit["aliases"])
            EXPECT_FALSE(alias.get<std::string>().starts_with("="));
    }
}

}  // namespace
}  // namespace quillmar::desktop
