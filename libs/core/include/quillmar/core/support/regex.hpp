// Fixed regular expressions over chat text, on PCRE2.
//
// A `Regex` holds a pattern text and compiles it on first use into one shared, read-only
// matcher (UTF with Unicode classes, `$` only at the very end of the text, JIT where the
// machine has it). A pattern that does not compile ends the program: every pattern is a
// fixed text of this program.
//
// Chat text is typed by other players, so every match runs under a match limit and on a
// JIT stack of bounded size. A match that hits a limit counts as "no match": it is
// counted, and the first one after `regex_limit_reset` is logged at WARN, so a crafted
// line can neither stall the reading thread nor flood the log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

class Regex;

// One match: byte spans of the whole match and of its groups inside the subject text,
// which must outlive the match.
class RegexMatch {
  public:
    static constexpr std::size_t kMaxGroups = 16;  // group 0 (the whole match) included

    std::size_t start() const { return spans_[0]; }
    std::size_t end() const { return spans_[1]; }
    std::string_view str() const { return subject_.substr(start(), end() - start()); }

    // A numbered or named group; none when the group did not take part in the match.
    std::optional<std::string_view> group(std::size_t index) const;
    std::optional<std::string_view> group(std::string_view name) const;

  private:
    friend class Regex;
    const Regex* regex_ = nullptr;
    std::string_view subject_;
    std::size_t groups_ = 0;
    std::array<std::size_t, 2 * kMaxGroups> spans_{};
};

class Regex {
  public:
    // `name` labels the pattern in log lines. Nothing is compiled here, so a `Regex` can
    // be a constant-initialised global.
    constexpr Regex(std::string_view name, std::string_view pattern) noexcept
        : name_(name), pattern_(pattern) {}
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    std::string_view name() const { return name_; }
    std::string_view pattern() const { return pattern_; }

    // Whether the pattern matches anywhere in `subject`.
    bool is_match(std::string_view subject) const;

    // The first match that starts at or after byte `start` (a character boundary).
    std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;

    // `subject` with every non-overlapping match replaced by `replacement` (taken
    // literally).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    // The number of a named group; none when the pattern has no such group.
    std::optional<std::size_t> group_index(std::string_view group_name) const;

  private:
    void* code() const;  // the compiled pcre2_code, built once
    int run(std::string_view subject, std::size_t start) const;

    std::string_view name_;
    std::string_view pattern_;
    mutable std::once_flag once_;
    mutable void* code_ = nullptr;
};

// Matches that hit a limit since the last reset.
std::uint64_t regex_limit_hits();

// Clears the count; the next limit hit is logged again. A pipeline run calls this when it
// starts, so each run logs at most one warning.
void regex_limit_reset();

}  // namespace quillmar
