// The closed vocabularies shared by settings, records, events and commands.
// Each enum is an unsigned 8-bit value whose number is the position of its JSON
// word in its table; that order is relied on (GameId indexes the game table,
// maps keyed by an enum are ordered by it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmar {

enum class GameId : std::uint8_t { dota2, cs2, lol };
enum class Lang : std::uint8_t {
    zh, zh_tw, en, ru, uk, es, pt, fr, de, pl, tr, fil, id, vi, th, ko, ja
};
enum class SourceMode : std::uint8_t { auto_, log, ocr };
enum class ReplyChannel : std::uint8_t { team, all };
enum class OcrEngineKind : std::uint8_t { paddle, windows };
enum class ScreenPhase : std::uint8_t { draft, playing, menu };
enum class ChatChannel : std::uint8_t { team, all, party, system, unknown };
enum class Direction : std::uint8_t { incoming, outgoing, trash_talk };

// The word table of each enum, in position order, plus the name used in messages.
template <class E>
struct EnumWords;

#define QUILLMAR_ENUM_WORDS(E, ...)                                        \
    template <>                                                            \
    struct EnumWords<E> {                                                  \
        static constexpr std::string_view name = #E;                       \
        static constexpr auto words = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

QUILLMAR_ENUM_WORDS(GameId, "dota2", "cs2", "lol");
QUILLMAR_ENUM_WORDS(Lang, "zh", "zh-tw", "en", "ru", "uk", "es", "pt", "fr", "de", "pl", "tr",
                    "fil", "id", "vi", "th", "ko", "ja");
QUILLMAR_ENUM_WORDS(SourceMode, "auto", "log", "ocr");
QUILLMAR_ENUM_WORDS(ReplyChannel, "team", "all");
QUILLMAR_ENUM_WORDS(OcrEngineKind, "paddle", "windows");
QUILLMAR_ENUM_WORDS(ScreenPhase, "draft", "playing", "menu");
QUILLMAR_ENUM_WORDS(ChatChannel, "team", "all", "party", "system", "unknown");
QUILLMAR_ENUM_WORDS(Direction, "incoming", "outgoing", "trash_talk");
#undef QUILLMAR_ENUM_WORDS

template <class E>
concept WordEnum = requires { EnumWords<E>::words; };

template <WordEnum E>
constexpr std::size_t enum_count() {
    return EnumWords<E>::words.size();
}

// The JSON word of a value.
template <WordEnum E>
constexpr std::string_view enum_word(E value) {
    return EnumWords<E>::words[static_cast<std::size_t>(value)];
}

// The value whose word equals `word` byte for byte; no trimming, case folding or aliases.
template <WordEnum E>
constexpr std::optional<E> enum_from_word(std::string_view word) {
    const auto& words = EnumWords<E>::words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Every value of an enum, in position order.
template <WordEnum E>
constexpr auto enum_values() {
    std::array<E, enum_count<E>()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
    return out;
}

}  // namespace quillmar
