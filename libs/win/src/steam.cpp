// Steam's files, read the way Steam writes them: the loginusers.vdf and registry.vdf key
// trees, the library list and the console-log candidates. Where Steam lives on this system
// is in src/linux/steam_linux.cpp.
#include "quillmar/win/steam.hpp"

#include <limits>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/support/file.hpp"
#include "quillmar/core/support/regex.hpp"
#include "steam_files.hpp"

namespace quillmar::win {
namespace {

namespace fs = std::filesystem;

// The value keeps its escapes; steam_library_folders() undoes the doubled backslashes.
constinit const Regex kLibraryPathRe("steam library path", R"re("path"\s+"([^"]+)")re");

// A token of a .vdf text: a quoted text (escapes resolved), "{" or "}".
struct VdfToken {
    enum class Kind : std::uint8_t { text, open, close } kind;
    std::string text;
};

// One pass that never fails: an unclosed quote gives the text up to the end. Braces count only
// outside quotes.
std::vector<VdfToken> vdf_tokens(std::string_view s) {
    std::vector<VdfToken> tokens;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '{' || c == '}') {
            tokens.push_back(
                {c == '{' ? VdfToken::Kind::open : VdfToken::Kind::close, std::string(1, c)});
            ++i;
        } else if (c == '"') {
            std::string text;
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\') {
                    if (++i == s.size()) break;  // a backslash at the very end is dropped
                }
                text += s[i];
            }
            ++i;  // the closing quote, when there is one
            tokens.push_back({VdfToken::Kind::text, std::move(text)});
        } else {
            ++i;  // white space, unquoted words, comments
        }
    }
    return tokens;
}

// Walks the key tree: `block(name, depth)` for a block name (depth before its "{"),
// `open`/`close` for the braces, `pair(key, value, depth)` for a key and the token after it
// (a "}" included: a key without a value takes the brace). `pairs_at` limits pairs to one
// depth: elsewhere a lone token is skipped and its follower read as a token of its own.
template <class Visitor>
void vdf_walk(std::string_view text, Visitor& v, std::optional<int> pairs_at) {
    // For "users" { "123" { "PersonaName" "Bob" } } the visitor gets block(users, 0), open(1),
    // block(123, 1), open(2), pair(PersonaName, Bob, 2), close(2), close(1). The depth is raised
    // before open and lowered after close, so both carry the same number for a block.
    const std::vector<VdfToken> tokens = vdf_tokens(text);
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size();) {
        const VdfToken& t = tokens[i];
        if (t.kind == VdfToken::Kind::close) {
            v.close(depth);
            --depth;
            ++i;
        } else if (t.kind == VdfToken::Kind::open) {
            ++depth;
            v.open(depth);
            ++i;
        } else if (i + 1 < tokens.size() && tokens[i + 1].kind == VdfToken::Kind::open) {
            // Must be tested before the pair, which takes two tokens and would swallow the "{",
            // leaving the depth one short. Only the name is used up here; the next round calls
            // open.
            v.block(t.text, depth);
            ++i;
        } else if (i + 1 < tokens.size() && (!pairs_at || depth == *pairs_at)) {
            v.pair(t.text, tokens[i + 1].text, depth);
            i += 2;
        } else {
            ++i;
        }
    }
}

// Unsigned decimal with an optional "+"; anything else, and overflow, reads as 0.
std::uint64_t vdf_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. After
        // 1844674407370955161 a digit 5 still fits and gives the largest value; a 6 lowers the
        // limit to 1844674407370955160 and the result is 0.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

// Visitor for the account list. A block name at depth 1 gives the id, the pairs inside that block
// gather in `pending`, and its closing brace turns them into one user.
struct LoginUsers {
    std::vector<SteamUser> users;
    std::uint64_t id = 0;
    std::vector<std::pair<std::string, std::string>> pending;

    const std::string* find(std::string_view key) const {
        // Keys match whatever their ASCII case, and the first of duplicate keys wins. The pointer
        // leads into `pending`, so it must not be used after the clear in close().
        for (const auto& [k, v] : pending)
            if (ascii_iequals(k, key)) return &v;
        return nullptr;
    }
    void block(const std::string& name, int depth) {
        if (depth == 1) id = vdf_number(name);
    }
    void open(int) {}
    void close(int depth) {
        if (depth != 2) return;
        const std::string* persona = find("personaname");
        if (persona && !text_trim(*persona).empty()) {
            const std::string* most_recent = find("mostrecent");
            const std::string* timestamp = find("timestamp");
            users.push_back(SteamUser{std::string(text_trim(*persona)), id,
                                      timestamp ? vdf_number(*timestamp) : 0,
                                      most_recent && *most_recent == "1"});
        }
        // Cleared for accounts without a usable name too, or the next account's find() would
        // return the old values first.
        pending.clear();
    }
    void pair(const std::string& key, const std::string& value, int) {
        pending.emplace_back(key, value);
    }
};

// Visitor that keeps the names of the open blocks as a stack and takes ActiveUser only when the
// stack is exactly kPath; the same key in another block is passed over.
struct ActiveUserFinder {
    static constexpr std::string_view kPath[] = {"Registry", "HKCU",  "Software",
                                                 "Valve",    "Steam", "ActiveProcess"};
    std::vector<std::string> names;  // the names of the open blocks
    std::string next_name;
    std::optional<std::string> value;

    void block(const std::string& name, int) { next_name = name; }
    // The name arrives before its brace and waits in next_name. The exchange empties it, so a
    // brace without a name pushes an empty entry: the stack stays level with the braces and that
    // entry matches no step of kPath.
    void open(int) { names.push_back(std::exchange(next_name, {})); }
    void close(int) {
        if (!names.empty()) names.pop_back();
    }
    void pair(const std::string& key, const std::string& v, int) {
        // The first match is kept. Equal sizes also keep kPath[i] in range in the loop below.
        if (value || !ascii_iequals(key, "ActiveUser") || names.size() != std::size(kPath)) return;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!ascii_iequals(names[i], kPath[i])) return;
        value = v;
    }
};

// Strips trailing separators, keeping a lone root.
std::string_view without_trailing_slashes(std::string_view s) {
    while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> read_text_file(const fs::path& path) {
    // Read while a pipeline starts, on the UI thread: a FIFO under Steam's file names must
    // not stall it.
    return read_regular_file(path);
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text || sanitize_utf8(*text) != *text) return std::nullopt;
    return text;
}

// Compares the paths as written, without asking the file system, so a link and its target differ.
// "/games/" equals "/games", while "/" stays itself.
bool steam_paths_equal(const fs::path& a, const fs::path& b) {
    return fs::path(without_trailing_slashes(a.native())) ==
           fs::path(without_trailing_slashes(b.native()));
}

std::optional<std::string> steam_read_loginusers() {
    const auto dir = steam_install_dir();
    if (!dir) return std::nullopt;
    return read_utf8_file(*dir / "config" / "loginusers.vdf");
}

std::vector<SteamUser> steam_parse_loginusers(std::string_view text) {
    LoginUsers parser;
    // Depth 2 is inside one account's block; LoginUsers::pair() ignores the depth and relies on
    // this limit.
    vdf_walk(text, parser, 2);
    return std::move(parser.users);
}

std::optional<std::uint32_t> steam_parse_active_user(std::string_view registry_text) {
    ActiveUserFinder finder;
    vdf_walk(registry_text, finder, std::nullopt);
    if (!finder.value) return std::nullopt;
    const std::uint64_t id = vdf_number(*finder.value);
    // 0 covers an unreadable number as well as no user. Larger ids are refused because the cast
    // would cut them: 4294967297 would become 1.
    if (id == 0 || id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

std::optional<std::string> steam_pick_persona(std::span<const SteamUser> users,
                                              std::optional<std::uint32_t> active_user) {
    // An active account that is not in the list falls through to the ranking below.
    if (active_user && *active_user != 0)
        for (const SteamUser& user : users)
            if (user.steam_id == *active_user + kSteamIdBase) return user.persona_name;
    // The most recent flag outranks the timestamp: (true, 100) beats (false, 900). With >= the
    // later entry wins a tie.
    const SteamUser* best = nullptr;
    for (const SteamUser& user : users)
        if (!best || std::pair(user.most_recent, user.timestamp) >=
                         std::pair(best->most_recent, best->timestamp))
            best = &user;
    if (!best) return std::nullopt;
    return best->persona_name;
}

std::vector<std::string> steam_persona_names() {
    std::vector<std::string> names;
    if (const auto text = steam_read_loginusers())
        for (SteamUser& user : steam_parse_loginusers(*text))
            names.push_back(std::move(user.persona_name));
    return names;
}

std::optional<std::string> steam_active_persona() {
    const auto text = steam_read_loginusers();
    if (!text) return std::nullopt;
    const std::vector<SteamUser> users = steam_parse_loginusers(*text);
    if (users.empty()) return std::nullopt;
    return steam_pick_persona(users, steam_active_user());
}

std::vector<fs::path> steam_library_folders(const fs::path& steam_dir) {
    // The Steam folder comes first and is there even without a readable list, so the result is
    // never empty.
    std::vector<fs::path> roots{steam_dir};
    const auto text = read_utf8_file(steam_dir / "steamapps" / "libraryfolders.vdf");
    if (!text) return roots;
    std::size_t at = 0;
    while (const auto match = kLibraryPathRe.find(*text, at)) {
        at = match->end();
        std::string path(*match->group(1));
        // Turns each doubled backslash into one. After an erase, ++i steps over the backslash that
        // was kept, so four become two; without that step they would shrink to one.
        for (std::size_t i = 0; (i = path.find("\\\\", i)) != std::string::npos; ++i)
            path.erase(i, 1);
        if (std::ranges::none_of(roots,
                                 [&](const fs::path& r) { return steam_paths_equal(r, path); }))
            roots.emplace_back(std::move(path));
    }
    return roots;
}

std::optional<fs::path> steam_game_dir(const fs::path& root, GameId game) {
    const GameInfo& info = game_info(game);
    if (!info.steam_dir || !info.console_log_path) return std::nullopt;
    return root / "steamapps" / "common" / *info.steam_dir / *info.console_log_path;
}

std::vector<fs::path> console_log_candidates(GameId game,
                                             const std::optional<fs::path>& steam_dir) {
    std::vector<fs::path> candidates;
    const GameInfo& info = game_info(game);
    // With both fields present steam_game_dir() returns a path for every root, which the
    // dereference below relies on.
    if (!info.steam_dir || !info.console_log_path) return candidates;
    std::vector<fs::path> roots;
    // The order is a priority, since console_log_find() takes the first candidate that exists:
    // this installation's libraries, then the known roots not among them.
    if (steam_dir) roots = steam_library_folders(*steam_dir);
    for (fs::path& root : steam_known_roots())
        if (std::ranges::none_of(roots,
                                 [&](const fs::path& r) { return steam_paths_equal(r, root); }))
            roots.push_back(std::move(root));
    for (const fs::path& root : roots) candidates.push_back(*steam_game_dir(root, game));
    return candidates;
}

std::optional<fs::path> console_log_find(GameId game, const std::optional<fs::path>& steam_dir) {
    for (fs::path& candidate : console_log_candidates(game, steam_dir)) {
        std::error_code ec;
        // The error_code overload reports a failed check without throwing, so the search can go on
        // to the next candidate.
        if (fs::exists(fs::status(candidate, ec))) return std::move(candidate);
    }
    return std::nullopt;
}

}  // namespace quillmar::win
