// What a command body answers with.
#pragma once

#include <expected>
#include <string>

namespace quillmar::desktop {

// The result of a command body: its JSON text, or the text it rejects with.
using CommandResult = std::expected<std::string, std::string>;

}  // namespace quillmar::desktop
