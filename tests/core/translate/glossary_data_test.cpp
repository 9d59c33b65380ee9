// The shipped glossaries and style notes: their counts, the forms two entries share on
// purpose, and what the glossary makes of real-looking chat lines of each game.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/translate/data.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "scoped_env.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A file that can't be read is a non-fatal failure and comes back empty, so the caller goes on and
// its count checks fail as well. ASSERT_TRUE can't stand here, because it returns without a value
// and so needs a void function.
GlossaryFile read_file(std::string_view path) {
    auto text = embedded_data(path);
    auto file = glossary_file_from_json(text.view());
    if (!file) ADD_FAILURE() << path << ": " << file.error().text();
    return file ? *file : GlossaryFile{};
}

// The vectors are compared element by element with lists gathered in file order, so moving a core
// or ambiguous entry within a shipped file calls for the same move here.
struct FileCounts {
    std::string_view path;
    std::string_view game;
    std::string_view version;
    std::size_t entries;
    std::map<std::string, std::size_t> kinds;
    std::vector<std::string> core;
    std::vector<std::string> ambiguous;
    std::map<Lang, std::size_t> names;
    std::size_t aliases;
    // Gathered entry by entry, an entry's names before its aliases.
    std::vector<std::string> exact_forms;  // "<id> <form>" of every form written with "="
};

// The numbers of a row depend on each other: a new dota2 item raises the entries from 229, the
// item count from 68, the English names from 229 and the aliases by as many as it brings. The
// kinds add up to the entries (127 + 68 + 24 + 10 = 229), and the English count equals them too,
// because the test asks for an English name on each entry.
const std::vector<FileCounts> kFiles = {
    {"glossary/common.json",
     "common",
     "2026.10-seed",
     29,
     {{"slang", 29}},
     {},
     {},
     {{Lang::zh, 29},
      {Lang::en, 29},
      {Lang::ru, 29},
      {Lang::es, 29},
      {Lang::pt, 29},
      {Lang::fil, 29},
      {Lang::ko, 29},
      {Lang::ja, 29}},
     132,
     {}},
    {"glossary/dota2.json",
     "dota2",
     "2026.10.10",
     229,
     {{"hero", 127}, {"item", 68}, {"term", 24}, {"map", 10}},
     {"hero.antimage",     "hero.phantom_assassin",
      "hero.pudge",        "hero.invoker",
      "hero.shadow_fiend", "hero.crystal_maiden",
      "hero.juggernaut",   "hero.faceless_void",
      "item.bkb",          "item.blink",
      "item.aegis",        "item.tp",
      "item.observer",     "item.smoke",
      "item.aghs",         "term.buyback",
      "term.feed",         "term.gank",
      "term.push",         "map.roshan",
      "map.mid",           "term.missing",
      "term.ult",          "term.cooldown",
      "term.back"},
     {"hero.antimage", "hero.phantom_assassin", "hero.earthshaker", "hero.night_stalker",
      "hero.natures_prophet", "hero.ancient_apparition", "hero.bloodseeker", "hero.elder_titan",
      "hero.largo", "hero.muerta", "hero.omniknight", "hero.sand_king", "hero.tiny",
      "hero.vengeful_spirit", "hero.winter_wyvern", "term.buyback", "map.bot"},
     {{Lang::zh, 229},
      {Lang::en, 229},
      {Lang::ru, 226},
      {Lang::es, 16},
      {Lang::pt, 16},
      {Lang::fil, 16},
      {Lang::ko, 104},
      {Lang::ja, 104}},
     1416,
     {"hero.antimage =AM", "hero.phantom_assassin =PA", "hero.earthshaker =ES",
      "hero.templar_assassin =TA", "hero.night_stalker =NS", "hero.natures_prophet =NP",
      "hero.ancient_apparition =AA", "hero.bloodseeker =BS", "hero.elder_titan =ET",
      "hero.sand_king =SK", "hero.shadow_demon =SD", "hero.vengeful_spirit =VS",
      "hero.winter_wyvern =WW", "item.mask_of_madness =MoM", "item.mask_of_madness =MOM"}},
    {"glossary/lol.json",
     "lol",
     "2026.10-seed",
     91,
     {{"champion", 56}, {"spell", 6}, {"objective", 8}, {"role", 6}, {"term", 15}},
     {"champ.yasuo", "champ.zed", "champ.lee_sin", "spell.flash", "obj.dragon", "obj.baron",
      "role.jungle", "role.adc", "role.support", "role.mid", "role.top", "role.bot", "term.ff",
      "term.int", "term.feed", "term.gank", "term.missing", "term.ward", "term.ult"},
     {"role.bot"},
     {{Lang::zh, 91},
      {Lang::en, 91},
      {Lang::ru, 91},
      {Lang::es, 15},
      {Lang::pt, 15},
      {Lang::fil, 14},
      {Lang::ko, 91},
      {Lang::ja, 91}},
     642,
     {}},
    {"glossary/cs2.json",
     "cs2",
     "2026.10-seed",
     52,
     {{"weapon", 14},
      {"grenade", 4},
      {"equipment", 2},
      {"economy", 5},
      {"action", 13},
      {"info", 2},
      {"place", 11},
      {"term", 1}},
     {"weapon.awp",    "weapon.ak47",     "weapon.m4",     "weapon.deagle", "grenade.flash",
      "grenade.smoke", "grenade.molotov", "eco.eco",       "eco.force",     "eco.save",
      "eco.drop",      "action.plant",    "action.defuse", "action.rotate", "action.rush",
      "info.lit",      "info.one_hp",     "place.a",       "place.b",       "place.mid",
      "term.bomb"},
     {"eco.save", "place.long", "place.short"},
     {{Lang::zh, 52},
      {Lang::en, 52},
      {Lang::ru, 52},
      {Lang::es, 26},
      {Lang::pt, 26},
      {Lang::fil, 22},
      {Lang::ko, 27},
      {Lang::ja, 28}},
     341,
     {}},
};

TEST(GlossaryData, FilesReadWithTheirCounts) {
    // Without the variable, a data directory set on the machine that runs the tests can't put its
    // own files in place of the built-in ones.
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    for (const auto& want : kFiles) {
        SCOPED_TRACE(want.path);
        const auto file = read_file(want.path);
        EXPECT_EQ(file.game, want.game);
        EXPECT_EQ(file.version, want.version);
        EXPECT_EQ(file.entries.size(), want.entries);

        std::map<std::string, std::size_t> kinds;
        std::vector<std::string> core, ambiguous, exact;
        std::map<Lang, std::size_t> names;
        std::size_t aliases = 0;
        std::set<std::string> ids;
        for (const auto& e : file.entries) {
            // insert gives false for an id already in the set. EXPECT rather than ASSERT lets the
            // loop go on, so one run names each repeated id.
            EXPECT_TRUE(ids.insert(e.id).second) << "id twice: " << e.id;
            EXPECT_TRUE(e.names.contains(Lang::en)) << e.id;
            ++kinds[e.kind];
            if (e.core) core.push_back(e.id);
            if (e.ambiguous) ambiguous.push_back(e.id);
            for (const auto& [lang, name] : e.names) {
                ++names[lang];
                // Names may carry no blanks at either end, while an alias below only has to hold
                // something besides blanks.
                EXPECT_EQ(text_trim(name), name) << e.id;
                if (name.starts_with('=')) exact.push_back(e.id + " " + name);
            }
            aliases += e.aliases.size();
            for (const auto& alias : e.aliases) {
                EXPECT_FALSE(text_trim(alias).empty()) << e.id;
                if (alias.starts_with('=')) exact.push_back(e.id + " " + alias);
            }
        }
        EXPECT_EQ(kinds, want.kinds);
        EXPECT_EQ(core, want.core);
        EXPECT_EQ(ambiguous, want.ambiguous);
        // A language without a single name has no key, so the first French name in a file fails
        // here although its other counts stay the same.
        EXPECT_EQ(names, want.names);
        EXPECT_EQ(aliases, want.aliases);
        EXPECT_EQ(exact, want.exact_forms);
        // Notes come from the game files alone. The next test relies on this when it expects the
        // merged notes to equal those of the game file.
        if (want.game == "common") {
            EXPECT_EQ(file.notes, "");
        } else {
            EXPECT_FALSE(file.notes.empty());
        }
    }
}

// Each game's glossary loads and lists its core terms for the prompts.
TEST(GlossaryData, GamesLoadWithTheirNotesAndCoreTerms) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    for (const auto game : enum_values<GameId>()) {
        SCOPED_TRACE(enum_word(game));
        auto glossary = glossary_load_for_game(game);
        ASSERT_TRUE(glossary) << glossary.error().text();
        // Merging keeps the entries of both files and drops none: dota2 gives 29 + 229 = 258. The
        // 29 is the common file's count in kFiles and has to change with it.
        EXPECT_EQ(glossary->entries.size(),
                  29 + read_file(glossary_game_path(game)).entries.size());
        EXPECT_EQ(glossary->notes, read_file(glossary_game_path(game)).notes);
    }
    auto dota = glossary_load_for_game(GameId::dota2);
    ASSERT_TRUE(dota);
    const auto lines = core_terms_list(*dota, Lang::zh, 80);
    EXPECT_TRUE(lines.starts_with("- Anti-Mage (AM) → 敌法师\n")) << lines;
    // A term whose short name in the target language equals the English one gets no arrow, unlike
    // Anti-Mage above.
    EXPECT_NE(lines.find("\n- BKB (bkb)\n"), std::string::npos) << lines;
    // The last line has no line feed, so the 25 core terms of dota2 give 24 of them. The limit of
    // 80 cuts nothing here.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 24);
}

// The number of lines counts line feeds, the heading's included: 6 stands for a heading and five
// points.
struct StyleNote {
    Lang lang;
    std::size_t lines;
    std::string_view first;
};

const std::vector<StyleNote> kStyleNotes = {
    {Lang::zh, 6, "Style for Simplified Chinese (mainland gamers):"},
    {Lang::zh_tw, 6, "Style for Traditional Chinese (Taiwan / Hong Kong gamers):"},
    {Lang::en, 5, "Style for English (international servers):"},
    {Lang::ru, 5, "Style for Russian (RU/CIS servers):"},
    {Lang::uk, 5, "Style for Ukrainian (UA/CIS servers):"},
    {Lang::es, 5, "Style for Spanish (Latin American gamers by default):"},
    {Lang::pt, 5, "Style for Portuguese (Brazilian gamers):"},
    {Lang::fr, 5, "Style for French (EU servers):"},
    {Lang::de, 5, "Style for German (EU servers):"},
    {Lang::pl, 5, "Style for Polish (EU servers):"},
    {Lang::tr, 5, "Style for Turkish (EU/TR servers):"},
    {Lang::fil, 5, "Style for Filipino (SEA servers, Taglish is natural):"},
    {Lang::id, 5, "Style for Indonesian (SEA servers):"},
    {Lang::vi, 5, "Style for Vietnamese (SEA servers):"},
    {Lang::th, 5, "Style for Thai (SEA servers):"},
    {Lang::ko, 5, "Style for Korean (KR servers):"},
    {Lang::ja, 5, "Style for Japanese (JP servers):"},
};

TEST(GlossaryData, StyleNotesStartWithTheirLineAndEndWithLineFeed) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    // A language added to Lang stops the test here until kStyleNotes has a row for it.
    ASSERT_EQ(kStyleNotes.size(), enum_values<Lang>().size());
    for (const auto& want : kStyleNotes) {
        SCOPED_TRACE(enum_word(want.lang));
        // Held in a variable of its own so that the view taken from it doesn't outlive it.
        const auto note = style_guide(want.lang);
        const auto text = note.view();
        EXPECT_EQ(text.substr(0, text.find('\n')), want.first);
        // std::count returns a signed number, so the unsigned expectation is cast to compare like
        // with like.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(want.lines));
        // The loop below ends at this closing line feed, where at + 1 equals the size of the text.
        EXPECT_TRUE(text.ends_with("\n"));
        EXPECT_EQ(text.find('\r'), std::string_view::npos);
        // Every line after the first is one point of the note.
        for (auto at = text.find('\n'); at + 1 < text.size(); at = text.find('\n', at + 1))
            EXPECT_EQ(text.substr(at + 1, 2), "- ");
    }
    const auto zh = style_guide(Lang::zh);
    EXPECT_NE(zh.view().find("gg, ez, bb, ss, tp, cd"), std::string_view::npos);
    const auto zh_tw = style_guide(Lang::zh_tw);
    EXPECT_NE(zh_tw.view().find("gg, ez, bb, ss, tp, cd"), std::string_view::npos);
    const auto uk = style_guide(Lang::uk);
    EXPECT_NE(uk.view().find("Не підміняй українську російською."), std::string_view::npos);
}

// The written forms each entry is recognised by, as the glossary builds its patterns:
// aliases, then names unless the entry is slang or the name holds a bracket or "/";
// "=" forms keep their case, the others are lower-cased; both bring their Cyrillic
// look-alike spelling.
std::map<std::string, std::vector<std::string>> forms_with_owners(const Glossary& glossary) {
    // Ids are added in the order of the glossary's entries, so the first id of a form is the one
    // that gets its matches. The ordered map returns the forms sorted by their bytes, which fixes
    // the order of the rows the tests compare.
    std::map<std::string, std::vector<std::string>> owners;
    auto add = [&](std::string form, const std::string& id) {
        auto& ids = owners[std::move(form)];
        // One entry can bring a form twice, for example as the alias "bkb" and as the name "BKB"
        // once lower-cased. Listing its id once keeps it from looking shared with itself.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (const auto& e : glossary.entries) {
        std::vector<std::string_view> sources(e.aliases.begin(), e.aliases.end());
        // The full-width bracket is searched for as a whole string because it takes three bytes in
        // UTF-8. Inside find_first_of each of those bytes would count alone, and names with other
        // Chinese characters that contain one of them would be left out.
        if (e.kind != "slang")
            for (const auto& [lang, name] : e.names)
                if (name.find_first_of("(/") == std::string::npos &&
                    name.find("（") == std::string::npos)
                    sources.push_back(name);
        for (const auto source : sources) {
            const auto s = text_trim(source);
            if (s.empty()) continue;
            if (s.starts_with('=')) {
                const std::string exact(s.substr(1));
                add("=" + exact, e.id);
                // The "=" goes back on in front of the look-alike too, so exact and lower-cased
                // forms never fall on the same key by accident of spelling.
                if (auto twin = cyrillic_lookalike(exact)) add("=" + *twin, e.id);
            } else {
                const auto folded = text_to_lower(s);
                add(folded, e.id);
                // cyrillic_lookalike answers in capitals, so its result is lower-cased again:
                // "bkb" gives "ВКВ", which is stored as "вкв".
                if (auto twin = cyrillic_lookalike(folded)) add(text_to_lower(*twin), e.id);
            }
        }
    }
    return owners;
}

// Forms that two entries bring: the earlier entry gets every match of them. Each one
// here is meant; a new one fails until it is looked at and added.
const std::map<GameId, std::vector<std::string>> kConfirmedSharedForms = {
    {GameId::dota2, {}},
    {GameId::cs2, {}},
    {GameId::lol, {}},
};

TEST(GlossaryData, FormsSharedByTwoEntriesAreConfirmed) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    for (const auto game : enum_values<GameId>()) {
        SCOPED_TRACE(enum_word(game));
        auto glossary = glossary_load_for_game(game);
        ASSERT_TRUE(glossary);
        std::vector<std::string> shared;
        for (const auto& [form, ids] : forms_with_owners(*glossary)) {
            if (ids.size() < 2) continue;
            std::string row = form + ":";
            for (const auto& id : ids) row += " " + id;
            shared.push_back(row);
        }
        // at throws for a game without a row, so a new GameId needs one even when its list is
        // empty. A row reads "form: first.id second.id", the id that gets the matches coming
        // first.
        EXPECT_EQ(shared, kConfirmedSharedForms.at(game));
    }
}

// The lint sees a form that two entries share, also through letter case and the
// Cyrillic look-alike spelling.
TEST(GlossaryData, SharedFormLintFindsSharedForms) {
    const std::string common = R"j({"game":"common","entries":[
        {"id":"slang.omw","kind":"slang","names":{"en":"on my way"},"aliases":["OMW"]}]})j";
    // The delimiter j is needed because the name "A (B)" is followed by a quote: the bracket and
    // quote together would end a plain raw string there.
    const std::string game = R"j({"game":"dota2","entries":[
        {"id":"hero.a","kind":"hero","names":{"en":"on my way","ru":"A (B)"},"aliases":["omw","=AM","bkb"]},
        {"id":"item.b","kind":"item","names":{"en":"ВКВ"},"aliases":["=AM"]}]})j";
    auto glossary = glossary_build({common, game});
    ASSERT_TRUE(glossary);
    std::vector<std::string> shared;
    for (const auto& [form, ids] : forms_with_owners(*glossary))
        if (ids.size() > 1) shared.push_back(form);
    // "omw" meets "OMW" through lower-casing, and "вкв" is both the look-alike of "bkb" and the
    // lower-cased name of item.b. "on my way" stays out, since the slang entry's name isn't a
    // form, and so does the bracketed "A (B)". "=AM" has no Cyrillic row beside it because "AM"
    // gets no look-alike. The order is by bytes: "=", Latin, Cyrillic.
    EXPECT_EQ(shared, (std::vector<std::string>{"=AM", "omw", "вкв"}));
}

// Golden results of find, strip and localize (to English, Russian and Chinese) over
// chat lines of one game, one JSON object per line in tests/fixtures/glossary/.
// QUILLMAR_WRITE_GOLDENS=1 writes the current results there instead, for review.
class GlossaryGolden : public testing::TestWithParam<GameId> {};

// The keys have to match those of the fixture lines, because the same function writes the goldens
// and gives the results compared with them.
nlohmann::json results_for(const Glossary& glossary, const std::string& line) {
    nlohmann::json row;
    row["line"] = line;
    // Set first so that a line without matches gives an empty array; left alone, the value would
    // be null and differ from the golden. Each match is added as an array of id and matched text,
    // without its position.
    row["find"] = nlohmann::json::array();
    for (const auto& m : glossary_find(glossary, line)) row["find"].push_back({m.id, m.text});
    row["strip"] = glossary_strip_terms(glossary, line);
    for (const auto lang : {Lang::en, Lang::ru, Lang::zh})
        row[std::string(enum_word(lang))] = glossary_localize(glossary, line, lang);
    return row;
}

TEST_P(GlossaryGolden, ChatLinesGiveTheReviewedResults) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    const auto game = GetParam();
    auto glossary = glossary_load_for_game(game);
    ASSERT_TRUE(glossary);
    const auto path = fs::path(QUILLMAR_FIXTURES_DIR) / "glossary" /
                      fmt::format("{}_chat.jsonl", enum_word(game));
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::vector<nlohmann::json> rows;
    // The whole file is read before anything is written, since the write mode below truncates this
    // same path. A blank or malformed line makes parse throw and fails the test.
    for (std::string text; std::getline(in, text);) rows.push_back(nlohmann::json::parse(text));
    // Keeps a fixture that was emptied or cut short from passing with little or nothing compared.
    ASSERT_GE(rows.size(), 50u);

    const char* write = std::getenv("QUILLMAR_WRITE_GOLDENS");
    // The null check comes first because a string_view can't be made from a null pointer. Values
    // other than "1" leave the goldens alone.
    if (write != nullptr && std::string_view(write) == "1") {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // Only "line" is read from the old row, so a new chat line can be added as an object with
        // that key alone and filled in by a write run.
        for (const auto& row : rows)
            out << results_for(*glossary, row["line"].get<std::string>()).dump() << '\n';
        // Ends the test here and reports it as skipped, so a write run can't be taken for a passed
        // comparison.
        GTEST_SKIP() << "wrote " << path;
    }
    for (const auto& want : rows) {
        // For the comparison a row needs its five result keys besides "line", because operator[]
        // on a const json object doesn't add a missing key.
        const auto line = want["line"].get<std::string>();
        SCOPED_TRACE(line);
        const auto got = results_for(*glossary, line);
        for (const auto* key : {"find", "strip", "en", "ru", "zh"})
            EXPECT_EQ(got[key], want[key]) << key;
    }
}

// Each GameId becomes a test named by its enum word, which must therefore be valid in a test name,
// and needs its own <word>_chat.jsonl, such as dota2_chat.jsonl.
INSTANTIATE_TEST_SUITE_P(Games, GlossaryGolden, testing::ValuesIn(enum_values<GameId>()),
                         [](const auto& info) { return std::string(enum_word(info.param)); });

}  // namespace
}  // namespace quillmar
