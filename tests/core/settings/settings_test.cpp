/*
 * Checks that the settings records survive the trip between structs and JSON, and that bad input
 * is refused with an exact message. Input text takes two routes: straight through the text reader,
 * and through json::parse followed by the value reader. Accepted inputs must give equal configs on
 * both routes, while refused inputs may differ in wording, because the text reader meets elements
 * one by one and the value reader starts from a finished document. The later tests cover the
 * writers, whose text form keeps declaration order while the value form sorts keys.
 */
#include "quillmar/core/settings/settings.hpp"

#include <cfloat>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// Binary mode keeps line endings as stored, which the byte-for-byte comparison depends on. A file
// that cannot be opened yields an empty string instead of an error, so the caller has to check for
// emptiness.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(QUILLMAR_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sends one input through both readers and requires equal results. It uses EXPECT and not ASSERT
// because the fatal form needs a function returning void. If the text reader refuses, a
// default-constructed AppConfig comes back, so the caller's own checks still run and may report
// follow-on failures.
AppConfig read_ok(std::string_view text) {
    auto r = app_config_from_json(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << text;
    if (doc) {
        auto v = app_config_from_value(*doc);
        EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().text());
        // Dereferencing is valid only when both results hold a value; a refusal has already been
        // reported above.
        if (r && v) {
            EXPECT_EQ(*r, *v) << text;
        }
    }
    return r.value_or(AppConfig{});
}

TEST(Settings, DefaultsMatchTheGoldenFileByteForByte) {
    const std::string golden = read_fixture("config/defaults.json");
    ASSERT_FALSE(golden.empty());
    // Whitespace, key order and number formatting all count here, so a change to any default or to
    // the pretty layout means the golden file has to change with it.
    EXPECT_EQ(app_config_to_json_pretty(app_config_default()), golden);
    EXPECT_EQ(read_ok(golden), app_config_default());
    // The size counts bytes, not characters.
    EXPECT_EQ(StreamSettings{}.brand_text.size(), 40u);
}

TEST(Settings, EmptyFormsReadAsDefaultsWithVersionZero) {
    AppConfig unversioned = app_config_default();
    // The defaults carry version 6, but a document that does not mention a version reads as 0.
    // That keeps an unversioned file distinguishable from a current one.
    unversioned.version = 0;
    // An empty array is the positional form with no elements given. "Version" is an unknown key
    // because key matching is case-sensitive, so its 6 is dropped and the version stays 0.
    for (std::string_view text : {"{}", "[]", R"({"Version":6})"}) EXPECT_EQ(read_ok(text), unversioned) << text;
    EXPECT_EQ(read_ok(R"({"version":6})"), app_config_default());
    // Null is accepted for these optional fields and leaves them empty, which is also their
    // default state.
    EXPECT_EQ(read_ok(R"({"ui_lang":null,"consent":null,"version":6})"), app_config_default());
    // Empty sub-records, and unknown keys in them, give their defaults as well.
    EXPECT_EQ(read_ok(R"({"version":6,"overlay":{},"translation":[],"reply":{"zz":{"a":[1]}},)"
                      R"("hotkeys":[],"stream":{},"ocr":[]})"),
              app_config_default());
}

// Inputs accepted by both readers, with what they must give.
struct Accepted {
    std::string_view input;
    std::function<void(const AppConfig&)> check;
};

TEST(Settings, AcceptedInputs) {
    const Accepted cases[] = {
        {R"([6,null,null,"en"])",
         [](const AppConfig& c) {
             // The array form assigns by position: 6 lands in the version, the two nulls leave
             // optional fields empty, and "en" in fourth place is user_lang. The fields after it
             // keep their defaults. Reordering the record's fields would therefore change what
             // such input means.
             AppConfig want = app_config_default();
             want.user_lang = Lang::en;
             EXPECT_EQ(c, want);
         }},
        {R"({"consent":{"version":3,"accepted_at":"2025-01-02T03:04:05Z","zz":1}})",
         [](const AppConfig& c) { EXPECT_EQ(c.consent, (Consent{3, "2025-01-02T03:04:05Z"})); }},
        {R"({"consent":[2,"t"],"ui_lang":"zh-tw","expected_langs":["en","en"]})",
         [](const AppConfig& c) {
             // The array form fills version and then accepted_at. The reader takes "t" as it is,
             // so accepted_at is not validated as a timestamp.
             EXPECT_EQ(c.consent, (Consent{2, "t"}));
             EXPECT_EQ(c.ui_lang, Lang::zh_tw);
             // The list is kept as given, duplicates included.
             EXPECT_EQ(c.expected_langs, (std::vector<Lang>{Lang::en, Lang::en}));
         }},
        {R"({"games":{"dota2":{"roi":[0,0,1,1],"draft_roi":{"X":5,"x":2,"y":-1,"w":5,"h":0},)"
         R"("my_name":"","auto_send":null},"cs2":[null,null,null,"log"],"lol":[]}})",
         [](const AppConfig& c) {
             const auto& d = c.games.at(GameId::dota2);
             EXPECT_EQ(d.roi, (RoiFrac{0, 0, 1, 1}));
             // "X" is an unknown key and is skipped, so x is 2 and not 5. The values -1, 5 and 0
             // are taken unchanged: the reader checks that they are numbers, not that they
             // describe a sensible rectangle.
             EXPECT_EQ(d.draft_roi, (RoiFrac{2, -1, 5, 0}));
             // An empty string is a present value, distinct from the empty optional that null
             // gives.
             EXPECT_EQ(d.my_name, "");
             EXPECT_EQ(d.auto_send, std::nullopt);
             EXPECT_EQ(d.source, SourceMode::auto_);
             // The three nulls fill the optional fields in front, which puts "log" in the fourth
             // place, source.
             EXPECT_EQ(c.games.at(GameId::cs2), (GameSettings{.source = SourceMode::log}));
             EXPECT_EQ(c.games.at(GameId::lol), GameSettings{});
         }},
        {R"({"games":{"dota2":{"source":{"ocr":null},"auto_send":false}}})",
         [](const AppConfig& c) {
             // An enum may also be written as an object with one member whose value is null, here
             // {"ocr":null}.
             EXPECT_EQ(c.games.at(GameId::dota2).source, SourceMode::ocr);
             // auto_send has three states, so an explicit false must not collapse into the empty
             // state that null or a missing key gives.
             EXPECT_EQ(c.games.at(GameId::dota2).auto_send, false);
         }},
        {R"({"overlay":{"x":-1500,"y":200,"width":100,"height":50,"opacity":1,"fade_secs":0}})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.overlay.x, -1500);
             EXPECT_EQ(c.overlay.width, 100u);
             EXPECT_EQ(c.overlay.opacity, 1.0f);
             EXPECT_EQ(c.overlay.fade_secs, 0u);
             EXPECT_TRUE(c.overlay.enabled);
             // The input held the integer 1, but a float field is always written with a fraction
             // or an exponent, so it comes back as 1.0.
             EXPECT_NE(app_config_to_json(c).find(R"("opacity":1.0,)"), std::string::npos);
         }},
        {R"({"stream":{"port":65535,"brand_text":"","lang":"ru","max_lines":0}})",
         [](const AppConfig& c) {
             // This is the largest value a u16 holds; 65536 is among the refused inputs below.
             EXPECT_EQ(c.stream.port, 65535);
             EXPECT_EQ(c.stream.brand_text, "");
             EXPECT_EQ(c.stream.lang, Lang::ru);
             EXPECT_EQ(c.stream.max_lines, 0u);
         }},
        {R"({"translation":{"fallback":null,"trash_talk":"x","incoming":"","outgoing_target":"zh-tw"}})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.translation.fallback, std::nullopt);
             // The misspelled key "trash_talk" is unknown, so its "x" is ignored and the real
             // field keeps its default.
             EXPECT_EQ(c.translation.trashtalk, "gpt-6-luna-fast");
             EXPECT_EQ(c.translation.incoming, "");
             EXPECT_EQ(c.translation.outgoing_target, Lang::zh_tw);
             // Unknown keys are dropped on reading, so writing the config again loses them.
             EXPECT_EQ(app_config_to_json(c).find("trash_talk"), std::string::npos);
         }},
        {R"({"translation":["a","b"],"reply":{"default_channel":"all"}})",
         [](const AppConfig& c) {
             TranslationSettings want;
             // Two array elements fill the first two fields, and the remaining ones keep the
             // defaults of a fresh record.
             want.incoming = "a";
             want.outgoing = "b";
             EXPECT_EQ(c.translation, want);
             EXPECT_EQ(c.reply.default_channel, ReplyChannel::all);
         }},
        {R"({"hotkeys":{"composer":""},"ocr":{"upscale":2,"interval_ms":0,"threads":0,"engine":"windows"}})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.hotkeys.composer, "");
             // Defaults apply field by field: giving composer, even as an empty string, leaves
             // mark untouched.
             EXPECT_EQ(c.hotkeys.mark, "ctrl+alt+m");
             EXPECT_EQ(c.ocr.upscale, 2.0f);
             EXPECT_EQ(c.ocr.interval_ms, 0u);
             EXPECT_EQ(c.ocr.threads, 0u);
             EXPECT_EQ(c.ocr.engine, OcrEngineKind::windows);
             EXPECT_NE(ocr_settings_to_json(c.ocr).find(R"("upscale":2.0,)"), std::string::npos);
         }},
    };
    for (const auto& c : cases) {
        // Adds the input to any failure reported inside the check, which has no other way of
        // telling which case it belongs to.
        SCOPED_TRACE(c.input);
        c.check(read_ok(c.input));
    }
}

// Inputs both readers refuse; the messages are compared without the text reader's position.
struct Refused {
    std::string_view input;
    std::string_view text_reader;
    std::string_view value_reader = {};  // empty: the same as the text reader's
};

// A macro, so that the word list can be joined to the neighbouring string literals at compile
// time. The order is part of the expected message.
#define LANG_WORDS \
    "`zh`, `zh-tw`, `en`, `ru`, `uk`, `es`, `pt`, `fr`, `de`, `pl`, `tr`, `fil`, `id`, `vi`, `th`, `ko`, `ja`"

// Every input is well-formed JSON, so each refusal comes from a record's types, field names or
// lengths and not from the syntax. A third string is given only where the two readers word the
// refusal differently.
TEST(Settings, RefusedInputs) {
    // Too many array elements are "trailing characters" to the text reader, while the value reader
    // gives the full length: 16 for the top-level record of 15 fields, 9 for the 8 fields of a
    // game and 7 for the 6 of translation. Null for a non-optional enum also differs: the text
    // reader says only "expected value". When several fields are missing, the first in declaration
    // order is named, so {"y":0,"h":1} reports `x` although `w` is missing too.
    const Refused cases[] = {
        {R"({"consent":{"version":3}})", "missing field `accepted_at`"},
        {R"({"consent":[3]})", "invalid length 1, expected struct Consent with 2 elements"},
        {R"({"consent":"yes"})", "invalid type: string \"yes\", expected struct Consent"},
        {R"({"user_lang":null})", "expected value", "invalid type: null, expected string or map"},
        {R"({"games":null})", "invalid type: null, expected a map"},
        {R"({"record":null})", "invalid type: null, expected a boolean"},
        {R"({"log_sessions":"no"})", "invalid type: string \"no\", expected a boolean"},
        {R"({"game":"dota"})", "unknown variant `dota`, expected one of `dota2`, `cs2`, `lol`"},
        {R"({"games":{"Dota2":{}}})", "unknown variant `Dota2`, expected one of `dota2`, `cs2`, `lol`"},
        {R"({"expected_langs":"en"})", "invalid type: string \"en\", expected a sequence"},
        {R"([6,null,null,"en",[],"dota2",{},{},{},{},{},{},{},false,false,1])", "trailing characters",
         "invalid length 16, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct AppConfig"},
        {R"({"games":{"dota2":"x"}})", "invalid type: string \"x\", expected struct GameSettings"},
        {R"({"games":{"dota2":{"roi":[0.1,0.2,0.3]}}})", "invalid length 3, expected struct RoiFrac with 4 elements"},
        {R"({"games":{"dota2":{"roi":[0,0,1,1,1]}}})", "trailing characters",
         "invalid length 5, expected fewer elements in array"},
        {R"({"games":{"dota2":{"roi":{"x":0,"y":0,"w":1}}}})", "missing field `h`"},
        {R"({"games":{"dota2":{"roi":{"y":0,"h":1}}}})", "missing field `x`"},
        {R"({"games":{"dota2":{"roi":"0,0,1,1"}}})", "invalid type: string \"0,0,1,1\", expected struct RoiFrac"},
        {R"({"games":{"dota2":{"roi":[0,null,1,1]}}})", "invalid type: null, expected f32"},
        {R"({"games":{"dota2":{"roi":[0,0,1e39,1]}}})", "invalid value: floating point `1e39`, expected f32"},
        {R"({"games":{"dota2":{"source":null}}})", "expected value", "invalid type: null, expected string or map"},
        {R"({"games":{"dota2":{"source":"OCR"}}})", "unknown variant `OCR`, expected one of `auto`, `log`, `ocr`"},
        {R"({"games":{"dota2":{"auto_send":"yes"}}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"games":{"dota2":["log"]}})", "invalid type: string \"log\", expected struct RoiFrac"},
        {R"({"games":{"dota2":[null,null,null,"ocr",null,null,null,null,null]}})", "trailing characters",
         "invalid length 9, expected fewer elements in array"},
        {R"({"overlay":null})", "invalid type: null, expected struct OverlaySettings"},
        {R"({"overlay":{"opacity":null}})", "invalid type: null, expected f32"},
        {R"({"overlay":{"font_size":18.5}})", "invalid type: floating point `18.5`, expected u32"},
        {R"({"overlay":{"font_size":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"overlay":{"font_size":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"overlay":{"enabled":null}})", "invalid type: null, expected a boolean"},
        {R"({"overlay":{"x":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"stream":{"port":65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"stream":{"port":-1}})", "invalid value: integer `-1`, expected u16"},
        {R"({"stream":{"port":17890.0}})", "invalid type: floating point `17890.0`, expected u16"},
        {R"({"stream":{"brand_text":null}})", "invalid type: null, expected a string"},
        {R"({"stream":{"lang":"RU"}})", "unknown variant `RU`, expected one of " LANG_WORDS},
        {R"({"translation":{"incoming":null}})", "invalid type: null, expected a string"},
        {R"({"translation":{"direct":1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"translation":{"outgoing_target":"ZH-TW"}})", "unknown variant `ZH-TW`, expected one of " LANG_WORDS},
        {R"({"translation":["a","b","c",null,null,false,1]})", "trailing characters",
         "invalid length 7, expected fewer elements in array"},
        {R"({"reply":{"default_channel":"party"}})", "unknown variant `party`, expected `team` or `all`"},
        {R"({"reply":{"auto_enter":"x"}})", "invalid type: string \"x\", expected a boolean"},
        {R"({"hotkeys":{"mark":null}})", "invalid type: null, expected a string"},
        {R"({"hotkeys":{"mark":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"ocr":{"upscale":null}})", "invalid type: null, expected f32"},
        {R"({"ocr":{"interval_ms":150.5}})", "invalid type: floating point `150.5`, expected u64"},
        {R"({"ocr":{"interval_ms":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"ocr":{"threads":-1}})", "invalid value: integer `-1`, expected usize"},
        {R"({"ocr":{"max_engines":null}})", "invalid type: null, expected usize"},
        {R"({"ocr":{"confirm_frames":true}})", "invalid type: boolean `true`, expected u32"},
        {R"({"ocr":{"engine":"Windows"}})", "unknown variant `Windows`, expected `paddle` or `windows`"},
        {R"({"ocr":{"mask":0}})", "invalid type: integer `0`, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto text = app_config_from_json(c.input);
        // Fatal, because reading error() below requires a refusal. It also ends the loop, so the
        // cases after a wrongly accepted input are not run.
        ASSERT_FALSE(text) << c.input;
        // The message field leaves out the position that text() appends, which lets the same
        // string serve for both readers.
        EXPECT_EQ(text.error().message, c.text_reader) << c.input;
        // Lines count from 1, so 0 would mean that no position was recorded.
        EXPECT_NE(text.error().line, 0u) << c.input;
        auto doc = json::parse(c.input);
        ASSERT_TRUE(doc) << c.input;
        auto value = app_config_from_value(*doc);
        ASSERT_FALSE(value) << c.input;
        // The value reader has no source text to point into, so its text() is the bare message.
        EXPECT_EQ(value.error().text(), c.value_reader.empty() ? c.text_reader : c.value_reader)
            << c.input;
    }
}

TEST(Settings, DuplicateKeysFailInTextOnly) {
    auto dup = app_config_from_json(R"({"stream":{"port":1,"port":2}})");
    ASSERT_FALSE(dup);
    // Column 26 is the closing quote of the second "port" key: the error is raised once the
    // repeated name has been read, before its value.
    EXPECT_EQ(dup.error().text(), "duplicate field `port` at line 1 column 26");
    EXPECT_FALSE(app_config_from_json(R"({"record":true,"record":true})"));
    auto doc = json::parse(R"({"stream":{"port":1,"port":2}})");
    ASSERT_TRUE(doc);
    // Parsing into a document has already merged the two members and kept the last, so the value
    // reader cannot see the duplicate.
    EXPECT_EQ(app_config_from_value(*doc)->stream.port, 2);
    // A game given twice keeps the later entry.
    auto games = app_config_from_json(R"({"games":{"dota2":{"my_name":"a"},"dota2":{}}})");
    ASSERT_TRUE(games);
    // The later entry replaces the earlier one as a whole. The two are not merged, so my_name "a"
    // is gone.
    EXPECT_EQ(games->games.at(GameId::dota2), GameSettings{});
}

TEST(Settings, WrittenForms) {
    // Empty optionals are written as null and not left out, so the output always shows the full
    // set of fields.
    EXPECT_EQ(game_settings_to_json(GameSettings{}),
              R"({"roi":null,"draft_roi":null,"menu_roi":null,"source":"auto","console_log":null,)"
              R"("my_name":null,"detected_name":null,"auto_send":null})");

    GameSettings g;
    // These fractions have no exact binary form. The text writer must still give the short
    // decimals, such as 0.28, and not the digits of the stored value.
    g.roi = RoiFrac{0.28f, 0.42f, 0.42f, 0.3f};
    g.menu_roi = RoiFrac{0, 0, 1, 1};
    EXPECT_NE(game_settings_to_json(g).find(R"("roi":{"x":0.28,"y":0.42,"w":0.42,"h":0.3})"),
              std::string::npos);
    EXPECT_NE(game_settings_to_json(g).find(R"("menu_roi":{"x":0.0,"y":0.0,"w":1.0,"h":1.0})"),
              std::string::npos);
    EXPECT_EQ(game_settings_from_json(game_settings_to_json(g)), g);
    // The value form stores doubles, so 0.28f widens to 0.2800000011920929 and 0.3f to
    // 0.30000001192092896. Reading narrows them to the same floats again.
    EXPECT_EQ(json::dump(game_settings_to_value(g)["roi"]),
              R"({"h":0.30000001192092896,"w":0.41999998688697815,"x":0.2800000011920929,"y":0.41999998688697815})");

    // Text forms list games in GameId order, the value form alphabetically.
    AppConfig c;
    // Inserted in the reverse of GameId order, so the text checks below cannot pass merely because
    // insertion order was kept.
    c.games[GameId::lol] = GameSettings{};
    c.games[GameId::cs2] = GameSettings{};
    c.games[GameId::dota2] = GameSettings{};
    const std::string compact = app_config_to_json(c);
    // The colon in the pattern makes it match a key and not the same word used as a string value.
    EXPECT_LT(compact.find(R"("dota2":)"), compact.find(R"("cs2":)"));
    EXPECT_LT(compact.find(R"("cs2":)"), compact.find(R"("lol":)"));
    const std::string pretty = app_config_to_json_pretty(c);
    EXPECT_LT(pretty.find(R"("dota2":)"), pretty.find(R"("cs2":)"));
    const std::string dumped = json::dump(app_config_to_value(c));
    EXPECT_LT(dumped.find(R"("cs2":)"), dumped.find(R"("dota2":)"));

    // The value form sorts every object's keys and widens floats.
    const auto overlay = overlay_settings_to_value(OverlaySettings{});
    std::vector<std::string> keys;
    for (auto it = overlay.begin(); it != overlay.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "exclude_from_capture", "fade_secs",
                                              "font_size", "height", "max_lines", "only_translated",
                                              "opacity", "show_original", "width", "x", "y"}));
    EXPECT_EQ(json::dump(overlay["opacity"]), "0.8500000238418579");
    OcrSettings ocr;
    ocr.upscale = 1.3f;
    EXPECT_EQ(json::dump(ocr_settings_to_value(ocr)["upscale"]), "1.2999999523162842");
    // 1.5 is exact in binary, so widening adds no digits, unlike 1.3f above.
    EXPECT_EQ(json::dump(ocr_settings_to_value(OcrSettings{})["upscale"]), "1.5");

    // Each record's compact text reads back to the same record through both readers.
    AppConfig full;
    // The fields set here cover the forms that could go wrong on a round trip: optionals,
    // backslashes that need escaping, a negative coordinate, map entries and an inexact float.
    full.ui_lang = Lang::ja;
    full.consent = Consent{3, "2025-06-01T00:00:00Z"};
    full.games[GameId::cs2].console_log = "C:\\Games\\cs2\\console.log";
    full.games[GameId::cs2].auto_send = true;
    full.overlay.x = -20;
    full.stream.lang = Lang::de;
    // Must come back empty. Null and a missing key mean different things for an optional field
    // with a default, so the writer has to write the null.
    full.translation.fallback.reset();
    // Not exact in binary, so both the short text and the widened double have to lead back to the
    // same float.
    full.ocr.upscale = 0.1f;
    EXPECT_EQ(app_config_from_json(app_config_to_json(full)), full);
    EXPECT_EQ(app_config_from_json(app_config_to_json_pretty(full)), full);
    EXPECT_EQ(app_config_from_value(app_config_to_value(full)), full);
    EXPECT_EQ(consent_from_json(consent_to_json(*full.consent)), *full.consent);
    EXPECT_EQ(consent_to_json_pretty(*full.consent),
              "{\n  \"version\": 3,\n  \"accepted_at\": \"2025-06-01T00:00:00Z\"\n}");
}

TEST(Settings, RoiAndGamesEntryPoints) {
    // Null is a successful read of an empty optional here, not an error. value() throws if the
    // read was refused, which fails the test.
    EXPECT_EQ(opt_roi_frac_from_json("null").value(), std::nullopt);
    EXPECT_EQ(opt_roi_frac_from_json("[1,2,3,4]").value(), (RoiFrac{1, 2, 3, 4}));
    // Column 7 is the closing bracket, the point where the fourth element turns out to be missing.
    EXPECT_EQ(opt_roi_frac_from_json("[1,2,3]").error().text(),
              "invalid length 3, expected struct RoiFrac with 4 elements at line 1 column 7");
    EXPECT_EQ(roi_frac_from_value(nlohmann::json{{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}}),
              (RoiFrac{1, 2, 3, 4}));
    // This entry point reads a required rectangle, so null is refused, unlike in the optional
    // reader above.
    EXPECT_EQ(roi_frac_from_value(nullptr).error().text(), "invalid type: null, expected struct RoiFrac");
    auto games = games_map_from_value(nlohmann::json{{"lol", {{"auto_send", true}}}});
    ASSERT_TRUE(games);
    EXPECT_EQ(games->at(GameId::lol).auto_send, true);
    // json::object() is spelled out because empty braces would make a null value. The key alone is
    // enough to refuse this entry.
    EXPECT_EQ(games_map_from_value(nlohmann::json{{"xbox", nlohmann::json::object()}}).error().text(),
              "unknown variant `xbox`, expected one of `dota2`, `cs2`, `lol`");
}

}  // namespace
}  // namespace quillmar
