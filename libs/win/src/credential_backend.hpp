// What a secret store backend provides to the credential store: reads, writes and deletes of
// one item by its full target name. Platform-neutral logic (prefixes, migration, the session
// copy) stays in credentials.cpp; each system's backend lives under src/<system>/.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::win::backend {

// The stored bytes of `target`, or none when the store holds no such item. The error (the
// store's reason, already logged; never the value) says that the store could not tell: it
// cannot be reached, or the item stays locked.
std::expected<std::optional<std::string>, std::string> secret_read(const std::string& target);

// Creates or replaces the item `target` with `value`; the error is the store's reason.
std::expected<void, std::string> secret_write(const std::string& target, std::string_view value);

// Removes the item `target`: true when one was removed, false when there was none; the error
// is the store's reason (unreachable, or the item stays locked).
std::expected<bool, std::string> secret_delete(const std::string& target);

}  // namespace quillmar::win::backend
