// Sixteen threads share one translator's glossaries and phrase book: the first uses of
// each game race to build and store, every later use reads without a lock. Run under
// the tsan preset as well as the dev one.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/phrases.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "scoped_env.hpp"

namespace quillmar {
namespace {

TEST(GlossaryThreads, SixteenThreadsShareOneTranslator) {
    test::ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    constexpr int kThreads = 16;
    const Translator translator({}, routes_default(), KeyLookup{});
    // The phrase book is loaded before any thread starts, so the threads share only lookups in it.
    // The glossaries are first asked for inside the threads.
    const PhraseBook book = phrasebook_load();
    const std::vector<std::string> lines = {"AM no bkb, buy back ready",
                                            "антимаг без бкб",
                                            "敌法师没有黑皇杖",
                                            "안티메이지 바이백",
                                            "gg wp",
                                            "rush B awp",
                                            "flash dragon"};
    // Holds every thread until all sixteen have arrived, so that their first calls overlap.
    // Without it an early thread could finish the building before the others start.
    std::barrier start(kThreads);
    std::atomic<int> failures = 0;
    // Sized up front, and each thread writes only the slot of its own index, so the writes need no
    // lock.
    std::vector<std::shared_ptr<const Glossary>> seen(kThreads);
    {
        // The jthreads join when this inner scope ends, so the plain reads of the slots below come
        // after every write.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int round = 0; round < 20; ++round) {
                    // In round 0 threads 0, 1 and 2 ask for games 0, 1 and 2, and thread 3 for
                    // game 0 again, so five or six threads meet on each game's first use.
                    const auto game = static_cast<GameId>((t + round) % 3);
                    const auto g = translator_glossary(translator, game);
                    if (g->game != game) ++failures;
                    if (game == GameId::dota2 && round == 0) seen[t] = g;
                    for (const auto& line : lines) {
                        const auto matches = glossary_find(*g, line);
                        (void)glossary_localize(*g, line, Lang::ru);
                        (void)glossary_strip_terms(*g, line);
                        (void)glossary_hints_for(*g, line, Lang::zh, 8);
                        (void)glossary_hits(*g, matches, Lang::ja);
                        (void)phrase_lookup(book, line, Lang::ru);
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    const auto kept = translator_glossary(translator, GameId::dota2);
    EXPECT_FALSE(glossary_find(*kept, "AM no bkb").empty());
    // Slots stay null for threads whose round 0 fell on another game.
    for (const auto& g : seen) {
        if (g) {
            EXPECT_EQ(g->entries.size(), kept->entries.size());
        }
    }
}

}  // namespace
}  // namespace quillmar
