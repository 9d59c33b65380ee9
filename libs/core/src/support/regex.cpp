#include "quillmar/core/support/regex.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"

namespace quillmar {
namespace {

// Steps of one match attempt before it is abandoned. A chat line of normal length needs a
// few thousand at most; a pathological one stops within a millisecond or so.
constexpr std::uint32_t kMatchLimit = 100'000;
// Used only when the JIT is unavailable and the interpreter runs instead (the JIT
// ignores the depth limit and is bounded by its stack instead).
constexpr std::uint32_t kDepthLimit = 2'000;
constexpr std::uint32_t kHeapLimitKiB = 4 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 512 * 1024;

constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;

std::atomic<std::uint64_t> g_limit_hits{0};
std::atomic<bool> g_limit_warned{false};

const std::shared_ptr<spdlog::logger>& regex_log() {
    static const auto log = logger("quillmar_core::regex");
    return log;
}

// The per-thread matching state: one match data block (sized for every pattern), one
// match context with the limits, and the JIT stack that context hands to the JIT.
struct ThreadMatcher {
    pcre2_match_data* data = pcre2_match_data_create(RegexMatch::kMaxGroups, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);

    ThreadMatcher() {
        if (data == nullptr || context == nullptr) {
            regex_log()->critical("cannot allocate regular-expression match state");
            std::abort();
        }
        pcre2_set_match_limit(context, kMatchLimit);
        pcre2_set_depth_limit(context, kDepthLimit);
        pcre2_set_heap_limit(context, kHeapLimitKiB);
        // Without a stack of our own the JIT would use 32 KiB on the machine stack.
        if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~ThreadMatcher() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
    ThreadMatcher(const ThreadMatcher&) = delete;
    ThreadMatcher& operator=(const ThreadMatcher&) = delete;
};

ThreadMatcher& thread_matcher() {
    thread_local ThreadMatcher m;
    return m;
}

bool is_limit_error(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT ||
           rc == PCRE2_ERROR_NOMEMORY;
}

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "unknown error";
    return reinterpret_cast<const char*>(buf);
}

PCRE2_SPTR subject_ptr(std::string_view s) {
    // PCRE2 refuses a null subject even when it is empty.
    return reinterpret_cast<PCRE2_SPTR>(s.data() != nullptr ? s.data() : "");
}

}  // namespace

std::optional<std::string_view> RegexMatch::group(std::size_t index) const {
    if (index >= groups_ || spans_[2 * index] == PCRE2_UNSET) return std::nullopt;
    return subject_.substr(spans_[2 * index], spans_[2 * index + 1] - spans_[2 * index]);
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
    const auto index = regex_->group_index(name);
    return index ? group(*index) : std::nullopt;
}

void* Regex::code() const {
    std::call_once(once_, [this] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                          kCompileOptions, &error, &offset, nullptr);
        if (code == nullptr) {
            regex_log()->critical("pattern {} does not compile at byte {}: {}", name_, offset,
                                  error_text(error));
            std::abort();
        }
        std::uint32_t captures = 0;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
        if (captures + 1 > RegexMatch::kMaxGroups) {
            regex_log()->critical("pattern {} has {} groups, more than supported", name_, captures);
            std::abort();
        }
        // Without the JIT (an unsupported machine) the interpreter runs, under the depth
        // and heap limits of the match context.
        if (const int rc = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); rc != 0) {
            regex_log()->info("pattern {} runs without JIT: {}", name_, error_text(rc));
        }
        code_ = code;
    });
    return code_;
}

int Regex::run(std::string_view subject, std::size_t start) const {
    auto& m = thread_matcher();
    const int rc = pcre2_match(static_cast<const pcre2_code*>(code()), subject_ptr(subject),
                               subject.size(), start, 0, m.data, m.context);
    if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return rc;
    if (is_limit_error(rc)) {
        g_limit_hits.fetch_add(1, std::memory_order_relaxed);
        if (!g_limit_warned.exchange(true, std::memory_order_relaxed)) {
            regex_log()->warn(
                "pattern {} gave up on a {}-byte text ({}); treated as no match, further "
                "cases are only counted",
                name_, subject.size(), error_text(rc));
        }
    } else {
        regex_log()->error("pattern {} failed: {}", name_, error_text(rc));
    }
    return PCRE2_ERROR_NOMATCH;
}

bool Regex::is_match(std::string_view subject) const {
    return run(subject, 0) >= 0;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    const int rc = run(subject, start);
    if (rc < 0) return std::nullopt;
    RegexMatch match;
    match.regex_ = this;
    match.subject_ = subject;
    // rc 0 means the groups did not fit; cannot happen, the block holds kMaxGroups.
    match.groups_ = rc == 0 ? RegexMatch::kMaxGroups : static_cast<std::size_t>(rc);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(thread_matcher().data);
    std::memcpy(match.spans_.data(), ovector, 2 * match.groups_ * sizeof(PCRE2_SIZE));
    return match;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;  // end of the text already written to `out`
    std::size_t pos = 0;     // where the next search starts
    while (pos <= subject.size()) {
        const auto m = find(subject, pos);
        if (!m) break;
        out.append(subject.substr(copied, m->start() - copied));
        out.append(replacement);
        copied = m->end();
        pos = m->end();
        if (m->start() == m->end()) {
            // An empty match: step over one character so the search moves on.
            if (pos == subject.size()) break;
            utf8_next(subject, pos);
            out.append(subject.substr(copied, pos - copied));
            copied = pos;
        }
    }
    out.append(subject.substr(copied));
    return out;
}

std::optional<std::size_t> Regex::group_index(std::string_view group_name) const {
    const auto* code = static_cast<const pcre2_code*>(this->code());
    std::uint32_t count = 0;
    std::uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    // Each entry: the group number in two big-endian bytes, then the name and a NUL.
    for (std::uint32_t i = 0; i < count; ++i) {
        PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        if (group_name == reinterpret_cast<const char*>(entry + 2)) {
            return static_cast<std::size_t>((entry[0] << 8) | entry[1]);
        }
    }
    return std::nullopt;
}

std::uint64_t regex_limit_hits() {
    return g_limit_hits.load(std::memory_order_relaxed);
}

void regex_limit_reset() {
    g_limit_hits.store(0, std::memory_order_relaxed);
    g_limit_warned.store(false, std::memory_order_relaxed);
}

}  // namespace quillmar
