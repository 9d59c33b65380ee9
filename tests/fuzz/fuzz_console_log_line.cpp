// A piece of a console log: each line parsed as the log reader does (made valid UTF-8
// first) for every game, as another caller would (the OCR text parser), and once more as
// raw bytes when those are not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat_invariants.hpp"
#include "quillmar/core/chat/text.hpp"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view raw = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

        const std::string line = sanitize_utf8(raw);
        fuzz::check_message_starts(line);
        for (const GameId game : enum_values<GameId>()) {
            const ChatParseContext ctx{.from_console_log = true, .game = game};
            if (auto m = chat_parse_console_line(ctx, line)) fuzz::check_line(*m, true, false);
            if (line != raw) {
                if (auto m = chat_parse_console_line(ctx, raw)) fuzz::check_line(*m, false, false);
            }
        }
        // Other callers: the game only picks the default channel.
        const ChatParseContext other{.from_console_log = false, .game = GameId::dota2};
        if (auto m = chat_parse_console_line(other, line)) fuzz::check_line(*m, true, true);
        if (line != raw) {
            if (auto m = chat_parse_console_line(other, raw)) fuzz::check_line(*m, false, true);
        }
    }
    return 0;
}
