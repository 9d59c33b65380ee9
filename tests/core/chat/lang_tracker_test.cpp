/*
 * Checks the running weights that record which languages appear in chat. An accepted observation
 * multiplies the stored weights by 0.9, adds its confidence to the observed language, and updates
 * the last language and that of the channel. The order of calls therefore matters within a test,
 * and each test starts with its own tracker.
 */
#include "quillmar/core/chat/lang_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "enum_print.hpp"

namespace quillmar {
namespace {

TEST(LangTracker, DecayAndRanking) {
    LangTracker t = lang_tracker_new(Lang::de);
    EXPECT_TRUE(lang_tracker_ranked(t).empty());

    lang_tracker_observe(t, ChatChannel::team, 0.95f, Lang::ru);
    EXPECT_FLOAT_EQ(t.weights.at(Lang::ru), 0.95f);
    EXPECT_EQ(t.last, Lang::ru);
    EXPECT_EQ(t.channel_langs.at(ChatChannel::team), Lang::ru);

    lang_tracker_observe(t, ChatChannel::team, 0.85f, Lang::en);
    EXPECT_FLOAT_EQ(t.weights.at(Lang::ru), 0.855f);
    EXPECT_FLOAT_EQ(t.weights.at(Lang::en), 0.85f);
    // Ranking goes by weight, not recency: 0.855 for the older ru beats 0.85 for en.
    EXPECT_EQ(lang_tracker_ranked(t), (std::vector<Lang>{Lang::ru, Lang::en}));
    EXPECT_EQ(t.last, Lang::en);
    EXPECT_EQ(t.channel_langs.at(ChatChannel::team), Lang::en);

    lang_tracker_observe(t, ChatChannel::all, 0.85f, Lang::en);
    EXPECT_FLOAT_EQ(t.weights.at(Lang::ru), 0.7695f);
    // The observed language decays before its confidence is added: 0.85 * 0.9 + 0.85 = 1.615.
    EXPECT_FLOAT_EQ(t.weights.at(Lang::en), 1.615f);
    EXPECT_EQ(lang_tracker_ranked(t), (std::vector<Lang>{Lang::en, Lang::ru}));
    EXPECT_EQ(t.channel_langs.size(), 2u);
}

TEST(LangTracker, IgnoredObservationsChangeNothing) {
    LangTracker t = lang_tracker_new(Lang::ru);
    lang_tracker_observe(t, ChatChannel::all, 0.9f, Lang::en);
    const LangTracker before = t;
    // Comparing the whole weight map also shows that an ignored observation doesn't decay the
    // others.
    const auto same = [&] {
        EXPECT_EQ(t.weights, before.weights);
        EXPECT_EQ(t.channel_langs, before.channel_langs);
        EXPECT_EQ(t.last, before.last);
    };
    lang_tracker_observe(t, ChatChannel::team, 0.39f, Lang::es);
    same();
    lang_tracker_observe(t, ChatChannel::team, 0.9f, std::nullopt);
    same();
    lang_tracker_observe(t, ChatChannel::team, 0.95f, Lang::ru);  // the player's own
    same();
    // Comparisons with NaN are false, so a plain "below 0.4" test would let it through, and a NaN
    // weight would stay NaN through every later decay.
    lang_tracker_observe(t, ChatChannel::team, std::numeric_limits<float>::quiet_NaN(), Lang::es);
    same();
    // Exactly 0.4 is taken.
    lang_tracker_observe(t, ChatChannel::team, 0.4f, Lang::es);
    EXPECT_FLOAT_EQ(t.weights.at(Lang::es), 0.4f);
    EXPECT_FLOAT_EQ(t.weights.at(Lang::en), 0.81f);
}

TEST(LangTracker, PlayerLanguageChangeKeepsEarlierWeights) {
    LangTracker t = lang_tracker_new(Lang::ru);
    lang_tracker_observe(t, ChatChannel::all, 0.9f, Lang::en);
    t.user_lang = Lang::en;  // as saving the settings does
    // The player's own language is refused when observed, not filtered when ranked, so en stays
    // listed after the change.
    EXPECT_EQ(lang_tracker_ranked(t), std::vector<Lang>{Lang::en});
    lang_tracker_observe(t, ChatChannel::all, 0.9f, Lang::en);
    // Still 0.9: the observation of en, now the player's own, neither added nor decayed anything.
    EXPECT_FLOAT_EQ(t.weights.at(Lang::en), 0.9f);
    lang_tracker_observe(t, ChatChannel::all, 0.95f, Lang::ru);
    EXPECT_EQ(t.last, Lang::ru);
    // ru is accepted now and enters at 0.95, while en decays to 0.81.
    EXPECT_EQ(lang_tracker_ranked(t), (std::vector<Lang>{Lang::ru, Lang::en}));
}

}  // namespace
}  // namespace quillmar
