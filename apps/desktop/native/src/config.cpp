#include "quillmar/desktop/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/desktop/slow_disk.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& config_log() {
    static const auto log = logger("quillmar_desktop::config");
    return log;
}

// Saves write the same temporary file, so they must never overlap.
std::mutex save_mutex;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// The whole file, or the error of opening or reading it; `file_too_large` for a file of more
// than `limit` bytes, of which no more than that is read.
std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    const auto fail = [fd](std::error_code ec) {
        ::close(fd);
        return std::unexpected(ec);
    };
    const std::error_code too_large = std::make_error_code(std::errc::file_too_large);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > limit)
        return fail(too_large);
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (text.size() + static_cast<std::size_t>(n) > limit) return fail(too_large);
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Keeps the first `max_chars` characters of `text`; true when it was longer.
bool keep_first_chars(std::string& text, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) utf8_next(text, i);
    if (i >= text.size()) return false;
    text.resize(i);
    return true;
}

// Writes `text` into a file created afresh at `path`. Whatever was left there (the temporary
// file of a save that was cut short, or a link planted in the folder) is removed first, and
// the new file is created exclusively without following links: a write never lands in
// another file, and what is later moved over the settings file is always this regular file.
std::expected<void, std::error_code> write_new_file_synced(const fs::path& path,
                                                           std::string_view text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    desktop::slow_disk_pause(desktop::DiskStep::settings_sync);
    if (::fsync(fd) != 0) {
        const auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

// Makes a rename in `dir` durable. Best effort: some file systems cannot sync a folder, and
// the new content is in place either way.
void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// Brings a record of an older format version up to the current one; each step runs for
// the versions at or below its number.
void migrate(AppConfig& c) {
    const std::uint32_t v = c.version;
    if (v <= 1) c.overlay.exclude_from_capture = false;
    if (v <= 2) {
        for (std::string* id : {&c.translation.outgoing, &c.translation.trashtalk})
            if (*id == "sonnet") *id = "gpt-6-luna-fast";
        if (c.translation.fallback == "gemini-flash-lite")
            c.translation.fallback = "deepseek-flash";
    }
    if (v <= 3) replace_all(c.stream.brand_text, "Tovenik", "Quillmar AI");
    if (v <= 4 && !c.ui_lang) c.ui_lang = c.user_lang;
    if (v <= 5) replace_all(c.stream.brand_text, "Morvel AI", "Quillmar AI");
    c.version = config_version;
}

}  // namespace

AppConfig config_load(const fs::path& path) {
    std::optional<ConfigReset> reset;
    return config_load(path, reset);
}

AppConfig config_load(const fs::path& path, std::optional<ConfigReset>& reset) {
    AppConfig config = app_config_default();
    // Only a file that is not there is a first start. One that this user may not read, is
    // too large or is not UTF-8 (a stray byte from an editor) is the player's all the same:
    // it is reported and kept aside like an invalid one, so that the next save does not
    // silently replace it. One that may not be read cannot be copied either: it is moved
    // aside, which takes only the folder's permission.
    const auto invalid = [&](std::string_view why, bool keep) {
        config_log()->warn("config is invalid ({}); starting with defaults", why);
        reset.emplace();
        if (!keep) return;
        const fs::path kept = fs::path(path).replace_extension("json.bad");
        std::error_code ec;
        fs::copy_file(path, kept, fs::copy_options::overwrite_existing, ec);
        if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
            const std::error_code copy_error = ec;
            fs::rename(path, kept, ec);
            if (ec) ec = copy_error;
        }
        if (ec)
            config_log()->warn("could not keep the invalid config as {}: {}", kept.string(),
                               ec.message());
        else
            reset->kept_as = kept;
    };
    if (auto text = read_file(path, kConfigFileMaxBytes); !text) {
        // Nothing at the path, or a file where a folder on the way should be: no file.
        const std::error_code error = text.error();
        if (error == std::errc::file_too_large)
            invalid(fmt::format("the file is larger than {} KiB", kConfigFileMaxBytes / 1024),
                    true);
        else if (error != std::errc::no_such_file_or_directory &&
                 error != std::errc::not_a_directory)
            invalid(fmt::format("cannot read {}: {}", path.string(), error.message()),
                    error == std::errc::permission_denied ||
                        error == std::errc::operation_not_permitted);
    } else if (!json::is_utf8(*text)) {
        invalid("the file is not valid UTF-8 text", true);
    } else {
        if (auto parsed = app_config_from_json(*text); !parsed) {
            invalid(parsed.error().text(), true);
        } else {
            config = std::move(*parsed);
            const bool older = config.version < config_version;
            if (older) migrate(config);
            config_limit_texts(config);
            if (older) {
                if (auto saved = config_save(config, path); !saved)
                    config_log()->warn("saving the updated config failed: {}",
                                       saved.error().message());
            }
        }
    }
    config.game = GameId::dota2;
    return config;
}

void config_limit_texts(AppConfig& config) {
    const auto limit = [](std::string& text, std::size_t max_chars, std::string_view field) {
        if (keep_first_chars(text, max_chars))
            config_log()->warn("{} is longer than {} characters: only its first {} are kept", field,
                               max_chars, max_chars);
    };
    const auto limit_optional = [&](std::optional<std::string>& text, std::size_t max_chars,
                                    std::string_view field) {
        if (text) limit(*text, max_chars, field);
    };
    limit(config.stream.brand_text, kConfigBrandMaxChars, "stream.brand_text");
    if (config.consent)
        limit(config.consent->accepted_at, kConfigWordMaxChars, "consent.accepted_at");
    TranslationSettings& t = config.translation;
    limit(t.incoming, kConfigWordMaxChars, "translation.incoming");
    limit(t.outgoing, kConfigWordMaxChars, "translation.outgoing");
    limit(t.trashtalk, kConfigWordMaxChars, "translation.trashtalk");
    limit_optional(t.fallback, kConfigWordMaxChars, "translation.fallback");
    HotkeySettings& h = config.hotkeys;
    for (std::string* combo :
         {&h.translate_chatbox, &h.composer, &h.toggle_overlay, &h.overlay_edit, &h.mark})
        limit(*combo, kConfigWordMaxChars, "a hotkey");
    for (auto& [game, settings] : config.games) {
        limit_optional(settings.my_name, kConfigNameMaxChars, "a game's my_name");
        limit_optional(settings.detected_name, kConfigNameMaxChars, "a game's detected_name");
        // A path cut short would name another file: one that no file can have is dropped.
        if (settings.console_log && settings.console_log->size() > kConfigPathMaxBytes) {
            config_log()->warn("a game's console_log is longer than a path can be: not used");
            settings.console_log.reset();
        }
    }
}

std::expected<void, std::error_code> config_save(const AppConfig& config, const fs::path& path) {
    const std::string text = app_config_to_json_pretty(config);
    std::lock_guard lock(save_mutex);
    const fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(ec);
    }
    const fs::path tmp = fs::path(path).replace_extension("json.tmp");
    if (auto written = write_new_file_synced(tmp, text); !written) return written;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
    sync_folder(dir);
    return {};
}

}  // namespace quillmar
