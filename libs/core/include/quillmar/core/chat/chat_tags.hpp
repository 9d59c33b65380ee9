// Channel tags of chat lines ([Allies], [All], [队友], [팀], [T] …) and the places in an
// OCR line where tagged messages start.
//
// OCR often loses or misreads the brackets of a tag, and one OCR line may hold several
// messages one after another, each with its own tag. Offsets are byte offsets into the
// UTF-8 text, always on character boundaries.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar {

// Where a tagged message starts in a line.
struct MessageStart {
    std::size_t start = 0;                       // where the tag begins
    std::size_t msg_start = 0;                   // where the message after the tag begins
    ChatChannel channel = ChatChannel::unknown;  // never `unknown`
    bool operator==(const MessageStart&) const = default;
};

// One piece of a line: trimmed text, and the channel of the tag before it (none when no
// tag precedes it; that is not `unknown`).
struct ChatSegment {
    std::string text;
    std::optional<ChatChannel> channel;
    bool operator==(const ChatSegment&) const = default;
};

// The channel of a tag word given without its brackets: a listed word in any case, after
// folding OCR look-alikes, or within one edit of a listed word of 5 or more characters;
// `unknown` otherwise.
ChatChannel chat_channel_from_tag(std::string_view tag);

// Whether `key` (of `key_chars` characters) is within one edit of one of `words`; only
// keys and words of at least 5 characters count. Words are compared lower-cased and
// look-alike-folded, as `key` must already be.
bool words_match_one_edit(std::span<const std::string_view> words, std::size_t key_chars,
                          std::string_view key);

// Every tagged message start of a line, sorted by `start`.
std::vector<MessageStart> chat_find_message_starts(std::string_view line);

// The line cut at its message starts: the untagged text before the first tag (when not
// empty), then each tag's message (even when empty), in line order.
std::vector<ChatSegment> chat_split_segments(std::string_view line);

// The channel of a message without a tag.
ChatChannel default_channel(GameId game);

}  // namespace quillmar
