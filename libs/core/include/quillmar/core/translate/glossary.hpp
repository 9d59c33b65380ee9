// The game glossaries: game terms, names and chat slang per game, and what the
// translation core takes from them — the terms recognised in a message, hint lines for
// the model, the message with its terms localized or cut out, term pairs for machine
// translation, the core-term list of the prompts and the glossary search rows.
//
// Each game's `Glossary` merges glossary/common.json with the game's own file. It is
// built once per translator and game (`translator_glossary`), never changes afterwards
// and is shared read-only between threads: none of the read operations takes a lock.
//
// Matching: every entry brings patterns (its aliases, and its names unless it is of
// kind "slang" or the name holds "(", "（" or "/"). A pattern written with a leading
// "=" is matched with its exact letter case, every other one on the lower-cased text.
// Two tries find the leftmost-longest non-overlapping occurrences; an occurrence whose
// word boundaries do not hold is dropped without trying a shorter pattern there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/core/support/trie.hpp"
#include "quillmar/core/translate/data.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

// ---- glossary files ----

// One term of a glossary file.
struct Entry {
    std::string id;          // "hero.antimage", "slang.omw"; unique within its file
    std::string kind;        // "hero", "item", ...; "slang" entries match by their aliases only
    bool core = false;       // listed in every prompt's core terms
    bool ambiguous = false;  // has an everyday meaning too; hints say so
    std::map<Lang, std::string> names;
    std::vector<std::string> aliases;
    std::optional<std::string> note;
    bool operator==(const Entry&) const = default;
};

struct GlossaryFile {
    std::string game;  // "common", "dota2", "cs2", "lol"
    std::string version;
    std::string notes;  // the game's chat notes for the prompts
    std::vector<Entry> entries;
    bool operator==(const GlossaryFile&) const = default;
};

json::Result<GlossaryFile> glossary_file_from_json(std::string_view text);

// "glossary/dota2.json", "glossary/cs2.json", "glossary/lol.json".
std::string_view glossary_game_path(GameId game);

// ---- the merged glossary ----

// Where a recognised pattern must stand in the text.
struct BoundaryRule {
    enum class Kind : std::uint8_t { none, word, suffix };
    enum class Script : std::uint8_t { cyrillic, hangul };
    Kind kind = Kind::none;
    bool check_left = false;           // word: the character before must not be a word character
    bool check_right = false;          // word: the character after must not be a word character
    Script script = Script::cyrillic;  // suffix: letters of this script may follow...
    std::uint8_t max_suffix = 0;       // ...at most this many, then the word must end
    bool operator==(const BoundaryRule&) const = default;
};

struct GlossaryPatternInfo {
    BoundaryRule boundary;
    std::uint32_t entry_index = 0;
};

struct Glossary {
    GameId game = GameId::dota2;
    std::string notes;                          // the files' trimmed notes joined by "\n"
    std::vector<Entry> entries;                 // common file's first, then the game's
    std::optional<TrieMatcher> folded_matcher;  // lower-cased patterns
    std::vector<GlossaryPatternInfo> folded_patterns;
    std::optional<TrieMatcher> exact_matcher;  // patterns written with "="
    std::vector<GlossaryPatternInfo> exact_patterns;
};

// Builds a glossary from glossary file texts in order; a text that does not read fails
// the whole build with "invalid glossary JSON". `game` is left at its default.
DataResult<Glossary> glossary_build(const std::vector<std::string_view>& texts);
// glossary/common.json and the game's file through `embedded_data`.
DataResult<Glossary> glossary_load_for_game(GameId game);
// The translator's glossary of a game, built on first use and kept. A glossary override
// that does not parse gives one WARN and the built-in glossary.
std::shared_ptr<const Glossary> translator_glossary(const Translator& translator, GameId game);

// The Latin pattern spelled with the Cyrillic capitals of the same shape ("bkb" gives
// "ВКВ"): only for ASCII patterns with at least 3 letters, all of A B C E H K M O P T X Y.
std::optional<std::string> cyrillic_lookalike(std::string_view pattern);
BoundaryRule boundary_rule_for(std::string_view pattern);
// Whether the occurrence [start, end) of `text` stands where `rule` allows.
bool glossary_match_boundary_ok(std::string_view text, std::size_t start, std::size_t end,
                                const BoundaryRule& rule);

// ---- recognising terms ----

struct GlossaryMatch {
    std::string id;
    std::string kind;
    std::string text;  // as written (lower-cased when lower-casing moved the offsets)
    std::size_t start = 0;
    std::size_t end = 0;  // byte offsets, end exclusive
    std::uint32_t entry_index = 0;
    bool operator==(const GlossaryMatch&) const = default;
};

// The terms of `text`, ordered by start, the first occurrence of each entry only.
std::vector<GlossaryMatch> glossary_find(const Glossary& glossary, std::string_view text);
// One hint line for each of the first `limit` terms of `text`.
std::vector<std::string> glossary_hints_for(const Glossary& glossary, std::string_view text,
                                            Lang target, std::size_t limit);
// The hint line of one term: "\"AM\" = hero Anti-Mage → 敌法师 (ambiguous: ...)".
std::string glossary_hint_line(const Glossary& glossary, const GlossaryMatch& match, Lang target);
// The first `limit` core entries as "- <en> (<short ASCII aliases>) → <target name>"
// lines joined by "\n".
std::string core_terms_list(const Glossary& glossary, Lang target, std::size_t limit);
// `text` with each term replaced by its short name in `target`; unchanged when
// lower-casing would move byte offsets.
std::string glossary_localize(const Glossary& glossary, std::string_view text, Lang target);
// The lower-cased text with each term replaced by one space: the player's own words,
// for language detection.
std::string glossary_strip_terms(const Glossary& glossary, std::string_view text);
// (term as written, its short name in `target`) per match, in order.
std::vector<std::pair<std::string, std::string>> glossary_hits(
    const Glossary& glossary, const std::vector<GlossaryMatch>& matches, Lang target);

// ---- names ----

// The name in `lang`, else in English, else in the first language present, else the id.
const std::string& entry_name(const Entry& entry, Lang lang);
// A name taken apart: "X（Y）" gives X and the meaning Y; "A/B" gives A.
std::pair<std::string, std::optional<std::string>> name_split(std::string_view name);
std::string entry_short_name(const Entry& entry, Lang lang);
std::optional<std::string> entry_name_meaning(const Entry& entry, Lang lang);

// ---- search ----

struct GlossarySearchHit {
    std::string id;
    std::string kind;
    std::string en;
    std::string target;
    std::vector<std::string> aliases;  // without leading "="
    std::optional<std::string> note;
    bool operator==(const GlossarySearchHit&) const = default;
};

// The position of a search in the glossary's entries.
struct GlossarySearchCursor {
    std::size_t next = 0;
};

// The next entry at or after the cursor whose id, an alias or a name (lower-cased)
// contains `query` (already trimmed and lower-cased; empty matches every entry), while
// `remaining` is not 0 (decreased by each call).
std::optional<GlossarySearchHit> glossary_search_next(const Glossary& glossary,
                                                      GlossarySearchCursor& cursor,
                                                      std::string_view query, Lang target,
                                                      std::size_t& remaining);

}  // namespace quillmar

// ---- field tables ----

namespace quillmar::json {

template <>
struct RecordInfo<Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr auto fields = std::tuple{
        json::field("id", &Entry::id),
        json::field("kind", &Entry::kind),
        json::field("core", &Entry::core, {}, Missing::take_default),
        json::field("ambiguous", &Entry::ambiguous, {}, Missing::take_default),
        json::field("names", &Entry::names),
        json::field("aliases", &Entry::aliases, {}, Missing::take_default),
        json::field("note", &Entry::note),
    };
};

template <>
struct RecordInfo<GlossaryFile> {
    static constexpr std::string_view name = "GlossaryFile";
    static constexpr auto fields = std::tuple{
        json::field("game", &GlossaryFile::game),
        json::field("version", &GlossaryFile::version, {}, Missing::take_default),
        json::field("notes", &GlossaryFile::notes, {}, Missing::take_default),
        json::field("entries", &GlossaryFile::entries),
    };
};

template <>
struct RecordInfo<GlossarySearchHit> {
    static constexpr std::string_view name = "GlossarySearchHit";
    static constexpr auto fields = std::tuple{
        json::field("id", &GlossarySearchHit::id),
        json::field("kind", &GlossarySearchHit::kind),
        json::field("en", &GlossarySearchHit::en),
        json::field("target", &GlossarySearchHit::target),
        json::field("aliases", &GlossarySearchHit::aliases),
        json::field("note", &GlossarySearchHit::note),
    };
};

}  // namespace quillmar::json
