// Lets GoogleTest print the shared enums by their JSON words ("zh-tw", "team") instead
// of as raw bytes. Include it in a test that compares enum values.
#pragma once

#include <ostream>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar {

template <WordEnum E>
void PrintTo(const E& value, std::ostream* os) {
    *os << enum_word(value);
}

}  // namespace quillmar
