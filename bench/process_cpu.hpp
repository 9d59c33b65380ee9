// CPU time of a program and every process it started (its web processes), by thread, read
// from /proc: snapshots of each thread's user and system time, and the difference of two
// grouped by process and thread name, so that a figure over its bound shows where it went.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "x_server.hpp"

namespace quillmar::bench {

// The private X server and session bus the program runs on, one pair for the whole run,
// ended when the benchmark program ends (with the bus, what it started for the programs).
inline void private_servers() {
    struct Servers {
        test::PrivateXServer x;
        test::PrivateSessionBus bus;
    };
    static Servers servers;
}

// The process and all its descendants.
inline std::vector<pid_t> process_tree(pid_t root) {
    namespace fs = std::filesystem;
    std::vector<pid_t> all{root};
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::error_code ec;
        for (const auto& task :
             fs::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec)) {
            std::istringstream children(test::file_text(task.path() / "children"));
            for (pid_t c; children >> c;) all.push_back(c);
        }
    }
    return all;
}

// The name and the user + system ticks of one /proc stat file (a process's counts its
// threads that ended too).
struct StatLine {
    std::string name;
    std::uint64_t ticks = 0;
};

inline std::optional<StatLine> read_stat(const std::string& path) {
    const std::string stat = test::file_text(path);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    StatLine out{stat.substr(open + 1, close - open - 1), 0};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) out.ticks += std::stoull(field);
    return out;
}

// A thread's name with its numbers taken out, so that the threads of one pool add up:
// "llvmpipe-3" and "llvmpipe-0" are both "llvmpipe-#".
inline std::string thread_kind(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(name[i]))) {
            if (out.empty() || out.back() != '#') out += '#';
        } else {
            out += name[i];
        }
    }
    return out;
}

struct CpuSnapshot {
    // process id -> (process name, ticks of the whole process, ended threads included)
    std::map<pid_t, StatLine> processes;
    // (process id, thread id) -> (thread name, ticks)
    std::map<std::pair<pid_t, pid_t>, StatLine> threads;
};

inline CpuSnapshot cpu_snapshot(pid_t root) {
    namespace fs = std::filesystem;
    CpuSnapshot out;
    for (const pid_t pid : process_tree(root)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        auto process = read_stat(dir + "/stat");
        if (!process) continue;
        out.processes[pid] = *process;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
            auto thread = read_stat((task.path() / "stat").string());
            if (!thread) continue;
            out.threads[{pid, std::stoi(task.path().filename().string())}] = *thread;
        }
    }
    return out;
}

// What one thread kind of one process used between two snapshots, in seconds.
struct CpuShare {
    std::string process;  // the process's name ("quillmar", "WebKitWebProces")
    std::string thread;   // the thread kind; "(ended threads)" for threads that ended
    double seconds = 0;
};

struct CpuUse {
    std::vector<CpuShare> shares;  // largest first
    double total = 0;

    // The seconds of the shares that `pick` selects.
    template <class Pick>
    double sum(Pick pick) const {
        double s = 0;
        for (const CpuShare& share : shares)
            if (pick(share)) s += share.seconds;
        return s;
    }
};

// What was used from `before` to `after`; a process or thread that is in only one of them
// counts from zero (one that ended in between is not counted).
inline CpuUse cpu_used(const CpuSnapshot& before, const CpuSnapshot& after) {
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::pair<std::string, std::string>, std::uint64_t> by_kind;
    std::map<pid_t, std::uint64_t> live;  // ticks of each process's threads still there
    for (const auto& [id, thread] : after.threads) {
        const auto process = after.processes.find(id.first);
        if (process == after.processes.end()) continue;
        const auto was = before.threads.find(id);
        const std::uint64_t from = was == before.threads.end() ? 0 : was->second.ticks;
        const std::uint64_t used = thread.ticks > from ? thread.ticks - from : 0;
        by_kind[{process->second.name, thread_kind(thread.name)}] += used;
        live[id.first] += used;
    }
    for (const auto& [pid, process] : after.processes) {
        const auto was = before.processes.find(pid);
        const std::uint64_t from = was == before.processes.end() ? 0 : was->second.ticks;
        const std::uint64_t used = process.ticks > from ? process.ticks - from : 0;
        if (used > live[pid]) by_kind[{process.name, "(ended threads)"}] += used - live[pid];
    }
    CpuUse out;
    for (const auto& [kind, ticks] : by_kind) {
        if (ticks == 0) continue;
        out.shares.push_back({kind.first, kind.second, static_cast<double>(ticks) * tick});
        out.total += static_cast<double>(ticks) * tick;
    }
    std::ranges::sort(out.shares, [](const CpuShare& a, const CpuShare& b) {
        return a.seconds > b.seconds;
    });
    return out;
}

inline bool is_web_process(const CpuShare& share) {
    return share.process.starts_with("WebKitWebProces");
}

// The shares as lines of a table, each scaled by `scale` and written with `unit` ("ms per
// line", "% of a core").
inline void cpu_print(const std::string& title, const CpuUse& use, double scale,
                      const std::string& unit) {
    fmt::print("{}: {:.3f} {} in all\n", title, use.total * scale, unit);
    for (const CpuShare& share : use.shares)
        fmt::print("  {:>9.3f}  {:<16} {}\n", share.seconds * scale, share.process, share.thread);
    std::fflush(stdout);
}

}  // namespace quillmar::bench
