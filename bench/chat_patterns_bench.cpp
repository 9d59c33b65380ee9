// Chat patterns on ordinary lines and on lines crafted to make backtracking explode;
// a crafted line must give up (no match) within a few milliseconds.
#include <benchmark/benchmark.h>

#include <string>

#include "quillmar/core/chat/chat_patterns.hpp"

namespace {

using namespace quillmar;

// Times NAME_MESSAGE_RE and is_game_system_line, each on an ordinary line and on a long repetitive
// one. Every text is built before its timed loop, so only the matching is measured. This one comes
// to 6003 characters: "a:", 3000 times " b", and a line break.
std::string crafted_name_message() {
    std::string s = "a:";
    for (int i = 0; i < 3000; ++i) s += " b";
    return s + "\n";
}

// Opens 3000 parentheses and closes none, 6007 characters in all.
std::string crafted_ping() {
    std::string s = "attack ";
    for (int i = 0; i < 3000; ++i) s += "(x";
    return s;
}

void BM_NameMessageOrdinary(benchmark::State& state) {
    const std::string line = "SomePlayer: push mid now, they have no wards";
    for (auto _ : state) benchmark::DoNotOptimize(NAME_MESSAGE_RE.find(line));
}
BENCHMARK(BM_NameMessageOrdinary);

void BM_NameMessageCrafted(benchmark::State& state) {
    const std::string line = crafted_name_message();
    for (auto _ : state) benchmark::DoNotOptimize(NAME_MESSAGE_RE.is_match(line));
    // Read once after the loop and not divided by the iterations, so it is a total rather than a
    // rate.
    state.counters["limit_hits"] = static_cast<double>(regex_limit_hits());
}
BENCHMARK(BM_NameMessageCrafted)->Unit(benchmark::kMillisecond);

void BM_GameSystemOrdinary(benchmark::State& state) {
    const std::string line = "Shadow Wave (Level 3) on cooldown (4 seconds remain)";
    for (auto _ : state) benchmark::DoNotOptimize(is_game_system_line(line));
}
BENCHMARK(BM_GameSystemOrdinary);

void BM_GameSystemCrafted(benchmark::State& state) {
    const std::string line = crafted_ping();
    for (auto _ : state) benchmark::DoNotOptimize(is_game_system_line(line));
}
BENCHMARK(BM_GameSystemCrafted)->Unit(benchmark::kMillisecond);

}  // namespace
