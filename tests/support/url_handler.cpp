/*
 * Writes a script, a desktop entry that runs it and the lists that make it the default, and only
 * then points the XDG variables at the folder. The launched script and this class share nothing
 * but the log file, which `opened` reads from the start each time and `wait_for` polls.
 */
#include "url_handler.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillmar::test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out a failed open or write as an exception, which the stream's
    // destructor would swallow.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

FakeUrlHandler::FakeUrlHandler() : log_(dir_.path() / "opened.log") {
    const auto apps = dir_.path() / "applications";
    std::filesystem::create_directories(apps);
    // A script of its own keeps the desktop file's quoting rules out of the way; the temp
    // folder's name holds no blank or quote.
    const auto script = dir_.path() / "fake-open.sh";
    // The quoted "$1" and the `%s` format keep blanks, backslashes and percent signs of an address
    // as they came.
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    write_file(apps / "quillmar-fake-open.desktop",
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Quillmar test opener\n"
               "Exec=" +
                   script.string() +
                   " %u\n"
                   "NoDisplay=true\n"
                   "MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n");
    const std::string list =
        "[Default Applications]\n"
        "x-scheme-handler/http=quillmar-fake-open.desktop\n"
        "x-scheme-handler/https=quillmar-fake-open.desktop\n"
        "inode/directory=quillmar-fake-open.desktop\n";
    // GIO looks for defaults in the config folder and in the data folder's `applications`, so both
    // get the list.
    write_file(dir_.path() / "mimeapps.list", list);
    write_file(apps / "mimeapps.list", list);
    data_home_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir_.path().string());
    config_home_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir_.path().string());
}

std::vector<std::string> FakeUrlHandler::opened() const {
    std::vector<std::string> out;
    // A log that does not exist yet, before the first launch, reads as no lines.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> FakeUrlHandler::wait_for(std::size_t count,
                                                  std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The first read comes before any wait, so a zero timeout still reports what is there; on a
    // timeout the result may hold fewer than `count` lines.
    auto lines = opened();
    while (lines.size() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = opened();
    }
    return lines;
}

}  // namespace quillmar::test
