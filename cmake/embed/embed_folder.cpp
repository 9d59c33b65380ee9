// Build-time generator: compresses every file of a folder with zstd and writes a C++
// source that holds the compressed bytes and an index sorted by relative path.
//
//   quillmar_embed_folder <output.cpp> <function name> <folder>
//
// The generated source defines `const quillmar::EmbeddedFolder& quillmar::embedded::<name>()`.
// Files and folders whose names begin with a point are left out.
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kLevel = 19;
constexpr std::size_t kBytesPerLine = 32;

bool hidden(const fs::path& relative) {
    for (const auto& part : relative) {
        if (part.string().starts_with('.')) return true;
    }
    return false;
}

// A C++ string literal of raw bytes in octal escapes, split over lines.
void write_literal(std::ostream& out, const std::string& bytes) {
    if (bytes.empty()) out << "\"\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % kBytesPerLine == 0) out << (i == 0 ? "\"" : "\"\n    \"");
        const auto b = static_cast<unsigned char>(bytes[i]);
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\%03o", b);
        out << esc;
    }
    if (!bytes.empty()) out << '"';
}

// Relative paths are written inside a string literal; escape what would end it.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <output.cpp> <name> <folder>\n", argv[0]);
        return 2;
    }
    const fs::path output = argv[1];
    const std::string name = argv[2];
    const fs::path folder = argv[3];

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto relative = entry.path().lexically_relative(folder);
        if (entry.is_regular_file() && !hidden(relative)) files.push_back(relative);
    }
    std::ranges::sort(files, {}, [](const fs::path& p) { return p.generic_string(); });

    std::ostringstream out;
    out << "// Generated from " << folder.generic_string() << " at build time; do not edit.\n"
        << "#include \"quillmar/core/support/embed.hpp\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(folder / files[i], std::ios::binary);
        const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", (folder / files[i]).c_str());
            return 1;
        }
        std::string packed(ZSTD_compressBound(raw.size()), '\0');
        const auto size = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), kLevel);
        if (ZSTD_isError(size)) {
            std::fprintf(stderr, "cannot compress %s: %s\n", files[i].c_str(), ZSTD_getErrorName(size));
            return 1;
        }
        packed.resize(size);
        out << "// " << files[i].generic_string() << ": " << raw.size() << " bytes\n"
            << "constexpr char kFile" << i << "[] =\n    ";
        write_literal(out, packed);
        out << ";\n\n";
    }
    out << "constexpr quillmar::EmbeddedEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {" << quoted(files[i].generic_string()) << ", {kFile" << i << ", sizeof kFile" << i
            << " - 1}, " << fs::file_size(folder / files[i]) << "u},\n";
    }
    if (files.empty()) out << "    {\"\", {}, 0u},  // placeholder: an array cannot be empty\n";
    out << "};\n\n}  // namespace\n\nnamespace quillmar::embedded {\n\n"
        << "const EmbeddedFolder& " << name << "() {\n"
        << "    static const EmbeddedFolder folder{std::span(kEntries).first(" << files.size() << ")};\n"
        << "    return folder;\n}\n\n}  // namespace quillmar::embedded\n";

    // Rewrite only on change, so an unchanged folder does not recompile its target.
    const auto text = out.str();
    std::ifstream previous(output, std::ios::binary);
    const std::string old{std::istreambuf_iterator<char>(previous), std::istreambuf_iterator<char>()};
    if (old == text) return 0;
    std::ofstream(output, std::ios::binary | std::ios::trunc) << text;
    return 0;
}
