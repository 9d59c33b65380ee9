/*
 * Gives out named spdlog loggers that all write to one shared fan-out sink, with levels chosen by
 * a prefix filter. The filter and the sink live in a single state object built on first use, which
 * also replaces spdlog's default logger. Changing the filter updates registered loggers and is
 * remembered for later ones, while changing the sinks reaches every logger through the fan-out, so
 * loggers may be created before any sink is set.
 */
#include "quillmar/core/support/log.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace quillmar {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view kCorePrefix = "quillmar_core";
constexpr std::string_view kDefaultLoggerName = "quillmar_desktop";

struct LogState {
    std::mutex mutex;  // guards `filter` and logger creation
    LogFilter filter = LogFilter::defaults();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout =
        std::make_shared<spdlog::sinks::dist_sink_mt>();

    LogState() {
        // spdlog's own default logger writes to the console; nothing of ours may.
        auto fallback = std::make_shared<spdlog::logger>(std::string(kDefaultLoggerName), fanout);
        fallback->set_level(log_effective_level(filter, kDefaultLoggerName));
        spdlog::set_default_logger(std::move(fallback));
    }
};

// The function-local static is built once, even when threads race on the first call.
LogState& state() {
    static LogState s;
    return s;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::optional<level_enum> parse_level(std::string_view word) {
    std::string lower(word);
    // std::tolower is undefined for negative values, hence the unsigned char parameter.
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<std::string_view, level_enum> kWords[] = {
        {"trace", level_enum::trace}, {"debug", level_enum::debug},
        {"info", level_enum::info},   {"warn", level_enum::warn},
        {"warning", level_enum::warn}, {"err", level_enum::err},
        {"error", level_enum::err},   {"critical", level_enum::critical},
        {"off", level_enum::off},
    };
    for (const auto& [w, level] : kWords) {
        if (w == lower) return level;
    }
    return std::nullopt;
}

}  // namespace

LogFilter LogFilter::defaults() {
    LogFilter f;
    f.prefixes_.emplace_back("ort", level_enum::warn);
    return f;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
    // Starts from a plain LogFilter and not from defaults(), so the "ort" entry applies to parsed
    // filters only if the text names it.
    LogFilter f;
    bool any = false;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        const auto item = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        // Empty items are skipped, so "info,,ort=err," parses, whereas one unknown level word
        // rejects the whole text.
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            const auto level = parse_level(item);
            if (!level) return std::nullopt;
            f.base_ = *level;
        } else {
            const auto target = trim(item.substr(0, eq));
            const auto level = parse_level(trim(item.substr(eq + 1)));
            if (target.empty() || !level) return std::nullopt;
            f.prefixes_.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    // Text with nothing but blanks and commas counts as no filter.
    if (!any) return std::nullopt;
    return f;
}

// The longest matching prefix wins, and base_ applies when none matches. With
// "ort=warn,ort.x=debug", the target "ort.x.y" gets debug. Matching is by plain characters, so
// "ort" also covers "ortho".
level_enum LogFilter::level_for(std::string_view target) const {
    level_enum level = base_;
    std::size_t best = 0;
    for (const auto& [prefix, prefix_level] : prefixes_) {
        // `>=` so that a later directive for the same prefix overrides an earlier one.
        if (target.starts_with(prefix) && prefix.size() >= best) {
            best = prefix.size();
            level = prefix_level;
        }
    }
    return level;
}

level_enum log_effective_level(const LogFilter& filter, std::string_view target) {
    const auto level = filter.level_for(target);
    // Level values grow with severity, so max() lifts trace and debug to info for core targets and
    // leaves warn or off as they are.
    if (target.starts_with(kCorePrefix)) return std::max(level, level_enum::info);
    return level;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& s = state();
    const std::string name(target);
    // Held across lookup, creation and registration, so two callers cannot both create the same
    // name, and a filter change cannot slip in between reading the filter and registering.
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto created = std::make_shared<spdlog::logger>(name, s.fanout);
    created->set_level(log_effective_level(s.filter, target));
    try {
        // register_logger throws if the name is already taken.
        spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by code that went to spdlog directly: use that one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    return created;
}

void log_set_filter(const LogFilter& filter) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Stored first for loggers created later; the loop below then updates those already
    // registered.
    s.filter = filter;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->set_level(log_effective_level(s.filter, l->name()));
    });
}

void log_set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    // The state mutex is not needed, since dist_sink_mt locks itself. The new list replaces the
    // old one, and an empty list silences output.
    state().fanout->set_sinks(std::move(sinks));
}

}  // namespace quillmar
