// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillmar::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quillmar-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quillmar::test
