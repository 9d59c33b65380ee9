/*
 * Checks the two halves of what is sent to the model. System prompts come from a template, built
 * in or under QUILLMAR_DATA_DIR, whose `{{name}}` placeholders are filled from the game,
 * languages, glossary and intensity. User turns are put together from the message, earlier chat
 * and glossary hints, with speakers replaced by labels such as P1. Tests that expect built-in
 * wording clear the variable first, because an override would change the result.
 */
#include "quillmar/core/translate/prompts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "glossary_fixture.hpp"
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

// Goldens that do not move when the shipped glossaries are edited.
const Glossary& fixture() {
    static const Glossary g = test::fixture_glossary();
    return g;
}

// Splits on LF alone, so a CR stays at the end of its line. The rest after the last LF is added
// too, so a text that ends in LF gives a final empty entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        out.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    out.push_back(text.substr(from));
    return out;
}

// With QUILLMAR_UPDATE_GOLDENS set, the golden is rewritten first and then compared with itself,
// so a pass in that mode says nothing about the wording. The placeholder check at the end still
// counts, as it does not depend on the file.
void expect_golden(const std::string& actual, const std::string& name) {
    const auto path = fs::path(QUILLMAR_FIXTURES_DIR) / "prompts" / name;
    if (std::getenv("QUILLMAR_UPDATE_GOLDENS")) {
        fs::create_directories(path.parent_path());
        // Binary mode keeps the line ends of the prompt byte for byte on each platform.
        std::ofstream(path, std::ios::binary) << actual;
    }
    EXPECT_EQ(actual, read_file(path)) << name;
    EXPECT_EQ(actual.find("{{"), std::string::npos) << name;
}

TEST(Prompts, RenderToGoldens) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    expect_golden(prompt_incoming(GameId::dota2, Lang::en, fixture()), "incoming_dota2_en.txt");
    expect_golden(prompt_outgoing(GameId::lol, Lang::ru, Lang::en, fixture()),
                  "outgoing_lol_ru_en.txt");
    expect_golden(prompt_trashtalk(GameId::cs2, Lang::ru, Lang::en, 2, fixture()),
                  "trashtalk_cs2_ru_en_2.txt");
}

TEST(Prompts, BuiltInTemplatesFilledForEveryGameAndLanguage) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    for (const auto game : enum_values<GameId>()) {
        const Translator translator({}, routes_default(), KeyLookup{});
        const auto& g = *translator_glossary(translator, game);
        for (const auto target : enum_values<Lang>()) {
            SCOPED_TRACE(fmt::format("{} {}", enum_word(game), enum_word(target)));
            const auto in = prompt_incoming(game, target, g);
            const auto out = prompt_outgoing(game, Lang::en, target, g);
            const auto trash = prompt_trashtalk(game, Lang::en, target, 3, g);
            for (const auto* p : {&in, &out, &trash}) {
                EXPECT_EQ(p->find("{{"), std::string::npos);
                EXPECT_THAT(*p, HasSubstr(style_guide(target).view()));
            }
            EXPECT_EQ(in.find('\r'), std::string::npos);
            EXPECT_EQ(trash.find('\r'), std::string::npos);
            // The outgoing prompt keeps its CR LF line ends, also after the LF-ended inserts.
            EXPECT_TRUE(out.ends_with("\r\n") || !out.ends_with("\n"));
            // Needed beside the check above, which also passes for a prompt that ends without a
            // line break and so can't prove that CR LF is kept inside the text.
            EXPECT_NE(out.find("Rules\r\n- Write it exactly"), std::string::npos);
            // An empty string is found in any text, so this proves something only together with
            // the next check.
            EXPECT_THAT(in, HasSubstr(g.notes));
            EXPECT_FALSE(g.notes.empty());
        }
    }
}

TEST(Prompts, IncomingForPortuguese) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    const auto lines = lines_of(prompt_incoming(GameId::dota2, Lang::pt, fixture()));
    EXPECT_EQ(
        lines.at(0),
        "You are the real-time chat translator inside Quillmar AI, an overlay for Dota 2 players.");
    EXPECT_EQ(
        lines.at(1),
        "Translate the chat message into Brazilian Portuguese, written the way a native Brazilian "
        "Portuguese-speaking Dota 2 player would type it in chat.");
}

TEST(Prompts, TrashTalkIntensity) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    const auto line3 = [](std::uint8_t intensity) {
        return lines_of(prompt_trashtalk(GameId::dota2, Lang::en, Lang::ru, intensity, fixture()))
            .at(2);
    };
    EXPECT_EQ(line3(2),
              "Intensity: 2/3 - savage: a sharp, cocky roast of their gameplay; mild gamer "
              "swearing is fine.");
    // Levels outside 1 to 3 are moved to the nearest end: 0 reads as `1/3`, while 7 and 255 read
    // as `3/3`.
    EXPECT_EQ(line3(0),
              "Intensity: 1/3 - light banter: playful, ironic and confident; no swearing.");
    EXPECT_EQ(prompt_trashtalk(GameId::dota2, Lang::en, Lang::ru, 0, fixture()),
              prompt_trashtalk(GameId::dota2, Lang::en, Lang::ru, 1, fixture()));
    EXPECT_EQ(line3(3), line3(7));
    EXPECT_EQ(line3(255),
              "Intensity: 3/3 - max tilt: a brutal roast of their gameplay with heavy gamer "
              "profanity, still inside "
              "the hard limits.");
}

TEST(Prompts, OverrideTemplatesAreReadForEveryPrompt) {
    test::TempDir dir;
    ScopedEnv env("QUILLMAR_DATA_DIR", dir.path().string());
    fs::create_directories(dir.path() / "prompts");
    std::ofstream(dir.path() / "prompts/incoming.md") << "For {{game}} into {{target}}.\n";
    EXPECT_EQ(prompt_incoming(GameId::cs2, Lang::uk, fixture()),
              "For Counter-Strike 2 into Ukrainian.\n");
    // Same path, new text: the next call must show it, so a template can't be cached between
    // calls.
    std::ofstream(dir.path() / "prompts/incoming.md", std::ios::trunc) << "Edited: {{game}}\n";
    EXPECT_EQ(prompt_incoming(GameId::lol, Lang::uk, fixture()), "Edited: League of Legends\n");
    // The trash-talk prompt has no notes to give.
    std::ofstream(dir.path() / "prompts/trashtalk.md") << "{{game_notes}} {{intensity}}";
    // A placeholder without a value stays in the text and raises no error. `{{intensity}}` stands
    // for the number and its description together.
    EXPECT_EQ(prompt_trashtalk(GameId::lol, Lang::uk, Lang::en, 1, fixture()),
              "{{game_notes}} 1/3 - light banter: playful, ironic and confident; no swearing.");
}

TEST(Prompts, TemplateFill) {
    using P = TemplatePair;
    struct Case {
        const char* text;
        std::vector<P> pairs;
        const char* out;
    };
    // Pairs are applied in the order given, each to the whole text. With `a` set to `{{b}}`, the
    // text `{{a}} {{b}}` first becomes `{{b}} {{b}}` and then `B B`. A value is not searched again
    // for its own name, or the case that inserts `{{a}}{{a}}` would never end. Names must match
    // exactly, so `{{ a }}` with spaces stays, as does the unclosed `{{a}`.
    for (const auto& c : {
             Case{"no placeholder", {{"game", "X"}}, "no placeholder"},
             Case{"{{a}}{{a}} {{b}}", {{"a", "1"}, {"b", "2"}}, "11 2"},
             Case{"{{a}} {{b}}",
                  {{"a", "{{b}}"}, {"b", "B"}},
                  "B B"},  // later pairs search inserted text
             Case{"{{a}} {{b}}", {{"b", "{{a}}"}, {"a", "A"}}, "A A"},  // ...
             Case{"{{a}}", {{"a", "{{a}}{{a}}"}}, "{{a}}{{a}}"},        // never its own value
             Case{"{{kept}} {{ a }}", {{"a", "x"}}, "{{kept}} {{ a }}"},
             Case{"{{a}", {{"a", "x"}}, "{{a}"},
         }) {
        EXPECT_EQ(template_fill(c.text, c.pairs), c.out) << c.text;
    }
}

TEST(Prompts, UserTurns) {
    const std::vector<std::string> none;
    // The channel appears only beside a speaker, so `all` has no effect here. An unknown channel
    // reads the same as none.
    EXPECT_EQ(user_message_incoming("gg ez", std::nullopt, ChatChannel::all, none, none),
              "Message:\ngg ez");
    EXPECT_EQ(user_message_incoming("gg", "P1", ChatChannel::all, none, none),
              "Message from P1 (all chat):\ngg");
    EXPECT_EQ(user_message_incoming("gg", "P1", ChatChannel::unknown, none, none),
              "Message from P1:\ngg");
    EXPECT_EQ(user_message_incoming("gg", "P1", std::nullopt, none, none), "Message from P1:\ngg");
    const std::vector<std::string> context{"hi", "P2: gg"};
    const std::vector<std::string> hints{"\"bb\" = term buyback", "\"AM\" = hero Anti-Mage"};
    // With everything present the order is earlier chat, message, hints, with an empty line
    // between parts. An empty list drops its part together with the heading.
    EXPECT_EQ(user_message_incoming("bb AM", "P1", ChatChannel::team, context, hints),
              "Earlier chat (context only, do not translate):\nhi\nP2: gg\n\n"
              "Message from P1 (team chat):\nbb AM\n\n"
              "Glossary hints:\n\"bb\" = term buyback\n\"AM\" = hero Anti-Mage\n");
    EXPECT_EQ(user_message_plain("ez", none), "Message:\nez");
    EXPECT_EQ(
        user_message_plain("bb AM", hints),
        "Message:\nbb AM\n\nGlossary hints:\n- \"bb\" = term buyback\n- \"AM\" = hero Anti-Mage\n");
}

TEST(Prompts, SpeakerLabelsForOneRequest) {
    TranslateRequest request{
        .text = "ok", .context = {"old"}, .speaker = "Ann", .game = GameId::lol};
    const std::vector<ContextItem> items{
        {std::nullopt, "hi"}, {"Bob", "gg"}, {"Ann", "ok"}, {"Bob", "?"}, {"ann", "x"}};
    // The current speaker is numbered before the items are read, so Ann is P1 although Bob comes
    // first in the list. An item without a name gets no label, and `ann` is a new speaker because
    // case matters. The items replace the request's own context, so `old` is gone.
    const auto labelled = request_set_context(request, "Ann", items);
    EXPECT_EQ(labelled.speaker, "P1");
    EXPECT_THAT(labelled.context, ElementsAre("hi", "P2: gg", "P1: ok", "P2: ?", "P3: x"));
    EXPECT_EQ(labelled.text, "ok");
    EXPECT_EQ(labelled.game, GameId::lol);

    const auto anonymous =
        request_set_context(request, std::nullopt, std::vector<ContextItem>{{"Bob", "gg"}});
    EXPECT_EQ(anonymous.speaker, std::nullopt);
    EXPECT_THAT(anonymous.context, ElementsAre("P1: gg"));

    // The vector is the memory between calls: a new name takes the next number, so labels agree
    // only while the same vector is passed.
    std::vector<std::string> names;
    EXPECT_EQ(speaker_label(names, "a"), "P1");
    EXPECT_EQ(speaker_label(names, "b"), "P2");
    EXPECT_EQ(speaker_label(names, "a"), "P1");
    EXPECT_EQ(speaker_label(names, "A"), "P3");
}

}  // namespace
}  // namespace quillmar
