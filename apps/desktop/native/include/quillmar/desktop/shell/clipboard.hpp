// The system clipboard's text, for replies pasted into the game and the chat-box hotkey.
//
// The clipboard belongs to the UI toolkit, so every access runs on the UI thread; callers
// on other threads wait for it at most 150 ms per attempt (a program that owns the
// clipboard and does not answer must not hold a paste up), and try up to 8 times, 25 ms
// apart. These calls block: not for the async runtime's task threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::desktop {

// The clipboard's text; none when it holds no text or no attempt succeeded.
std::optional<std::string> clipboard_get_text();

// Puts `text` on the clipboard, owned by this program. The error "clipboard unavailable:
// {cause}" after the last failed attempt.
std::expected<void, std::string> clipboard_set_text(std::string_view text);

// Hands what this program put on the clipboard to the desktop's clipboard manager, so
// that a translation left there for the player outlives the program. UI thread, when the
// UI loop has ended; nothing without a clipboard manager.
void clipboard_store();

}  // namespace quillmar::desktop
