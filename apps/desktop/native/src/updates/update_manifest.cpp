// What the updater reads from outside before anything is downloaded or trusted: the
// manifest, the version texts and the version named in a signature's trusted comment.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/desktop/updates/update.hpp"

namespace quillmar::desktop {
namespace {

// Turns the update manifest's JSON into an UpdateRelease or an error text, and reads version
// numbers out of other texts. update_manifest_read checks the version, the platform entry, the
// address and the signature in that order, and the first failure decides the error. A member that
// is missing or not a string is read as empty, so those checks refuse it, while notes and pub_date
// simply stay empty. The signature is only decoded here, not verified.
std::string string_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, dots, hyphens and plus signs, so spaces, slashes and
// non-ASCII bytes are refused.
bool update_version_text_safe(std::string_view version) {
    if (version.empty() || version.size() > 64) return false;
    return std::ranges::all_of(version, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '.' || c == '-' || c == '+';
    });
}

bool update_download_url_allowed(std::string_view url) {
    // The scheme alone is 8 characters long, so at least one more must follow it.
    if (url.starts_with("https://")) return url.size() > 8;
    // Each prefix includes the ':' or '/' after the host, so a longer host name that merely begins
    // with localhost does not match.
    for (std::string_view local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                   "http://localhost/", "http://[::1]:", "http://[::1]/"})
        if (url.starts_with(local)) return true;
    return false;
}

std::expected<UpdateRelease, std::string> update_manifest_read(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_object())
        return std::unexpected("the update manifest is not a JSON object");
    UpdateRelease release;
    release.version = string_member(*doc, "version");
    release.notes = string_member(*doc, "notes");
    release.pub_date = string_member(*doc, "pub_date");
    if (!update_version_text_safe(release.version))
        return std::unexpected("the update manifest has no usable version");
    const auto platforms = doc->find("platforms");
    if (platforms == doc->end() || !platforms->is_object())
        return std::unexpected("the update manifest lists no platforms");
    const auto platform = platforms->find(std::string(kUpdatePlatform));
    if (platform == platforms->end() || !platform->is_object())
        return std::unexpected(
            fmt::format("the update manifest has no installer for {}", kUpdatePlatform));
    release.url = string_member(*platform, "url");
    const auto signature = base64_decode(string_member(*platform, "signature"));
    if (!update_download_url_allowed(release.url))
        return std::unexpected("the update manifest's installer address is not an https address");
    if (!signature || signature->empty())
        return std::unexpected("the update manifest's signature is not base64");
    release.signature = *signature;
    return release;
}

// The last word starting with "version:" wins, and a bare "version:" gives an empty view rather
// than nullopt. The result points into trusted_comment, whose text must outlive it.
std::optional<std::string_view> update_signed_version(std::string_view trusted_comment) {
    std::optional<std::string_view> signed_for;
    std::string_view rest = trusted_comment;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find_first_of(" \t");
        const std::string_view word = rest.substr(0, end);
        if (word.starts_with("version:")) signed_for = word.substr(8);
        // The last word has no blank after it, and remove_prefix must not be given npos.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return signed_for;
}

// Collects leading numeric pieces and stops at the first that is not a plain number or overflows
// 64 bits: "1.4.0-rc2" gives {1, 4, 0}, and "v1.4" gives an empty list.
std::vector<std::uint64_t> update_version_parse(std::string_view text) {
    std::vector<std::uint64_t> parts;
    text = text_trim(text);
    while (true) {
        const std::size_t end = text.find_first_of(".-+");
        const std::string_view piece = text.substr(0, end);
        std::uint64_t n = 0;
        const auto [stop, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // from_chars takes no sign, but "digits only" also refuses an empty piece.
        if (piece.empty() || ec != std::errc() || stop != piece.data() + piece.size()) break;
        parts.push_back(n);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

}  // namespace quillmar::desktop
