#include "quillmar/core/settings/enums.hpp"

namespace quillmar {
// The word tables are checked once at compile time: every table is non-empty and its words unique.
template <WordEnum E>
constexpr bool words_unique() {
    const auto& w = EnumWords<E>::words;
    for (std::size_t i = 0; i < w.size(); ++i)
        for (std::size_t j = i + 1; j < w.size(); ++j)
            if (w[i] == w[j]) return false;
    return !w.empty();
}
static_assert(words_unique<GameId>() && words_unique<Lang>() && words_unique<SourceMode>() &&
              words_unique<ReplyChannel>() && words_unique<OcrEngineKind>() &&
              words_unique<ScreenPhase>() && words_unique<ChatChannel>() &&
              words_unique<Direction>());
}  // namespace quillmar
