/*
 * Turns glossary JSON into pattern matchers and uses them to find known terms in chat text.
 * glossary_build makes aliases and names into two pattern sets: one matched against lower-cased
 * text, and an exact one for sources that begin with '='. A pattern's number in its matcher is
 * also its index in the info vector beside it, which leads to the entry and its boundary rule.
 * glossary_find filters raw hits by that rule, and the hint, localize and strip functions start
 * from its result. The rest picks names by language and runs a resumable search over the entries.
 */
#include "quillmar/core/translate/glossary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "quillmar/core/chat/text.hpp"

namespace quillmar {

namespace {

// Han ideographs and kana: terms written in them need no word boundary.
bool is_cjk_char(char32_t c) {
    return is_han(c) || is_kana(c);
}

bool is_cyrillic(char32_t c) {
    return c >= 0x0400 && c <= 0x052F;
}

// Characters that make a neighbouring match part of a longer word. Han and kana never count, so
// "bkb" directly followed by a Han character can still be a whole word.
bool is_word_char(char32_t c) {
    if (c == '_' || is_hangul(c)) return true;
    return (is_letter(c) || is_number(c)) && !is_cjk_char(c);
}

// The character that ends at byte `i` (a character boundary above 0).
char32_t char_before(std::string_view s, std::size_t i) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, four bytes at most.
    // For "é" ending at byte 2 it goes from byte 1 to byte 0.
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && i - start < 4)
        --start;
    std::size_t pos = start;
    const char32_t c = utf8_next(s, pos);
    // When decoding from there does not stop exactly at `i`, the bytes were not one whole
    // character, and U+FFFD is returned in its place.
    return pos == i ? c : U'\uFFFD';
}

// Offsets at or past the end count as boundaries, so a match that closes the text passes and
// `s[i]` is not read out of range.
bool is_char_boundary(std::string_view s, std::size_t i) {
    return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// name_split reads brackets as a meaning and a slash as alternatives, so a name with either is not
// taken whole as a pattern.
bool name_is_pattern(std::string_view name) {
    return name.find('(') == std::string_view::npos && name.find("（") == std::string_view::npos &&
           name.find('/') == std::string_view::npos;
}

// Drops the '=' marker of exact aliases so that it does not show in output.
std::string_view strip_equals(std::string_view alias) {
    while (alias.starts_with('=')) alias.remove_prefix(1);
    return alias;
}

bool is_ascii_text(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Adds a pattern once: the first entry that brings a pattern text keeps it.
struct PatternSet {
    // texts and infos grow together: the position of a text is the number the matcher reports for
    // it and the index of its info.
    std::vector<std::string> texts;
    std::vector<GlossaryPatternInfo> infos;
    std::unordered_set<std::string> seen;

    void add(std::string text, std::uint32_t entry_index) {
        if (text.empty() || !seen.insert(text).second) return;
        // The rule is derived here because the next line moves the text away.
        infos.push_back(GlossaryPatternInfo{boundary_rule_for(text), entry_index});
        texts.push_back(std::move(text));
    }
};

}  // namespace

// ---- files ----

json::Result<GlossaryFile> glossary_file_from_json(std::string_view text) {
    return json::from_json<GlossaryFile>(text);
}

std::string_view glossary_game_path(GameId game) {
    switch (game) {
        case GameId::dota2:
            return "glossary/dota2.json";
        case GameId::cs2:
            return "glossary/cs2.json";
        case GameId::lol:
            return "glossary/lol.json";
    }
    // A value that matches no case falls back to the dota2 file.
    return "glossary/dota2.json";
}

// ---- building ----

std::optional<std::string> cyrillic_lookalike(std::string_view pattern) {
    // The twin is the upper-cased pattern with each Latin letter replaced by the Cyrillic capital
    // of the same shape, so "bkb" gives "ВКВ". Patterns with any non-ASCII byte have no twin.
    if (!is_ascii_text(pattern)) return std::nullopt;
    // Very short twins are easily ordinary words: "he" would become "НЕ", Russian for "not".
    // Digits and punctuation do not count towards the three letters.
    if (std::ranges::count_if(pattern,
                              [](char c) { return is_letter(static_cast<unsigned char>(c)); }) < 3)
        return std::nullopt;
    std::string out;
    for (const char raw : pattern) {
        // The table below holds capitals only, so lower-case ASCII is raised first: 'a' (97) minus
        // 32 is 'A' (65).
        const char c = (raw >= 'a' && raw <= 'z') ? static_cast<char>(raw - 32) : raw;
        if (!(c >= 'A' && c <= 'Z')) {
            out += c;
            continue;
        }
        char32_t twin = 0;
        switch (c) {
            case 'A':
                twin = U'\u0410';
                break;
            case 'B':
                twin = U'\u0412';
                break;
            case 'C':
                twin = U'\u0421';
                break;
            case 'E':
                twin = U'\u0415';
                break;
            case 'H':
                twin = U'\u041D';
                break;
            case 'K':
                twin = U'\u041A';
                break;
            case 'M':
                twin = U'\u041C';
                break;
            case 'O':
                twin = U'\u041E';
                break;
            case 'P':
                twin = U'\u0420';
                break;
            case 'T':
                twin = U'\u0422';
                break;
            case 'X':
                twin = U'\u0425';
                break;
            case 'Y':
                twin = U'\u0423';
                break;
            default:
                // One letter without a Cyrillic double, such as D or S, rejects the whole pattern;
                // a half-converted twin is never returned.
                return std::nullopt;
        }
        utf8_append(out, twin);
    }
    return out;
}

// Picks the boundary rule from the pattern's end characters, letter count and script. The order of
// the tests matters: CJK at both ends wins, then longer Cyrillic terms, then terms ending in
// Hangul, and the rest must stand as words.
BoundaryRule boundary_rule_for(std::string_view pattern) {
    const char32_t f = pattern.empty() ? U' ' : utf8_first(pattern);
    const char32_t l = pattern.empty() ? U' ' : utf8_last(pattern);
    if (is_cjk_char(f) && is_cjk_char(l)) return BoundaryRule{};
    std::size_t letters = 0;
    bool cyrillic = false;
    for_each_char(pattern, [&](char32_t c) {
        letters += is_letter(c) ? 1 : 0;
        cyrillic = cyrillic || is_cyrillic(c);
    });
    // Longer Cyrillic terms may carry an inflected ending of up to three letters: "рошан" has five
    // letters, so it also matches in "рошана". A three-letter Cyrillic term falls through to the
    // word rule.
    if (letters >= 4 && cyrillic && !is_cjk_char(l))
        return BoundaryRule{.kind = BoundaryRule::Kind::suffix,
                            .script = BoundaryRule::Script::cyrillic,
                            .max_suffix = 3};
    // Korean attaches particles directly to the noun, so up to two more Hangul characters may
    // follow, whatever the pattern's length.
    if (is_hangul(l))
        return BoundaryRule{.kind = BoundaryRule::Kind::suffix,
                            .script = BoundaryRule::Script::hangul,
                            .max_suffix = 2};
    // In a mixed pattern only the side that does not end in Han or kana is checked.
    return BoundaryRule{.kind = BoundaryRule::Kind::word,
                        .check_left = !is_cjk_char(f),
                        .check_right = !is_cjk_char(l)};
}

// `start` and `end` must be byte offsets into this same `text`; glossary_find passes the
// lower-cased copy for folded hits and the original for exact ones.
bool glossary_match_boundary_ok(std::string_view text, std::size_t start, std::size_t end,
                                const BoundaryRule& rule) {
    if (rule.kind == BoundaryRule::Kind::none) return true;
    const std::optional<char32_t> before =
        start == 0 ? std::nullopt : std::optional(char_before(text, start));
    std::optional<char32_t> after;
    std::size_t after_end = end;
    if (end < text.size()) after = utf8_next(text, after_end);

    // "bkb-ready": a hyphen joining a letter makes the term part of a longer word.
    if (after == U'-' && after_end < text.size()) {
        // Only a letter after the hyphen rejects. "bkb-2" goes on to the rule below, where '-' is
        // not a word character.
        std::size_t pos = after_end;
        if (is_letter(utf8_next(text, pos))) return false;
    }

    if (rule.kind == BoundaryRule::Kind::word) {
        if (rule.check_left && before && is_word_char(*before)) return false;
        // The end of the text is a boundary, and so is any neighbour when the right side is not to
        // be checked.
        if (!after || !rule.check_right) return true;
        return !is_word_char(*after);
    }

    // The suffix rule gives room on the right only; a word character on the left rejects the
    // match.
    if (before && is_word_char(*before)) return false;
    const auto in_script = [&](char32_t c) {
        return rule.script == BoundaryRule::Script::cyrillic ? is_cyrillic(c) && is_letter(c)
                                                             : is_hangul(c);
    };
    std::size_t pos = end;
    // Steps over at most max_suffix characters of the rule's script and stops early at the first
    // one outside it.
    for (std::uint8_t k = 0; k < rule.max_suffix && pos < text.size(); ++k) {
        std::size_t next = pos;
        if (!in_script(utf8_next(text, next))) break;
        pos = next;
    }
    if (pos >= text.size()) return true;
    const char32_t c = utf8_next(text, pos);
    // Only reachable when the whole suffix allowance is used up and the word still runs on:
    // "рошан" plus four Cyrillic letters is rejected, plus three is accepted.
    if (in_script(c)) return false;
    return !is_word_char(c);
}

// Entries are merged in the order of `texts`, and since PatternSet keeps the first owner of a
// pattern, an earlier file wins over a later one. One invalid file fails the whole build.
DataResult<Glossary> glossary_build(const std::vector<std::string_view>& texts) {
    Glossary g;
    std::vector<std::string> notes;
    for (const auto text : texts) {
        auto file = glossary_file_from_json(text);
        if (!file)
            return std::unexpected(DataError{"invalid glossary JSON", std::move(file.error())});
        const auto trimmed = text_trim(file->notes);
        // `trimmed` is a view into file->notes, so it is copied before `file` goes away with this
        // iteration.
        if (!trimmed.empty()) notes.emplace_back(trimmed);
        std::ranges::move(file->entries, std::back_inserter(g.entries));
    }
    g.notes = fmt::format("{}", fmt::join(notes, "\n"));

    PatternSet folded, exact;
    // Runs after all files are merged, so the indexes are final and the views collected in
    // `sources` stay valid.
    for (std::size_t i = 0; i < g.entries.size(); ++i) {
        const auto& e = g.entries[i];
        const auto index = static_cast<std::uint32_t>(i);
        std::vector<std::string_view> sources(e.aliases.begin(), e.aliases.end());
        // Names in all languages become patterns too, except for slang entries, which are found
        // through their aliases alone.
        if (e.kind != "slang") {
            for (const auto& [lang, name] : e.names)
                if (name_is_pattern(name)) sources.push_back(name);
        }
        for (const auto source : sources) {
            const auto s = text_trim(source);
            if (s.empty()) continue;
            // A leading '=' asks for a match in the given case: "=CD" is stored as "CD" and looked
            // up in the original text, so "cd" does not hit it.
            if (s.starts_with('=')) {
                const auto r = s.substr(1);
                exact.add(std::string(r), index);
                if (auto twin = cyrillic_lookalike(r)) exact.add(std::move(*twin), index);
            } else {
                auto f = text_to_lower(s);
                // The twin is computed before `f` is moved into the set. It comes back in capitals
                // and is lowered below, because the folded matcher only sees lower-cased text:
                // "bkb" gives "ВКВ", stored as "вкв".
                auto twin = cyrillic_lookalike(f);
                folded.add(std::move(f), index);
                if (twin) folded.add(text_to_lower(*twin), index);
            }
        }
    }
    // A matcher exists only when it has patterns; glossary_find skips the pass of one that is
    // absent.
    if (!folded.texts.empty()) g.folded_matcher.emplace(folded.texts);
    if (!exact.texts.empty()) g.exact_matcher.emplace(exact.texts);
    g.folded_patterns = std::move(folded.infos);
    g.exact_patterns = std::move(exact.infos);
    return g;
}

DataResult<Glossary> glossary_load_for_game(GameId game) {
    // Both results are kept in locals because glossary_build is given views of them. The common
    // file comes first, so its entries win a pattern that both files hold.
    const auto common = embedded_data("glossary/common.json");
    const auto own = embedded_data(glossary_game_path(game));
    auto g = glossary_build({common.view(), own.view()});
    // An error is passed on unchanged; only a built glossary is marked with its game.
    if (g) g->game = game;
    return g;
}

// Returns the cached glossary or builds and stores one. The shared pointer keeps a glossary alive
// for its caller even after another has taken its place in the cache.
std::shared_ptr<const Glossary> translator_glossary(const Translator& translator, GameId game) {
    auto& cache = translator.glossaries();
    if (auto found = cache.find(game)) return found;
    // Built without any lock held; two threads that miss together both build, and the
    // later one's glossary stays in the cache.
    auto built = data_or_builtin([game](auto read) {
        const auto common = read("glossary/common.json");
        const auto own = read(glossary_game_path(game));
        return glossary_build({common.view(), own.view()});
    });
    // Has to be set here, as the glossary is const once it is shared.
    built.game = game;
    auto shared = std::make_shared<const Glossary>(std::move(built));
    cache.store(game, shared);
    return shared;
}

// ---- finding ----

std::vector<GlossaryMatch> glossary_find(const Glossary& glossary, std::string_view text) {
    // Folded hits are collected first, then exact hits that overlap nothing already kept, and at
    // the end only one match per entry remains.
    std::vector<GlossaryMatch> out;
    const auto make = [&](std::uint32_t index, std::string matched, std::size_t start,
                          std::size_t end) {
        const auto& e = glossary.entries[index];
        return GlossaryMatch{e.id, e.kind, std::move(matched), start, end, index};
    };
    if (glossary.folded_matcher) {
        const auto lowered = text_to_lower(text);
        // The offsets in the lower-cased text are offsets of `text` only when every
        // character kept its byte length; comparing the total length alone is not
        // enough (one character may grow where another shrinks).
        const bool same_offsets = text_lower_keeps_offsets(text);
        glossary.folded_matcher->for_each_match(lowered, [&](const TrieMatcher::Match& m) {
            const auto& info = glossary.folded_patterns[m.pattern];
            if (!glossary_match_boundary_ok(lowered, m.start, m.end, info.boundary)) return;
            // With equal offsets the matched text keeps the case the user typed. Otherwise it is
            // cut from the lower-cased copy, and start and end are offsets in that copy, so a
            // caller must test text_lower_keeps_offsets before it uses them on `text`.
            const auto& source = same_offsets ? text : std::string_view(lowered);
            out.push_back(make(info.entry_index,
                               std::string(source.substr(m.start, m.end - m.start)), m.start,
                               m.end));
        });
    }
    if (glossary.exact_matcher) {
        const std::size_t folded_count = out.size();
        glossary.exact_matcher->for_each_match(text, [&](const TrieMatcher::Match& m) {
            const auto& info = glossary.exact_patterns[m.pattern];
            if (!glossary_match_boundary_ok(text, m.start, m.end, info.boundary)) return;
            // Ranges are half-open, so [0,3) and [3,5) do not overlap. `out` also holds the exact
            // hits kept so far, so these cannot overlap each other either.
            for (const auto& kept : out)
                if (m.start < kept.end && kept.start < m.end) return;
            out.push_back(make(info.entry_index, std::string(text.substr(m.start, m.end - m.start)),
                               m.start, m.end));
        });
        // Exact hits were appended behind the folded ones, so the list is put back in order of
        // position.
        if (out.size() > folded_count) std::ranges::stable_sort(out, {}, &GlossaryMatch::start);
    }
    std::unordered_set<std::uint32_t> seen;
    // insert reports false for an entry already seen, which drops its later matches. This has to
    // follow the sort, so that the match kept is the one that comes first.
    std::erase_if(out, [&](const GlossaryMatch& m) { return !seen.insert(m.entry_index).second; });
    return out;
}

// ---- names ----

const std::string& entry_name(const Entry& entry, Lang lang) {
    // Falls back from the requested language to English, then to the first name in the map, then
    // to the id. The reference points into `entry` and lives no longer than it does.
    if (const auto it = entry.names.find(lang); it != entry.names.end()) return it->second;
    if (const auto it = entry.names.find(Lang::en); it != entry.names.end()) return it->second;
    if (!entry.names.empty()) return entry.names.begin()->second;
    return entry.id;
}

std::pair<std::string, std::optional<std::string>> name_split(std::string_view name) {
    // Splits a display name into a short form and an optional meaning: "Roshan/Rosh (boss)" gives
    // "Roshan" and "boss".
    const auto t = text_trim(name);
    std::string_view shorter = t;
    std::optional<std::string> meaning;
    const auto ascii = t.find('(');
    const auto wide = t.find("（");
    // npos is the largest value, so min picks the bracket that exists, or the earlier one when
    // both do.
    const auto open = std::min(ascii, wide);
    // Needs text before the bracket and a closing bracket at the very end; otherwise the brackets
    // stay in the short name and there is no meaning.
    if (open != std::string_view::npos && open > 0 && (t.ends_with(')') || t.ends_with("）"))) {
        // The full-width brackets take three bytes in UTF-8. Opening and closing are measured
        // apart, so a mixed pair works too.
        const std::size_t open_len = open == ascii ? 1 : std::string_view("（").size();
        const std::size_t close_len = t.ends_with(')') ? 1 : std::string_view("）").size();
        shorter = text_trim(t.substr(0, open));
        // For "Tower (T1)" the size is 10 and the bracket is at 6, so 10 - 1 - 6 - 1 = 2
        // characters are taken from offset 7: "T1".
        meaning = std::string(
            text_trim(t.substr(open + open_len, t.size() - close_len - open - open_len)));
    }
    // Comes after the meaning is cut off, so a slash inside it survives: "A (b/c)" gives "A" and
    // "b/c".
    if (const auto slash = shorter.find('/'); slash != std::string_view::npos)
        shorter = text_trim(shorter.substr(0, slash));
    return {std::string(shorter), std::move(meaning)};
}

std::string entry_short_name(const Entry& entry, Lang lang) {
    return name_split(entry_name(entry, lang)).first;
}

std::optional<std::string> entry_name_meaning(const Entry& entry, Lang lang) {
    return name_split(entry_name(entry, lang)).second;
}

// ---- what the translation core takes ----

std::string glossary_hint_line(const Glossary& glossary, const GlossaryMatch& match, Lang target) {
    // Builds a line such as: "bkb" = item Black King Bar, then the English meaning, the target
    // name and the note where they exist. `match` must come from this glossary, as its index is
    // used unchecked.
    const auto& e = glossary.entries[match.entry_index];
    const auto en = entry_short_name(e, Lang::en);
    const auto tgt = entry_short_name(e, target);
    auto line = fmt::format("\"{}\" = {} {}", match.text, e.kind, en);
    if (const auto meaning = entry_name_meaning(e, Lang::en))
        line += fmt::format(" (meaning: {})", *meaning);
    // Equal short names are not repeated. That also covers an entry without a name in the target
    // language, since entry_name then falls back the same way for both.
    if (target != Lang::en && tgt != en) line += fmt::format(" → {}", tgt);
    if (e.note) {
        line += e.ambiguous
                    ? fmt::format(" (ambiguous: {}; apply only if it means this here)", *e.note)
                    : fmt::format(" ({})", *e.note);
    } else if (e.ambiguous) {
        line += " (ambiguous; apply only if it means this here)";
    }
    return line;
}

std::vector<std::string> glossary_hints_for(const Glossary& glossary, std::string_view text,
                                            Lang target, std::size_t limit) {
    // The limit cuts the list in the order glossary_find returns it, after repeated terms have
    // been removed.
    const auto matches = glossary_find(glossary, text);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < matches.size() && i < limit; ++i)
        out.push_back(glossary_hint_line(glossary, matches[i], target));
    return out;
}

std::string core_terms_list(const Glossary& glossary, Lang target, std::size_t limit) {
    std::vector<std::string> lines;
    for (const auto& e : glossary.entries) {
        // The limit counts lines written, so entries that are not core do not use it up.
        if (lines.size() >= limit) break;
        if (!e.core) continue;
        const auto en = entry_short_name(e, Lang::en);
        const auto tgt = entry_short_name(e, target);
        std::vector<std::string_view> shown;
        for (const auto& alias : e.aliases) {
            if (shown.size() == 3) break;
            const auto a = strip_equals(alias);
            // Only short ASCII aliases are shown, the first three that qualify. In ASCII text
            // bytes equal characters, so 6 is a character count here.
            if (is_ascii_text(a) && a.size() <= 6) shown.push_back(a);
        }
        auto line = fmt::format("- {}", en);
        if (!shown.empty()) line += fmt::format(" ({})", fmt::join(shown, ", "));
        if (target != Lang::en && tgt != en) line += fmt::format(" → {}", tgt);
        lines.push_back(std::move(line));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string glossary_localize(const Glossary& glossary, std::string_view text, Lang target) {
    const auto matches = glossary_find(glossary, text);
    // The offsets fit `text` only if lower-casing kept them; if not, the text is returned
    // unchanged.
    if (!text_lower_keeps_offsets(text)) return std::string(text);
    std::string out;
    std::size_t prev = 0;
    for (const auto& m : matches) {
        // Matches can overlap: one that starts inside the piece already replaced is skipped. The
        // boundary tests keep a cut from splitting a UTF-8 character.
        if (m.start < prev || !is_char_boundary(text, m.start) || !is_char_boundary(text, m.end))
            continue;
        out.append(text.substr(prev, m.start - prev));
        out += entry_short_name(glossary.entries[m.entry_index], target);
        prev = m.end;
    }
    // Copies what follows the last replacement, or the whole text when nothing matched.
    out.append(text.substr(prev));
    return out;
}

std::string glossary_strip_terms(const Glossary& glossary, std::string_view text) {
    // The search and the cuts use the same lower-cased copy, so the offsets fit the string being
    // cut, and the result is lower-case.
    const auto lowered = text_to_lower(text);
    const auto matches = glossary_find(glossary, lowered);
    std::string out;
    std::size_t prev = 0;
    for (const auto& m : matches) {
        if (m.start < prev || !is_char_boundary(lowered, m.start) ||
            !is_char_boundary(lowered, m.end))
            continue;
        out.append(std::string_view(lowered).substr(prev, m.start - prev));
        // A space takes the term's place so that the text on both sides does not run together.
        out += ' ';
        prev = m.end;
    }
    out.append(std::string_view(lowered).substr(prev));
    return out;
}

std::vector<std::pair<std::string, std::string>> glossary_hits(
    const Glossary& glossary, const std::vector<GlossaryMatch>& matches, Lang target) {
    // Gives one pair per match, in the same order: the text as found and the short name in the
    // target language.
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(matches.size());
    for (const auto& m : matches)
        out.emplace_back(m.text, entry_short_name(glossary.entries[m.entry_index], target));
    return out;
}

// ---- search ----

std::optional<GlossarySearchHit> glossary_search_next(const Glossary& glossary,
                                                      GlossarySearchCursor& cursor,
                                                      std::string_view query, Lang target,
                                                      std::size_t& remaining) {
    // `remaining` is charged once per call, before the search, so a call that finds nothing uses
    // one up as well.
    if (remaining == 0) return std::nullopt;
    --remaining;
    const auto contains = [&](std::string_view s) {
        // `query` is compared as given with lower-cased text, so the caller has to pass it in
        // lower case.
        return text_to_lower(s).find(query) != std::string::npos;
    };
    while (cursor.next < glossary.entries.size()) {
        // The cursor moves on before the entry is tested, so the next call starts behind the entry
        // returned here.
        const auto& e = glossary.entries[cursor.next++];
        // An empty query matches every entry, which turns the search into a plain listing.
        const bool hit =
            query.empty() || e.id.find(query) != std::string::npos ||
            std::ranges::any_of(e.aliases, contains) ||
            std::ranges::any_of(e.names, [&](const auto& kv) { return contains(kv.second); });
        if (!hit) continue;
        GlossarySearchHit row{.id = e.id,
                              .kind = e.kind,
                              .en = entry_name(e, Lang::en),
                              .target = entry_name(e, target),
                              .aliases = {},
                              .note = e.note};
        for (const auto& a : e.aliases) row.aliases.emplace_back(strip_equals(a));
        return row;
    }
    return std::nullopt;
}

}  // namespace quillmar
