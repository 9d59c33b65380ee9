/*
 * Gathers the app's version, system, account, settings, session metrics and recent log into one
 * plain-text report and saves it. diagnostics_export drives the work: it awaits the account line
 * first, because that may ask the server, then builds the text, picks a folder, writes the file
 * and shows it. Names are hidden in the settings tree before it is dumped, while the session token
 * is redacted last, over the finished text. A settings or metrics section that fails to serialize
 * doesn't stop the rest of the report.
 */
#include "quillmar/desktop/diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/provider_error.hpp"
#include "quillmar/desktop/account/account.hpp"
#include "quillmar/desktop/build_config.hpp"
#include "quillmar/desktop/environment.hpp"
#include "quillmar/desktop/metrics.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/version.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;

const auto& diagnostics_log() {
    static const auto log = logger("quillmar_desktop::diagnostics");
    return log;
}

// Only the last extension counts, and case matters: "app.1.log" passes, while "app.log.1",
// "app.LOG" and the bare dot file ".log" do not.
bool is_log_file(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == "log";
}

std::tm local_tm(std::time_t seconds) {
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

}  // namespace

// Walks the tree in place. A null name stays null, so the report still shows that none was set; a
// non-null one is replaced whole, whatever its type, without descending into it.
void diagnostics_hide_names(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value) diagnostics_hide_names(element);
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if ((key == "my_name" || key == "detected_name") && !member.is_null())
                member = "(hidden)";
            else
                diagnostics_hide_names(member);
        }
    }
}

// A folder that is absent or can't be read gives an empty list, not an error. Directory iteration
// has no defined order, so callers that want the last files depend on the sort by path.
std::vector<fs::path> diagnostics_list_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_log_file(it->path())) files.push_back(it->path());
    }
    std::ranges::sort(files);
    return files;
}

// Joins the last `count` lines of the last three files in path order, with no newline at the end.
// A file that can't be read is skipped, so its lines are simply absent.
std::string diagnostics_log_tail(const fs::path& folder, std::size_t count) {
    std::vector<fs::path> files = diagnostics_list_files(folder);
    if (files.size() > 3) files.erase(files.begin(), files.end() - 3);
    std::vector<std::string> lines;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::ostringstream read;
        read << in.rdbuf();
        if (in.bad()) continue;
        const std::string text = read.str();
        // Sanitizing must leave the text unchanged, so a single invalid UTF-8 sequence leaves out
        // the whole file, not just its line.
        if (sanitize_utf8(text) != text) continue;
        for (const std::string_view line : text_lines(text)) lines.emplace_back(line);
    }
    // With 250 lines and a count of 200 the copy starts at index 50; with 120 lines it starts at
    // 0. The comparison keeps the unsigned subtraction from wrapping.
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

// Takes the contents of an os-release file and the kernel's release as plain strings, so it needs
// no system access. Without a usable PRETTY_NAME the result reads "unknown (kernel ...)".
std::string diagnostics_os_text(std::string_view os_release, std::string_view kernel_release) {
    std::string name;
    std::istringstream in{std::string(os_release)};
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=".
        std::string_view value = text_trim(std::string_view(line).substr(12));
        // The length test comes first because a lone quote is both front and back, and size() - 2
        // would wrap for it.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Shell-style escapes of the file's quoted values.
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Skips the backslash and keeps the character after it, so \" becomes a plain quote. A
            // backslash at the very end has nothing to escape and is kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            name += value[i];
        }
    }
    name = sanitize_utf8(name);
    if (text_trim(name).empty()) name = "unknown";
    return fmt::format("{} (kernel {})", name, sanitize_utf8(kernel_release));
}

// Formats local time with its UTC offset, in the style of 2024-05-01T09:30:00.250+02:00. The
// fraction has 3, 6 or 9 digits, the shortest that loses nothing, and is left out when it is zero.
std::string diagnostics_time_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - seconds).count();
    // duration_cast truncates toward zero, so a time before the epoch leaves a negative remainder.
    // For -0.25 s the parts are 0 s and -250,000,000 ns, which become -1 s and 750,000,000 ns.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        seconds -= std::chrono::seconds(1);
    }
    const std::tm tm = local_tm(static_cast<std::time_t>(seconds.count()));
    std::string fraction;
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            fraction = fmt::format(".{:06}", nanos / 1'000);
        else
            fraction = fmt::format(".{:09}", nanos);
    }
    // The sign is printed separately, so hours and minutes come from the magnitude: -12600 gives 3
    // and 30, printed as -03:30.
    const long offset = tm.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction,
                       offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

// An empty `me` means that the server's answer is not given, while an `me` holding an error means
// that asking failed; both still count as signed in. Consent is mentioned only when the account
// carries a value for it.
std::string diagnostics_account_text(bool signed_in,
                                     const std::optional<std::expected<Account, std::string>>& me) {
    if (!signed_in) return "not signed in";
    if (!me) return "signed in";
    if (!*me) return fmt::format("signed in; couldn't reach the server: {}", me->error());
    const Account& account = **me;
    std::string text =
        fmt::format("{} \u00b7 route {}", account.user, account.region.value_or("global"));
    if (account.cn_consent) text += *account.cn_consent ? " \u00b7 agreed" : " \u00b7 not agreed";
    return text;
}

// Tries the desktop, then the downloads folder, and falls back to the data folder, which is
// returned unchecked.
fs::path diagnostics_folder_choose(const std::optional<fs::path>& desktop,
                                   const std::optional<fs::path>& downloads, const fs::path& home,
                                   const fs::path& data_dir) {
    for (const auto& candidate : {desktop, downloads}) {
        if (!candidate || candidate->empty()) continue;
        std::error_code ec;
        if (!fs::is_directory(*candidate, ec)) continue;
        // A user folder can resolve to the home folder itself, which is passed over. If the
        // comparison fails, equivalent() returns false and the candidate is kept.
        if (!home.empty() && fs::equivalent(*candidate, home, ec)) continue;
        return *candidate;
    }
    return data_dir;
}

// Without a token no request is made. A failed request becomes part of the line instead of an
// error, so an export also works offline.
boost::asio::awaitable<std::string> diagnostics_account_line() {
    if (!session_token()) co_return diagnostics_account_text(false, std::nullopt);
    const auto client = gateway_client();
    auto me = co_await gateway_me(*client);
    if (!me)
        co_return diagnostics_account_text(true, std::unexpected(provider_error_code(me.error())));
    co_return diagnostics_account_text(true, std::move(*me));
}

// Runs without suspending; the account line comes in ready-made because fetching it needs a
// coroutine.
std::string diagnostics_text(AppState& state, std::string_view account) {
    std::string text = "Quillmar AI diagnostics\n";
    text += fmt::format("App: {} ({})\n", kVersion, build::release ? "release" : "debug");
    text += fmt::format("Linux: {}\n", os_version_text());
    text += fmt::format("Time: {}\n", diagnostics_time_text(std::chrono::system_clock::now()));
    const std::optional<std::string> token = session_token();
    text += fmt::format("Account: {}\n", account);
    const std::shared_ptr<Translator> translator = translator_current(state);
    text += fmt::format("Translation: {}\n", translator && translator->gateway()
                                                 ? "through the Quillmar AI server"
                                                 : "direct (developer keys)");

    nlohmann::json settings;
    try {
        settings = app_config_to_value(*state.config.read());
    } catch (...) {
        // Null passes through diagnostics_hide_names untouched, so the steps below need no special
        // case.
        settings = nullptr;
    }
    diagnostics_hide_names(settings);
    std::string settings_text;
    try {
        settings_text = json::dump(settings, true);
    } catch (...) {
    }
    text += fmt::format("\nSettings:\n{}\n", settings_text);

    const MetricsReport report = pipeline_metrics_report(*state.metrics.lock());
    std::string metrics_text;
    try {
        metrics_text = metrics_report_to_pretty_json(report);
    } catch (...) {
    }
    text += fmt::format("\nThis session:\n{}\n", metrics_text);

    text += fmt::format("\nLog (the last {} lines):\n{}\n", kDiagnosticsLogLines,
                        diagnostics_log_tail(state.data_dir / "logs", kDiagnosticsLogLines));
    // The sign-in token never leaves the machine in this file, wherever it might appear; as
    // in every error text, one too short to be a secret would only rewrite ordinary words.
    if (!token) return text;
    // The view points into `token`, which must outlive the call. Redacting the assembled text
    // covers the settings, metrics and log together, so a new section belongs above this step.
    const std::string_view secrets[] = {*token};
    return redact_secrets(text, secrets);
}

// Both parameters are taken by value because the coroutine frame must keep them alive across the
// co_await. The result is the written file's path, or a message naming the path that failed.
boost::asio::awaitable<std::expected<fs::path, std::string>> diagnostics_export(
    std::shared_ptr<AppState> state, DiagnosticsHooks hooks) {
    const std::string account = co_await diagnostics_account_line();
    const std::string text = diagnostics_text(*state, account);
    fs::path folder;
    if (hooks.folder) {
        folder = hooks.folder(*state);
    } else {
        const char* home = std::getenv("HOME");
        folder =
            diagnostics_folder_choose(diagnostics_user_folder(true), diagnostics_user_folder(false),
                                      home ? fs::path(home) : fs::path(), state->data_dir);
    }
    const std::tm now = local_tm(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
    // The stamp has one-second resolution, so two exports into the same folder within one second
    // share a name and the later one replaces the earlier.
    const fs::path file = folder / fmt::format("Quillmar-AI-diagnostics-{}.txt", stamp);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out)
            co_return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
        out << text;
        // Closing explicitly flushes the buffer while the result can still be checked. The
        // destructor would hide a failed final write, such as on a full disk.
        out.close();
        if (!out)
            co_return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
    }
    (hooks.show_file ? hooks.show_file : diagnostics_show_file)(file);
    diagnostics_log()->info("diagnostics exported");
    co_return file;
}

}  // namespace quillmar::desktop
