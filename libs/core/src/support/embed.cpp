/*
 * Serves files that are stored compressed in the program. A lookup searches the entry list by
 * path, unpacks the entry on first use and keeps the result in a slot of the same index, so later
 * lookups only return a view.
 */
#include "quillmar/core/support/embed.hpp"

#include <zstd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "quillmar/core/support/log.hpp"

namespace quillmar {

// The flag guards the bytes: they are written inside call_once and only read afterwards.
struct EmbeddedFolder::Slot {
    std::once_flag once;
    std::optional<std::string> bytes;
};

EmbeddedFolder::EmbeddedFolder(std::span<const EmbeddedEntry> entries)
    : entries_(entries), slots_(std::make_unique<Slot[]>(entries.size())) {}

EmbeddedFolder::~EmbeddedFolder() = default;

std::optional<std::string_view> EmbeddedFolder::find(std::string_view path) const {
    // Binary search, so the entries must be sorted by path.
    const auto it = std::ranges::lower_bound(entries_, path, {}, &EmbeddedEntry::path);
    if (it == entries_.end() || it->path != path) return std::nullopt;
    auto& slot = slots_[static_cast<std::size_t>(it - entries_.begin())];
    // Threads asking for the same file wait here for one decompression. A failure also returns
    // normally, which marks the flag as done: it is logged once and not tried again.
    std::call_once(slot.once, [&] {
        std::string out(it->size, '\0');
        const auto got = ZSTD_decompress(out.data(), out.size(), it->compressed.data(), it->compressed.size());
        if (ZSTD_isError(got) || got != it->size) {
            // Only a broken build can get here; the file then reads as missing.
            static const auto log = logger("quillmar_core::embed");
            log->error("embedded file {} is damaged: {}", path,
                       ZSTD_isError(got) ? ZSTD_getErrorName(got) : "wrong size");
            return;
        }
        slot.bytes = std::move(out);
    });
    if (!slot.bytes) return std::nullopt;
    // The view points into the slot and is valid as long as this folder object.
    return std::string_view(*slot.bytes);
}

std::vector<std::string_view> EmbeddedFolder::paths() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.path);
    return out;
}

}  // namespace quillmar
