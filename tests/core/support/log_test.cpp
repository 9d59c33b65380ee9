/*
 * Covers how a directive string becomes a per-target log level, and how that level reaches loggers
 * that already exist. LogFilter answers for a target by the longest matching prefix, and
 * log_effective_level then applies a limit for the core targets on top. The last test drives real
 * loggers through a LogCapture and swaps the active filter midway. That filter is shared state, so
 * it is put back to the defaults before the test ends.
 */
#include "quillmar/core/support/log.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace quillmar {
namespace {

using spdlog::level::level_enum;

// One row: parse the directives, then ask for the level of target.
struct FilterCase {
    const char* directives;
    const char* target;
    std::optional<level_enum> expected;  // nullopt: the directives are rejected
};

TEST(LogFilter, ParsesDirectivesWithLongestPrefixWinning) {
    // A bare level is the fallback for targets without a matching prefix, and info applies when
    // none is given. Prefix length decides, not position, but for the same prefix the later entry
    // wins, so x=trace,x=off gives off. Case and surrounding blanks are ignored and a trailing
    // comma is harmless. One bad entry rejects the whole string, as does a string with no entry at
    // all.
    const FilterCase cases[] = {
        {"debug", "quillmar_desktop::pipeline", level_enum::debug},
        {"info,quillmar_win::paddle=debug", "quillmar_win::paddle", level_enum::debug},
        {"info,quillmar_win::paddle=debug", "quillmar_win::capture", level_enum::info},
        {"warn,quillmar_desktop=debug,quillmar_desktop::pipeline=error", "quillmar_desktop::pipeline",
         level_enum::err},
        {"warn,quillmar_desktop=debug,quillmar_desktop::pipeline=error", "quillmar_desktop::i18n",
         level_enum::debug},
        {"quillmar_desktop::pipeline=error,quillmar_desktop=debug", "quillmar_desktop::pipeline",
         level_enum::err},
        {" TRACE , ort = Warning ", "ort", level_enum::warn},
        {"x=trace,x=off", "x::y", level_enum::off},
        {"quillmar_win=debug", "other", level_enum::info},
        {"debug,", "a", level_enum::debug},
        {"info,bogus", "a", std::nullopt},
        {"info,x=loud", "a", std::nullopt},
        {"=debug", "a", std::nullopt},
        {"", "a", std::nullopt},
        {" , ", "a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        const auto filter = LogFilter::parse(c.directives);
        // Has to be an ASSERT: the comparison below dereferences c.expected, which is valid only
        // when both sides agree that parsing succeeded.
        ASSERT_EQ(filter.has_value(), c.expected.has_value());
        if (filter) {
            EXPECT_EQ(filter->level_for(c.target), *c.expected);
        }
    }
}

TEST(LogFilter, DefaultsAndCoreClamp) {
    const auto defaults = LogFilter::defaults();
    EXPECT_EQ(log_effective_level(defaults, "quillmar_desktop::pipeline"), level_enum::info);
    EXPECT_EQ(log_effective_level(defaults, "ort"), level_enum::warn);

    // Core targets are never more verbose than info, even when trace is asked for everywhere. The
    // limit works in one direction only, so the stricter quillmar_core=error is kept as it is.
    const auto all_trace = *LogFilter::parse("trace");
    EXPECT_EQ(log_effective_level(all_trace, "quillmar_desktop::pipeline"), level_enum::trace);
    EXPECT_EQ(log_effective_level(all_trace, "quillmar_core::text"), level_enum::info);
    const auto core_error = *LogFilter::parse("quillmar_core=error");
    EXPECT_EQ(log_effective_level(core_error, "quillmar_core::text"), level_enum::err);
}

TEST(Logger, WorksBeforeSinksAndFollowsFilterChanges) {
    // A logger taken before any sink exists must be usable and pick up later set-up.
    const auto early = logger("quillmar_desktop::early_test");
    early->info("goes nowhere");
    // Asking again for the same name must give the same logger, not a second one beside it.
    EXPECT_EQ(logger("quillmar_desktop::early_test"), early);

    test::LogCapture capture;
    early->info("first");
    early->debug("hidden");
    // Changes the level of a logger obtained earlier: the same debug call that was dropped under
    // the default info level now gets through.
    log_set_filter(*LogFilter::parse("debug"));
    early->debug("shown");
    logger("quillmar_core::early_test")->debug("core debug never written");
    logger("quillmar_core::early_test")->info("core info");
    log_set_filter(LogFilter::defaults());

    const auto events = capture.events();
    // Six messages were logged and three recorded. The count is what proves that the early
    // message, the hidden debug line and the core debug line were left out.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "first");
    EXPECT_EQ(events[1].message, "shown");
    EXPECT_EQ(events[2].target, "quillmar_core::early_test");
    EXPECT_EQ(events[2].message, "core info");
}

}  // namespace
}  // namespace quillmar
