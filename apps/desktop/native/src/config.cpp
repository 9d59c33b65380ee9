#include "quillmar/desktop/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// The whole file, or the error of opening or reading it.
std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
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
    // Only a file that is not there is a first start. One that cannot be read or is not
    // UTF-8 (a stray byte from an editor) is the player's all the same: it is reported and
    // kept aside like an invalid one, so that the next save does not silently replace it.
    const auto invalid = [&](std::string_view why, bool copy) {
        config_log()->warn("config is invalid ({}); starting with defaults", why);
        reset.emplace();
        if (!copy) return;
        const fs::path kept = fs::path(path).replace_extension("json.bad");
        std::error_code ec;
        fs::copy_file(path, kept, fs::copy_options::overwrite_existing, ec);
        if (ec)
            config_log()->warn("could not keep the invalid config as {}: {}", kept.string(),
                               ec.message());
        else
            reset->kept_as = kept;
    };
    if (auto text = read_file(path); !text) {
        // Nothing at the path, or a file where a folder on the way should be: no file.
        if (text.error() != std::errc::no_such_file_or_directory &&
            text.error() != std::errc::not_a_directory)
            invalid(fmt::format("cannot read {}: {}", path.string(), text.error().message()),
                    false);
    } else if (!json::is_utf8(*text)) {
        invalid("the file is not valid UTF-8 text", true);
    } else {
        if (auto parsed = app_config_from_json(*text); !parsed) {
            invalid(parsed.error().text(), true);
        } else {
            config = std::move(*parsed);
            if (config.version < config_version) {
                migrate(config);
                if (auto saved = config_save(config, path); !saved)
                    config_log()->warn("saving the updated config failed: {}",
                                       saved.error().message());
            }
        }
    }
    config.game = GameId::dota2;
    return config;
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
