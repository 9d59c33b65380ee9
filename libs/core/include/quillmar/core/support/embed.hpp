// Files compressed into the program at build time.
//
// A CMake step (quillmar_embed_folder) turns a source folder into a table of
// zstd-compressed files; the generated function quillmar::embedded::<name>() returns
// it as an EmbeddedFolder. A file is decompressed on its first lookup and kept for
// the life of the process, so the views handed out stay valid.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillmar {

// One file as the generator writes it.
struct EmbeddedEntry {
    std::string_view path;        // relative to the folder, '/'-separated
    std::string_view compressed;  // one zstd frame
    std::size_t size;             // decompressed size in bytes
};

class EmbeddedFolder {
public:
    // `entries` sorted by path, with static storage (generated code).
    explicit EmbeddedFolder(std::span<const EmbeddedEntry> entries);
    ~EmbeddedFolder();
    EmbeddedFolder(const EmbeddedFolder&) = delete;
    EmbeddedFolder& operator=(const EmbeddedFolder&) = delete;

    // The bytes of the file at `path` (such as "en.json" or "js/app.js"); nothing when
    // there is no such file. Safe to call from any thread.
    std::optional<std::string_view> find(std::string_view path) const;

    // Every file's relative path, sorted.
    std::vector<std::string_view> paths() const;

private:
    struct Slot;
    std::span<const EmbeddedEntry> entries_;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace quillmar
