/*
 * Checks the glossary from reading its JSON, through merging files and building patterns, to
 * matching chat text and producing names, hints, search hits and localized lines. Most tests share
 * one fixture glossary built on first use, whose first 29 entries are the common slang and whose
 * next 14 are its own, so expected positions depend on that order. Tests that read the shipped
 * files clear QUILLMAR_DATA_DIR first, and one points it at a temporary directory to try a broken
 * override. The last test runs finding, localizing and stripping together over a file of chat
 * lines and compares the text with a golden.
 */
#include "quillmar/core/translate/glossary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "glossary_fixture.hpp"
#include "log_capture.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kFixtures = fs::path(QUILLMAR_FIXTURES_DIR) / "glossary";

// Built once, on the first call, and handed out as const, so no test can change what the next one
// sees.
const Glossary& fixture() {
    static const Glossary g = test::fixture_glossary();
    return g;
}

// Writes each match as "id=text" in the order glossary_find returns them. The text is the part of
// the line that matched, in its own letter case.
std::vector<std::string> found(const Glossary& g, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& m : glossary_find(g, text)) out.push_back(m.id + "=" + m.text);
    return out;
}

// ---- files ----

// The counts of all four built-in files are checked with the data in glossary_data_test.
TEST(GlossaryFiles, CommonFileReadsWithItsNotes) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    const auto common = *glossary_file_from_json(embedded_data("glossary/common.json"));
    std::size_t aliases = 0;
    for (const auto& e : common.entries) {
        aliases += e.aliases.size();
        // The eight languages are the ones kFiles lists for this file with 29 names each.
        EXPECT_EQ(e.names.size(), 8u) << e.id;
    }
    EXPECT_EQ(aliases, 132u);
    EXPECT_TRUE(common.notes.empty());
    // The index counts from 0 in file order, so an entry inserted before this one moves the note
    // and fails the check.
    EXPECT_EQ(common.entries.at(21).note, "Korean chat shorthand for 'go go', NOT 'gg'");
}

TEST(GlossaryFiles, ReadingRules) {
    const auto minimal = glossary_file_from_json(
        R"({"game":"x","entries":[{"id":"a.b","kind":"k","names":{"en":"A"}}]})");
    ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
    EXPECT_EQ(minimal->version, "");
    EXPECT_EQ(minimal->notes, "");
    // Fields not named here keep their defaults, so comparing the whole entry also shows that
    // aliases, note and the flags may be left out of the file.
    const Entry expected{.id = "a.b", .kind = "k", .names = {{Lang::en, "A"}}};
    EXPECT_EQ(minimal->entries.at(0), expected);

    // Unknown keys are passed over, at the top ("_c") and within an entry ("x"). When a language
    // appears twice the later name wins, so "zh-tw" ends as "乙".
    const auto keys = glossary_file_from_json(
        R"({"game":"x","_c":1,"entries":[{"id":"a","kind":"k","names":{"zh-tw":"甲","en":"A","zh-tw":"乙"},"x":[{}]}]})");
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    EXPECT_EQ(keys->entries[0].names,
              (std::map<Lang, std::string>{{Lang::zh_tw, "乙"}, {Lang::en, "A"}}));

    struct Case {
        const char* text;
        const char* error;
    };
    // Language codes are matched with their letter case, so "EN" and "zh-TW" are unknown. Values
    // are not converted either: 1 is no boolean and a lone string is no list of aliases.
    for (const auto& c : {
             Case{R"({"entries":[]})", "missing field `game`"},
             Case{R"({"game":"x"})", "missing field `entries`"},
             Case{R"({"game":"x","entries":[{"id":"a","kind":"k"}]})", "missing field `names`"},
             Case{R"({"game":"x","entries":[{"kind":"k","names":{}}]})", "missing field `id`"},
             Case{R"({"game":"x","entries":[{"id":"a","names":{}}]})", "missing field `kind`"},
             Case{R"({"game":"x","entries":[{"id":"a","kind":"k","names":{"EN":"A"}}]})",
                  "unknown variant `EN`"},
             Case{R"({"game":"x","entries":[{"id":"a","kind":"k","names":{"zh-TW":"A"}}]})",
                  "unknown variant `zh-TW`"},
             Case{R"({"game":"x","entries":[{"id":"a","kind":"k","core":1,"names":{}}]})",
                  "expected a boolean"},
             Case{R"({"game":"x","entries":[{"id":"a","kind":"k","names":{},"aliases":"a"}]})",
                  "expected a sequence"},
         }) {
        SCOPED_TRACE(c.text);
        const auto file = glossary_file_from_json(c.text);
        ASSERT_FALSE(file.has_value());
        EXPECT_THAT(file.error().text(), HasSubstr(c.error));
        EXPECT_THAT(file.error().text(), HasSubstr(" at line 1 column "));
    }

    // One bad file fails the whole build even though the first is valid. The position counts
    // within the bad text alone: {"game":"y"} has 12 characters, and the missing field is noticed
    // at its closing brace.
    const auto broken = glossary_build({R"({"game":"x","entries":[]})", R"({"game":"y"})"});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text(),
              "invalid glossary JSON: missing field `entries` at line 1 column 12");
}

TEST(GlossaryFiles, OverrideThatDoesNotParseGivesOneWarningAndTheBuiltInGlossary) {
    test::TempDir dir;
    // The directory is declared before the variable, so it is still there when the variable's
    // guard is destroyed.
    ScopedEnv env("QUILLMAR_DATA_DIR", dir.path().string());
    fs::create_directories(dir.path() / "glossary");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before anything loads it.
    std::ofstream(dir.path() / "glossary/cs2.json")
        << R"({"game":"cs2","entries":[{"id":"a","kind":"k","names":{"jp":"x"}}]})";
    // Capturing starts before the translator exists, so the single warning expected below covers
    // its construction and both loads.
    test::LogCapture logs;
    const Translator translator({}, routes_default(), KeyLookup{});
    // Called directly, the load hands the error to its caller; the fallback to the built-in files
    // belongs to translator_glossary.
    EXPECT_FALSE(glossary_load_for_game(GameId::cs2).has_value());
    const auto g = translator_glossary(translator, GameId::cs2);
    // The override is dropped as a whole: the count is the built-in 29 + 52 = 81, with nothing of
    // its one entry.
    EXPECT_EQ(g->entries.size(), 29u + 52u);
    EXPECT_EQ(g->game, GameId::cs2);
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].level, spdlog::level::warn);
    EXPECT_THAT(logs.events()[0].message,
                ::testing::StartsWith("invalid glossary JSON: unknown variant `jp`"));
    // Kept for the translator's lifetime: no second build, no second warning.
    EXPECT_EQ(translator_glossary(translator, GameId::cs2), g);
    EXPECT_EQ(logs.events().size(), 1u);
}

// ---- building ----

TEST(GlossaryBuild, MergesNotesEntriesAndPatterns) {
    const auto& g = fixture();
    EXPECT_EQ(g.notes, "Fixture notes: 'bb' is usually buyback.");
    EXPECT_EQ(g.entries.size(), 29u + 14u);
    EXPECT_EQ(g.entries.front().id, "slang.omw");
    // One matcher serves the lower-cased patterns, the other the "=" forms that keep their case.
    // The fixture has both kinds.
    ASSERT_TRUE(g.folded_matcher && g.exact_matcher);
    // Slang names are no patterns, nor names with brackets or slashes.
    EXPECT_TRUE(found(g, "be right back").empty());
    EXPECT_THAT(found(g, "brb"), ElementsAre("slang.brb=brb"));
    // The bracketed "blink" gives no second result, because an entry is reported once per text, at
    // its first match.
    EXPECT_THAT(found(g, "Blink Dagger (blink)"), ElementsAre("item.blink=Blink Dagger"));
    // The match stops before the apostrophe, which counts as a word's end and doesn't void it.
    EXPECT_THAT(found(g, "Aghanim's Scepter"), ElementsAre("item.aghs=Aghanim"));
    // The first entry that brings a pattern keeps it: the common file's before the game's.
    EXPECT_THAT(found(g, "ez"), ElementsAre("slang.ez=ez"));
    // Losing "ez" to the common file doesn't remove the game's entry: it is still found by a
    // pattern that no earlier entry brings.
    EXPECT_THAT(found(g, "омв"), ElementsAre("term.ez_again=омв"));

    // Notes made of blanks count as none, so joining them leaves an empty string. Without patterns
    // neither matcher is built, and finding and listing have to cope with that.
    const auto two = glossary_build(
        {R"({"game":"a","notes":"  ","entries":[]})", R"({"game":"b","entries":[]})"});
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->notes, "");
    EXPECT_FALSE(two->folded_matcher || two->exact_matcher);
    EXPECT_TRUE(glossary_find(*two, "anything").empty());
    EXPECT_EQ(core_terms_list(*two, Lang::zh, 80), "");
}

TEST(GlossaryBuild, CyrillicLookalikesAndBoundaryRules) {
    struct Look {
        const char* in;
        std::optional<std::string> out;
    };
    // The look-alike comes in capitals whatever the case of the input, with digits, spaces and
    // hyphens kept. "tp" and "awp" get none, nor does text that is Cyrillic already.
    for (const auto& c : {Look{"bkb", "ВКВ"}, Look{"tec9", "ТЕС9"}, Look{"tp", std::nullopt},
                          Look{"BKB 20", "ВКВ 20"}, Look{"awp", std::nullopt},
                          Look{"бкб", std::nullopt}, Look{"a-b-c", "А-В-С"}}) {
        EXPECT_EQ(cyrillic_lookalike(c.in), c.out) << c.in;
    }

    using K = BoundaryRule::Kind;
    using S = BoundaryRule::Script;
    const BoundaryRule none{};
    const BoundaryRule word_both{.kind = K::word, .check_left = true, .check_right = true};
    struct Rule {
        const char* pattern;
        BoundaryRule rule;
    };
    // A side that ends in a Chinese or Japanese character isn't checked, since those scripts write
    // words without spaces: "a杖" checks only its left and "中b" only its right. Longer Cyrillic
    // words may take an ending of up to 3 letters and Hangul ones up to 2 syllables, while the
    // short "бкб" has to stand alone.
    for (const auto& c : {
             Rule{"黑皇杖", none},
             Rule{"アンチメイジ", none},
             Rule{"bkb", word_both},
             Rule{"", word_both},
             Rule{"антимаг", {.kind = K::suffix, .script = S::cyrillic, .max_suffix = 3}},
             Rule{"бкб", word_both},
             Rule{"바이백", {.kind = K::suffix, .script = S::hangul, .max_suffix = 2}},
             Rule{"a杖", {.kind = K::word, .check_left = true, .check_right = false}},
             Rule{"中b", {.kind = K::word, .check_left = false, .check_right = true}},
         }) {
        EXPECT_EQ(boundary_rule_for(c.pattern), c.rule) << c.pattern;
    }
}

TEST(GlossaryBuild, BoundaryTests) {
    const auto word = boundary_rule_for("bkb");
    const auto cyr = boundary_rule_for("антимаг");
    const auto kor = boundary_rule_for("바이백");
    // start and len count UTF-8 bytes, not characters: "антимаг" is 7 letters of 2 bytes, so 14,
    // and "바이백" is 3 syllables of 3 bytes, so 9.
    struct Case {
        const char* text;
        std::size_t start;
        std::size_t len;
        BoundaryRule rule;
        bool ok;
    };
    // A hyphen joins when a letter follows, so "bkb-ready" fails, but "bkb-20" and a bare "bkb-"
    // pass. A Chinese character may touch the word, a Hangul one may not. Endings are counted:
    // "ами" is 3 letters and passes, "амии" is 4 and fails, and a Latin letter after the ending
    // fails too.
    for (const auto& c : {
             Case{"bkb", 0, 3, word, true},          Case{"xbkb", 1, 3, word, false},
             Case{"bkbx", 0, 3, word, false},        Case{"bkb_", 0, 3, word, false},
             Case{"bkb-ready", 0, 3, word, false},   Case{"bkb-20", 0, 3, word, true},
             Case{"bkb-", 0, 3, word, true},         Case{"bkb!", 0, 3, word, true},
             Case{"敌bkb", 3, 3, word, true},        Case{"bkb敌", 0, 3, word, true},
             Case{"갱bkb", 3, 3, word, false},       Case{"антимаг", 0, 14, cyr, true},
             Case{"антимагами", 0, 14, cyr, true},   Case{"антимагамии", 0, 14, cyr, false},
             Case{"антимагу!", 0, 14, cyr, true},    Case{"антимагаx", 0, 14, cyr, false},
             Case{"антимаг-лох", 0, 14, cyr, false}, Case{"нантимаг", 2, 14, cyr, false},
             Case{"바이백있어", 0, 9, kor, true},    Case{"바이백있어요", 0, 9, kor, false},
             Case{"바이백a", 0, 9, kor, false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(glossary_match_boundary_ok(c.text, c.start, c.start + c.len, c.rule), c.ok);
    }
}

// ---- finding ----

TEST(GlossaryFind, EdgeCases) {
    const auto& g = fixture();
    struct Case {
        const char* text;
        std::vector<std::string> ids;
    };
    // Only the exact "AM" counts, not "am" or "Am". An entry appears once however often it occurs,
    // with the text of its first match: "bkb bkb BKB" gives "bkb". The text leaves out the ending
    // that the boundary rule allowed, so "пуджами" gives "пудж". Where a longer pattern exists it
    // is taken first: "антимагами" gives "антимага", with "ми" as the ending.
    for (const auto& c : {
             Case{"AM here", {"hero.antimage=AM"}},
             Case{"am here", {}},
             Case{"Am here", {}},
             Case{"midway", {}},
             Case{"bkb-ready", {}},
             Case{"bkb-20", {"item.bkb=bkb"}},
             Case{"ВКВ вКв", {"item.bkb=ВКВ"}},
             Case{"黑皇杖好了", {"item.bkb=黑皇杖"}},
             Case{"我有黑皇杖了", {"item.bkb=黑皇杖"}},
             Case{"gg黑皇", {"item.bkb=黑皇"}},
             Case{"ggアンチメイジ", {"hero.antimage=アンチメイジ"}},
             Case{"пуджами", {"hero.pudge=пудж"}},
             Case{"пуджамии", {}},
             Case{"антимагами", {"hero.antimage=антимага"}},
             Case{"바이백있어", {"term.buyback=바이백"}},
             Case{"바이백있어요", {}},
             Case{"bkb bkb BKB", {"item.bkb=bkb"}},
             Case{"pudge and bkb", {"hero.pudge=pudge", "item.bkb=bkb"}},
             // The longest pattern at a place fails its boundary: no shorter one there.
             Case{"blink daggers", {}},
             Case{"blink dagger", {"item.blink=blink dagger"}},
             Case{"MoM mom MOM", {"item.mask_of_madness=MoM"}},
             Case{"AA ult", {"hero.ancient_apparition=AA"}},
             Case{"aa ult", {}},
             Case{"", {}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(found(g, c.text), c.ids);
    }
}

TEST(GlossaryFind, OffsetsWhenLowerCasingChangesCharacterLengths) {
    const auto& g = fixture();
    // Ω (3 bytes) lower-cases to ω (2 bytes), İ (2 bytes) to i and a combining dot (3
    // bytes): the total length stays, the offsets of everything between move.
    const std::string text = "\u2126 bkb \u0130";
    // Guards the premise of the test: with equal total lengths, comparing sizes before and after
    // lower-casing can't reveal that the offsets moved.
    ASSERT_EQ(text_to_lower(text).size(), text.size());
    const auto matches = glossary_find(g, text);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].text, "bkb");
    // When lower-casing shifts offsets the line comes back unchanged, because replacing at shifted
    // places could cut characters apart.
    EXPECT_EQ(glossary_localize(g, text, Lang::ru), text);
    EXPECT_EQ(glossary_localize(g, "\u0130 bkb", Lang::ru), "\u0130 bkb");
    // Stripping works on the lower-cased text and returns that, so it can still remove the term
    // here. The match becomes one space, which with the spaces around it makes three.
    EXPECT_EQ(glossary_strip_terms(g, text),
              text_to_lower("\u2126 ") + "  " + text_to_lower("\u0130"));
    // The same text without the shifting characters is localized.
    EXPECT_EQ(glossary_localize(g, "\u03A9 bkb", Lang::ru), "\u03A9 БКБ");
}

TEST(GlossaryFind, StripKeepsExactCaseTermsAndLowerCases) {
    const auto& g = fixture();
    // An exact-case term isn't cut out, only lower-cased with the rest of the line.
    EXPECT_EQ(glossary_strip_terms(g, "AM here"), "am here");
    // Each removed term leaves one space between its neighbours' own, so "has" and "now" end up
    // three spaces apart.
    EXPECT_EQ(glossary_strip_terms(g, "Pudge has BKB now"), "  has   now");
    EXPECT_EQ(glossary_strip_terms(g, ""), "");
}

// ---- names and lines ----

TEST(GlossaryNames, SplitAndFallbacks) {
    struct Case {
        const char* name;
        const char* short_name;
        std::optional<std::string> meaning;
    };
    // The short name ends at the first slash or bracket, and the meaning is what a closed bracket
    // after it holds. A leading or unclosed bracket leaves the name whole, "X()" has an empty
    // meaning rather than none, and a slash inside the bracket splits nothing.
    for (const auto& c : {
             Case{"BKB（黑皇杖）", "BKB", "黑皇杖"},
             Case{" X (Y) ", "X", "Y"},
             Case{"A/B", "A", std::nullopt},
             Case{"A / B (c)", "A", "c"},
             Case{"(Y) X", "(Y) X", std::nullopt},
             Case{"X (Y", "X (Y", std::nullopt},
             Case{"X()", "X", ""},
             Case{"走起/上", "走起", std::nullopt},
             Case{"gg（打得好/这局结束了）", "gg", "打得好/这局结束了"},
         }) {
        SCOPED_TRACE(c.name);
        const auto [s, m] = name_split(c.name);
        EXPECT_EQ(s, c.short_name);
        EXPECT_EQ(m, c.meaning);
    }

    // Without a Chinese or English name the first one in the map's order is taken, here Russian
    // before Japanese. With no names at all the id stands in.
    const Entry only_ru{.id = "x.y", .kind = "k", .names = {{Lang::ja, "ジャ"}, {Lang::ru, "Ру"}}};
    EXPECT_EQ(entry_name(only_ru, Lang::zh), "Ру");  // the lowest language present
    EXPECT_EQ(entry_name(Entry{.id = "x.z", .kind = "k"}, Lang::zh), "x.z");
    const auto& g = fixture();
    // The fifth of the fixture's own entries, after the 29 common ones.
    const auto& bkb = g.entries.at(29 + 4);
    EXPECT_EQ(entry_short_name(bkb, Lang::zh), "BKB");
    EXPECT_EQ(entry_name_meaning(bkb, Lang::zh), "黑皇杖");
    EXPECT_EQ(entry_short_name(bkb, Lang::tr), "BKB");
}

TEST(GlossaryLines, HintsCoreTermsHitsAndSearch) {
    const auto& g = fixture();
    // The arrow is left out for "bkb" because its short Chinese name is also "BKB". An ambiguous
    // entry adds its note to the warning, while the note of one that isn't ambiguous follows alone
    // in brackets.
    EXPECT_THAT(glossary_hints_for(g, "AM bkb, sf and bb", Lang::zh, 8),
                ElementsAre("\"AM\" = hero Anti-Mage → 敌法师 (ambiguous: 'AM'/'am' can also be "
                            "the English verb 'am'; "
                            "apply only if it means this here)",
                            "\"bkb\" = item BKB (Russian OCR often reads 'BKB' as Cyrillic 'ВКВ')",
                            "\"sf\" = hero Shadow Fiend → 影魔",
                            "\"bb\" = term buyback → 买活 (ambiguous: 'bb' can also be the hero "
                            "Bristleback or 'bye bye'; "
                            "apply only if it means this here)"));
    // The limit of 1 drops the hint for "AA". The meaning comes from the bracket in the English
    // name.
    EXPECT_THAT(glossary_hints_for(g, "blink dagger AA", Lang::en, 1),
                ElementsAre("\"blink dagger\" = item Blink Dagger (meaning: blink)"));
    // An ambiguous entry without a note still gets the warning, and a language without a name for
    // it gets no arrow.
    EXPECT_THAT(
        glossary_hints_for(g, "AA", Lang::fr, 8),
        ElementsAre(
            "\"AA\" = hero Ancient Apparition (ambiguous; apply only if it means this here)"));

    EXPECT_EQ(core_terms_list(g, Lang::zh, 80),
              "- Anti-Mage (AM) → 敌法师\n"
              "- Pudge (pudge) → 帕吉\n"
              "- BKB (bkb)\n"
              "- Blink Dagger (blink, BD) → 跳刀\n"
              "- Aghanim's Scepter (aghs) → 阿哈利姆神杖\n"
              "- buyback (bb) → 买活\n"
              "- gank (gank) → 抓人\n"
              "- mid (mid) → 中路\n"
              "- push (push) → 推进");
    // The limit counts terms, taken in the order of the entries.
    EXPECT_EQ(core_terms_list(g, Lang::en, 2), "- Anti-Mage (AM)\n- Pudge (pudge)");
    EXPECT_EQ(core_terms_list(g, Lang::fr, 1), "- Anti-Mage (AM)");

    const auto matches = glossary_find(g, "Pudge, BKB!");
    using P = std::pair<std::string, std::string>;
    // Pairs the text as it was written with the entry's short name in the target language.
    EXPECT_THAT(glossary_hits(g, matches, Lang::ru),
                ElementsAre(P{"Pudge", "Пудж"}, P{"BKB", "БКБ"}));

    // The cursor remembers where the search stopped, so each call gives the next hit until there
    // is none. It has to be reset together with the remaining count before a new query.
    GlossarySearchCursor cursor;
    std::size_t remaining = 80;
    std::vector<std::string> ids;
    while (auto hit = glossary_search_next(g, cursor, "bkb", Lang::zh, remaining))
        ids.push_back(hit->id);
    EXPECT_THAT(ids, ElementsAre("item.bkb"));
    cursor = {};
    remaining = 80;
    const auto hit = glossary_search_next(g, cursor, "madness", Lang::zh, remaining);
    ASSERT_TRUE(hit.has_value());
    // The aliases come without the "=" that marks exact forms in the files.
    EXPECT_EQ(
        json::to_json(*hit),
        R"({"id":"item.mask_of_madness","kind":"item","en":"Mask of Madness","target":"Mask of Madness",)"
        R"("aliases":["MoM","MOM","mask of madness"],"note":"lowercase 'mom' usually means mother"})");
    cursor = {};
    remaining = 80;
    EXPECT_EQ(glossary_search_next(g, cursor, "слово", Lang::zh, remaining), std::nullopt);
    EXPECT_EQ(remaining, 79u);
}

TEST(GlossaryLines, SearchWithEmptyQueryGivesTheFirstEightyEntries) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    const auto g = glossary_load_for_game(GameId::dota2);
    ASSERT_TRUE(g.has_value());
    GlossarySearchCursor cursor;
    std::size_t remaining = 80;
    std::vector<GlossarySearchHit> rows;
    // An empty query fits each entry, so only the remaining count of 80 ends the loop, well short
    // of the 29 + 229 = 258 entries.
    while (auto hit = glossary_search_next(*g, cursor, "", Lang::ru, remaining))
        rows.push_back(*hit);
    ASSERT_EQ(rows.size(), 80u);
    EXPECT_EQ(rows.front().id, "slang.omw");
    EXPECT_EQ(rows.front().target, "иду");
    // The first of the game's entries, since indexes 0 to 28 are the common slang.
    EXPECT_EQ(rows[29].id, "hero.antimage");
    EXPECT_EQ(rows[29].aliases.front(), "AM");
    EXPECT_EQ(rows[29].target, "Антимаг");
}

// ---- chat lines against reviewed goldens ----

std::string describe_line(const Glossary& g, const std::string& line) {
    // Unlike found, this also writes the start and end of each match, so the golden catches a
    // match that moves while its text stays the same.
    std::ostringstream out;
    out << "line: " << line << "\nfind:";
    for (const auto& m : glossary_find(g, line))
        out << " " << m.id << " \"" << m.text << "\" " << m.start << "-" << m.end << ";";
    out << "\nru: " << glossary_localize(g, line, Lang::ru)
        << "\nzh: " << glossary_localize(g, line, Lang::zh)
        << "\nstrip: " << glossary_strip_terms(g, line) << "\n\n";
    return out.str();
}

TEST(GlossaryGoldens, ChatLines) {
    std::istringstream lines(read_file(kFixtures / "chat_lines.txt"));
    std::string actual;
    for (std::string line; std::getline(lines, line);) actual += describe_line(fixture(), line);
    const auto golden_path = kFixtures / "chat_lines.golden";
    // Being set is enough, whatever the value. The temporary stream is closed when the statement
    // ends, so the comparison below reads the text just written and passes.
    if (std::getenv("QUILLMAR_UPDATE_GOLDENS"))
        std::ofstream(golden_path, std::ios::binary) << actual;
    EXPECT_EQ(actual, read_file(golden_path));
}

}  // namespace
}  // namespace quillmar
