// The check every fuzz target uses: a broken invariant aborts the run, and libFuzzer keeps
// the offending input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmar::fuzz {

inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte of `input` (0 when empty) as a selector.
inline std::uint8_t take_byte(std::string_view& input) {
    if (input.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(input.front());
    input.remove_prefix(1);
    return b;
}

}  // namespace quillmar::fuzz
