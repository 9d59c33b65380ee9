/*
 * Checks the embedded translations and the code that loads and reads them. The first tests hold
 * the real tables to each other and to the keys in use: a language must match English in keys and
 * placeholders, and an English key must be named by kNativeKeys or by a page. Some of them look at
 * English alone and leave the other languages to the first test. Later tests fill small tables
 * with locale_table_fill and read them with locale_lookup, so a changed translation does not
 * disturb them. The last test returns to the embedded tables through i18n_lookup and
 * ui_error_text.
 */
#include "quillmar/desktop/i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "log_capture.hpp"
#include "quillmar/embedded/web.hpp"

namespace quillmar::desktop {
namespace {

// The multiset counts repeats but forgets order: "{n}+{n}" gives "{n}" twice, while "{a} {b}" and
// "{b} {a}" compare equal, so a translation may reorder its placeholders but not drop or double
// one. Names outside lower-case letters and underscores, such as "{n1}", are not seen.
std::multiset<std::string> placeholders(const std::string& text) {
    static const std::regex re(R"(\{[a-z_]+\})");
    std::multiset<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.insert(it->str());
    return out;
}

// English is the yardstick for the other tables. The ASSERT lines end the test before at() could
// throw on a missing language or key, while the EXPECT lines let it go on and report further
// differences.
TEST(EmbeddedLocales, AllSeventeenShareKeysAndPlaceholders) {
    const auto table = i18n_tables_load();
    ASSERT_EQ(table.size(), 17u);
    const auto& en = table.at("en");
    for (const auto lang : enum_values<Lang>()) {
        const auto code = std::string(enum_word(lang));
        SCOPED_TRACE(code);
        ASSERT_TRUE(table.contains(code));
        const auto& texts = table.at(code);
        // Equal sizes, together with each English key being found below, mean that the two key
        // sets are the same, so a key that exists only in a translation fails here.
        EXPECT_EQ(texts.size(), en.size());
        for (const auto& [key, english] : en) {
            ASSERT_TRUE(texts.contains(key)) << key;
            EXPECT_EQ(placeholders(texts.at(key)), placeholders(english)) << key;
            EXPECT_FALSE(texts.at(key).empty()) << key;
        }
    }
}

// Every key the native side uses, with the placeholders its callers fill.
const std::pair<const char*, std::multiset<std::string>> kNativeKeys[] = {
    {"backend.hotkeys_failed", {"{keys}"}},
    {"backend.restart_failed", {"{error}"}},
    {"backend.window_not_found", {"{game}"}},
    {"backend.folder_only", {}},
    {"backend.hotkey_busy", {"{combo}"}},
    {"backend.hotkey_invalid", {"{combo}"}},
    {"hotkeys.taken", {"{combo}", "{action}"}},
    {"hotkeys.no_key", {"{combo}"}},
    {"hotkeys.translate_chatbox", {}},
    {"hotkeys.composer", {}},
    {"hotkeys.toggle_overlay", {}},
    {"hotkeys.overlay_edit", {}},
    {"hotkeys.mark", {}},
    {"backend.marked", {"{n}"}},
    {"backend.not_recording", {}},
    {"backend.overlay_shown", {}},
    {"backend.overlay_hidden", {}},
    {"backend.overlay_keys", {"{edit}", "{toggle}"}},
    {"backend.finding_window", {}},
    {"backend.name_detected", {"{name}"}},
    {"backend.phase_draft", {}},
    {"backend.phase_playing", {}},
    {"backend.phase_menu", {}},
    {"backend.waiting_window", {"{game}"}},
    {"backend.ocr_failed", {"{error}"}},
    {"backend.capture_failed", {"{error}"}},
    {"backend.no_frames", {}},
    {"backend.window_closed", {}},
    {"backend.config_save_failed", {"{error}"}},
    {"backend.console_log_failed", {"{error}"}},
    {"backend.paddle_failed", {"{error}"}},
    {"backend.paddle_missing", {"{dir}"}},
    {"backend.paddle_no_cyrillic", {}},
    {"backend.recording_started", {"{dir}"}},
    {"backend.recording_failed", {"{error}"}},
    {"backend.recording_saved", {"{dir}"}},
    {"backend.not_sent", {}},
    {"backend.chatbox_empty", {}},
    {"backend.translating", {}},
    {"backend.copied", {}},
    {"backend.stream_port_busy", {"{port}", "{where}"}},
    {"backend.stream_port_invalid", {"{port}", "{where}"}},
    {"backend.stream_port_denied", {"{port}", "{where}"}},
    {"backend.stream_failed", {"{port}", "{where}"}},
    {"settings.stream", {}},
    {"backend.cloud_upgrade", {}},
    {"backend.cloud_busy", {}},
    {"backend.cloud_quota", {}},
    {"backend.cloud_too_long", {}},
    {"backend.cloud_offline", {}},
    {"backend.cloud_error", {}},
    {"backend.cloud_unavailable", {}},
    {"backend.login_needed", {"{where}"}},
    {"backend.no_key", {"{provider}", "{where}"}},
    {"backend.no_provider", {"{where}"}},
    {"backend.provider_declined", {"{provider}"}},
    {"backend.provider_error", {"{provider}"}},
    {"backend.provider_key_refused", {"{provider}", "{where}"}},
    {"backend.provider_offline", {"{provider}"}},
    {"backend.provider_quota", {"{provider}", "{where}"}},
    {"backend.provider_rate_limited", {"{provider}"}},
    {"backend.provider_refused", {"{provider}", "{where}"}},
    {"backend.provider_timeout", {"{provider}"}},
    {"backend.provider_unknown", {"{provider}", "{where}"}},
    {"home.log_awaited_waiting", {"{game}"}},
    {"home.log_following", {"{game}", "{file}"}},
    {"home.log_following_waiting", {"{game}"}},
    {"home.log_not_found_waiting", {"{game}"}},
    {"home.log_unreadable", {"{error}", "{file}", "{game}"}},
    {"home.log_unreadable_waiting", {"{error}", "{game}"}},
    {"notice.autostart_refused", {"{why}"}},
    {"notice.config_reset", {"{file}", "{folder}"}},
    {"notice.config_unreadable", {"{path}"}},
    {"notice.pages_stopped", {}},
    {"notice.pages_stopped_detail", {}},
    {"common.close", {}},
    {"settings.translation", {}},
    {"backend.session_expired", {"{where}"}},
    {"backend.cn_consent_required", {"{where}"}},
    {"backend.code_wrong", {}},
    {"backend.code_expired", {}},
    {"backend.email_invalid", {}},
    {"backend.email_failed", {}},
    {"backend.email_unavailable", {}},
    {"backend.too_many_tries", {}},
    {"backend.account_required", {}},
    {"backend.account_disabled", {}},
    {"backend.login_failed", {}},
    {"backend.login_expired", {}},
    {"backend.login_cancelled", {}},
    {"backend.link_taken", {}},
    {"backend.accounts_unavailable", {}},
    {"common.settings", {}},
    {"settings.account", {}},
    {"update.latest", {}},
    {"update.check_failed", {}},
    {"update.not_configured", {}},
    {"backend.consent_needed", {}},
    {"tray.open", {}},
    {"tray.start", {}},
    {"tray.stop", {}},
    {"tray.overlay_show", {}},
    {"tray.overlay_hide", {}},
    {"tray.overlay_edit", {}},
    {"tray.overlay_edit_done", {}},
    {"tray.reply", {}},
    {"tray.reply_auto", {}},
    {"tray.settings", {}},
    {"tray.updates", {}},
    {"tray.quit", {}},
    {"menu.cut", {}},
    {"menu.copy", {}},
    {"menu.paste", {}},
    {"menu.select_all", {}},
};

// Looks at English only, because the first test already ties the placeholders of the other
// languages to it. A placeholder the callers do not fill fails as much as a missing one, since the
// sets must be equal.
TEST(EmbeddedLocales, HoldTheKeysTheNativeSideLooksUp) {
    const auto table = i18n_tables_load();
    const auto& en = table.at("en");
    for (const auto& [key, expected] : kNativeKeys) {
        ASSERT_TRUE(en.contains(key)) << key;
        EXPECT_EQ(placeholders(en.at(key)), expected) << key;
    }
    // The whole text is fixed here because the placeholder sets above say nothing about order:
    // swapping {edit} and {toggle} would pass them.
    EXPECT_EQ(en.at("backend.overlay_keys"), "{edit} move / resize \u00b7 {toggle} hide / show");
}

// The keys the pages use: the data-i18n attributes of the HTML and every string literal of
// the scripts that names a key of the pages' families.
std::set<std::string> keys_the_pages_use() {
    // Also takes suffixed attributes, such as data-i18n-title="home.start", and keeps the quoted
    // key as group 1.
    static const std::regex attribute(R"re(data-i18n(?:-[a-z]+)?="([^"]+)")re");
    // Matches only a complete double-quoted key of one family, a dot and one name. A key in single
    // quotes or joined from pieces at run time is not found, and a new family has to be added here
    // before its keys count as used by a script. The family group does not capture, so the key is
    // group 1, as in the attribute pattern.
    static const std::regex literal(
        R"re("((?:common|settings|account|overlay|general|advanced|stream|update|tray|home|overlay_win|welcome|hotkeys|composer|feed|input|titlebar|roi|onboarding|errors|backend|translation)\.[a-z0-9_]+)")re");
    std::set<std::string> used;
    const auto& web = embedded::web();
    for (const auto path : web.paths()) {
        const bool html = path.ends_with(".html");
        if (!html && !path.ends_with(".js")) continue;
        // A named copy, because the regex iterators point into the text and it must outlive the
        // loop below.
        const std::string text(*web.find(path));
        // An HTML page is searched for attributes only, so a key named just in an inline script
        // would not be counted.
        const std::regex& re = html ? attribute : literal;
        for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
            used.insert((*it)[1]);
    }
    return used;
}

// Works in both directions: a key used by a page must exist in each table, and a key in the
// English table must have a user. Adding a text without using it therefore fails, as does removing
// one that is still in use.
TEST(EmbeddedLocales, EveryKeyIsUsedAndEveryKeyAPageUsesExists) {
    const auto used = keys_the_pages_use();
    // Without this floor, a pattern or path filter that stopped matching would leave the set empty
    // and the first loop would pass without checking anything.
    ASSERT_GT(used.size(), 100u) << "the pages' keys were not found";
    const auto table = i18n_tables_load();
    for (const auto& key : used) {
        for (const auto& [code, texts] : table)
            EXPECT_TRUE(texts.contains(key)) << code << " lacks " << key;
    }
    // Native keys count as used even when no page names them. Families such as "menu" and "notice"
    // are not in the script pattern, so a key like "menu.cut" depends on this list unless an HTML
    // attribute names it.
    std::set<std::string> native;
    for (const auto& [key, placeholders] : kNativeKeys) native.insert(key);
    for (const auto& [key, text] : table.at("en"))
        EXPECT_TRUE(used.contains(key) || native.contains(key)) << "nothing uses " << key;
}

// The desktop's language as gettext reads it, among the 17; English for anything else.
TEST(SystemUiLang, FollowsTheLocaleVariablesAndFallsBackToEnglish) {
    const struct {
        std::map<std::string, std::string> env;
        Lang expected;
    } cases[] = {
        {{}, Lang::en},
        {{{"LANG", "en_US.UTF-8"}}, Lang::en},
        {{{"LANG", "ru_RU.UTF-8"}}, Lang::ru},
        {{{"LANG", "zh_TW.UTF-8"}}, Lang::zh_tw},
        {{{"LANG", "zh_CN.UTF-8"}}, Lang::zh},
        {{{"LANG", "tl_PH.UTF-8"}}, Lang::fil},
        {{{"LANG", "nl_NL.UTF-8"}}, Lang::en},  // not one of the 17
        {{{"LANG", "C.UTF-8"}}, Lang::en},
        // LC_ALL over LC_MESSAGES over LANG; an empty value counts as unset.
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, Lang::ja},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LC_ALL", "ko_KR"}}, Lang::ko},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, Lang::de},
        // LANGUAGE's list comes first, its first known entry wins, beside a real locale only.
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "nl:pt_BR:es"}}, Lang::pt},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "nl"}}, Lang::en},
        {{{"LANG", "C"}, {"LANGUAGE", "ru"}}, Lang::en},
        {{{"LANGUAGE", "ru"}}, Lang::en},
    };
    for (const auto& c : cases) {
        // Stands in for the process environment, so the result does not depend on the machine
        // running the test. A name missing from the row gives nullopt, but a variable set to an
        // empty text is passed on as such, which leaves it to system_ui_lang to treat the empty
        // LC_ALL as unset.
        const Lang got = system_ui_lang([&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        });
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.env);
    }
}

// A text is taken whole or not at all. In the row with "b": 5 the pair "a": "1" is fine by itself,
// yet the table for "de" must stay empty. White space around the object is allowed, but a second
// object after it is not.
TEST(LocaleTableFill, RejectsWholeTextsThatAreNotFlatObjectsOfTexts) {
    const struct {
        const char* json;
        bool accepted;
    } cases[] = {
        {R"({"a": "1", "b": "2"})", true},
        {"{\"a\": \"1\"}\n", true},
        {" \t\r\n{\"a\": \"1\"} \t\r\n", true},
        {R"({"a": "1",})", false},
        {R"({"a": "1", "b": 5})", false},
        {R"({"a": "1", "b": null})", false},
        {R"({"a": "1", "b": ["x"]})", false},
        {R"({"a": "1", "b": {"c": "x"}})", false},
        {R"({"a": "1"}{"b": "2"})", false},
        {R"(["a"])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Made anew for each row and before the fill, so that the warnings counted below belong to
        // this row.
        test::LogCapture capture;
        LocaleTable table;
        const LocaleText texts[] = {{"de", c.json}};
        locale_table_fill(table, texts);
        // A refused text still leaves an entry for its language, only an empty one.
        ASSERT_TRUE(table.contains("de"));
        EXPECT_EQ(table.at("de").empty(), !c.accepted);
        const auto warnings = capture.find(spdlog::level::warn, "locale de is not valid JSON: ");
        EXPECT_EQ(warnings.size(), c.accepted ? 0u : 1u);
        for (const auto& w : warnings) EXPECT_EQ(w.target, "quillmar_desktop::i18n");
    }
}

// Covers duplicates on two levels: the code "en" is given twice, and the key "k" stands twice
// inside the "de" object. Both "en" texts hold the same single key, so the test does not settle
// whether a later text replaces the earlier table or is merged into it.
TEST(LocaleTableFill, LaterCodeAndLaterKeyWin) {
    LocaleTable table;
    const LocaleText texts[] = {
        {"en", R"({"k": "first"})"},
        {"de", R"({"k": "eins", "k": "zwei"})"},
        {"en", R"({"k": "second"})"},
    };
    locale_table_fill(table, texts);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("en").at("k"), "second");
    EXPECT_EQ(table.at("de").at("k"), "zwei");
}

// The trailing comma makes the French text invalid, so the lookup has to skip the empty French
// table and answer in English instead of returning the key.
TEST(LocaleTableFill, BrokenLanguageFallsBackToEnglish) {
    test::LogCapture capture;
    LocaleTable table;
    const LocaleText texts[] = {
        {"en", R"({"backend.overlay_shown": "Translation box shown"})"},
        {"fr", R"({"backend.overlay_shown": "Fenêtre de traduction affichée",})"},
    };
    locale_table_fill(table, texts);
    EXPECT_EQ(locale_lookup(table, "fr", "backend.overlay_shown", {}), "Translation box shown");
    const auto warnings = capture.find(spdlog::level::warn, "locale fr is not valid JSON: ");
    ASSERT_EQ(warnings.size(), 1u);
    // The warning must give the position of the error. Only the line is fixed, so the column may
    // differ.
    EXPECT_NE(warnings[0].message.find("line 1 column"), std::string::npos) << warnings[0].message;
    // Falling back to English is silent: the parse warning is the only event of the fill and the
    // lookup together.
    EXPECT_EQ(capture.events().size(), 1u);
}

// The search goes from the language's own table to English and then to the key itself, and
// parameters are filled in whichever text was found.
TEST(LocaleLookup, FallsBackAndSubstitutesParameterByParameter) {
    LocaleTable table;
    const LocaleText texts[] = {
        {"en", R"({"greet": "Hi {name}", "only.en": "English only", "chain": "{a} and {b}",
                   "self": "{x}!", "twice": "{n}+{n}"})"},
        {"zh", R"({"greet": "你好 {name}"})"},
        {"zh-tw", R"({"greet": "哈囉 {name}"})"},
    };
    locale_table_fill(table, texts);
    const I18nParam bob[] = {{"name", "Bob"}};
    EXPECT_EQ(locale_lookup(table, "zh-tw", "greet", bob), "哈囉 Bob");
    EXPECT_EQ(locale_lookup(table, "zh", "greet", bob), "你好 Bob");
    EXPECT_EQ(locale_lookup(table, "zh", "only.en", {}), "English only");
    // "ko" has no table here at all, which must lead to English just as a missing key does.
    EXPECT_EQ(locale_lookup(table, "ko", "greet", bob), "Hi Bob");
    // The key itself serves as the text when no table has it, and its placeholders are filled too.
    EXPECT_EQ(locale_lookup(table, "zh", "missing.{name}", bob), "missing.Bob");
    // A placeholder without a parameter stays visible as written.
    EXPECT_EQ(locale_lookup(table, "en", "greet", {}), "Hi {name}");

    // A value holding a later parameter's placeholder is filled by that parameter.
    const I18nParam chained[] = {{"a", "{b}"}, {"b", "B"}, {"unused", "U"}};
    // Parameters are applied in the order given: "{a} and {b}" becomes "{b} and {b}" after a, then
    // "B and B" after b. With b first the result would be "{b} and B". The parameter "unused"
    // matches nothing and changes nothing.
    EXPECT_EQ(locale_lookup(table, "en", "chain", chained), "B and B");
    // A value holding its own placeholder is inserted once, not again and again.
    const I18nParam self[] = {{"x", "{x}"}};
    // Searching again from the start of the text after each replacement would never end here.
    EXPECT_EQ(locale_lookup(table, "en", "self", self), "{x}!");
    const I18nParam n[] = {{"n", "7"}};
    EXPECT_EQ(locale_lookup(table, "en", "twice", n), "7+7");
}

TEST(I18nLookup, ReadsTheEmbeddedTables) {
    EXPECT_EQ(i18n_lookup(Lang::en, "backend.hotkey_busy", {{"combo", "ctrl+alt+c"}}),
              "ctrl+alt+c (used by another program)");
    EXPECT_EQ(i18n_lookup(Lang::en, "backend.overlay_keys",
                          {{"edit", "Ctrl+Alt+E"}, {"toggle", "Ctrl+Alt+O"}}),
              "Ctrl+Alt+E move / resize \u00b7 Ctrl+Alt+O hide / show");
    // Traditional Chinese must show its own wording, so the two codes may not end up at the same
    // text.
    EXPECT_NE(i18n_lookup(Lang::zh_tw, "backend.overlay_shown"),
              i18n_lookup(Lang::zh, "backend.overlay_shown"));
    // A key that neither German nor English has comes back unchanged.
    EXPECT_EQ(i18n_lookup(Lang::de, "no.such.key"), "no.such.key");
    // ui_error_text puts an invisible separator, U+2063, before the text, so comparing with the
    // visible words alone would fail.
    EXPECT_EQ(ui_error_text(Lang::en, "backend.folder_only"),
              "\u2063Only folders inside Quillmar AI's data folder can be opened");
}

}  // namespace
}  // namespace quillmar::desktop
