// The player's own replies: translating what they type (in the composer, the main
// window's input bar or the game's own chat box) into the language of the other players,
// checking the translation, pasting it into the game's chat, and recording it.
//
// Road of a typed reply: `main_send` / `composer_send` → `reply_send` → `reply_translate`
// (direction outgoing) → `reply_paste_into_game` on the blocking pool → the records. The
// chat-box hotkey runs `chatbox_translate` on a thread of its own per press. Nothing
// serializes two replies: the clipboard and the keyboard are shared with the player.
//
// The composer is the small window "composer"; `composer_show` remembers which window was
// in front (the game) as the reply window, which later receives the paste.
//
// Threads: `reply_send` and `reply_translate` are tasks of the async runtime;
// `reply_paste_into_game` and `chatbox_translate` block (pauses, the clipboard, key
// presses) and run on the blocking pool and on their own thread; the composer and
// language routines may be called on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/core/translate/translate.hpp"
#include "quillmar/desktop/command_result.hpp"

namespace quillmar::desktop {

struct AppState;

// The result of `main_send` and `composer_send`: the translation, its language, and whether
// it was pasted into the game (false: left on the clipboard).
struct ReplySendResult {
    std::string text;
    Lang target = Lang::en;
    bool pasted = false;
};

// The result of `composer_preview`; a translation with a `suspect` reason is not sent.
struct ReplyPreview {
    std::string text;
    Lang target = Lang::en;
    std::optional<std::string> suspect;
};

// The compact JSON texts the reply commands answer with.
std::string reply_send_result_to_json(ReplySendResult result);
std::string reply_preview_to_json(ReplyPreview preview);

// ---- reply language ----

// The language a reply goes out in when the player has not chosen one for it: the fixed
// reply language of the settings; else, for `team` or `all`, the language last seen in
// that chat, then the language last seen anywhere (also the first choice for no channel);
// else the language of greatest weight (of equal weights the first in `Lang` order); else
// English, or Russian for an English-speaking player.
Lang reply_target_lang(AppState& state, std::optional<ReplyChannel> channel);

// ---- the composer ----

// The reply languages to offer: en, ru, zh, es, then the languages seen in the chat
// (most weight first), then the fixed reply language; without the player's own language
// and without repeats.
std::vector<Lang> reply_language_list(AppState& state);

// What the composer page draws: the targets of the default channel, the team and the all
// chat, the player's language, the reply languages to offer, the default channel, the
// game and whether a send is typed into the game (its automatic sending).
struct ComposerContext {
    Lang target = Lang::en;
    Lang target_team = Lang::en;
    Lang target_all = Lang::en;
    Lang user_lang = Lang::en;
    std::vector<Lang> langs;
    ReplyChannel channel = ReplyChannel::team;
    GameId game = GameId::dota2;
    bool can_paste = false;
    bool operator==(const ComposerContext&) const = default;
};

ComposerContext composer_context(AppState& state);

// Opens the composer over the window in front. When that window is not one of this
// program's own, it becomes the reply window. The composer is centred, shown and given the
// focus (with `event_time`, the server time of the key press that asked for it, 0 when
// unknown), and the page is told with the toast event of level "composer_open". Nothing
// without the composer window; failed window requests are skipped.
void composer_show(const std::shared_ptr<AppState>& state, std::uint32_t event_time = 0);

// Hides the composer; with `refocus`, brings the reply window back to the front when it
// still exists.
void composer_hide(AppState& state, bool refocus);

// ---- translating and sending ----

// The translation of one typed reply, and the language it was made in.
using ReplyTranslation = std::pair<TranslateOutcome, Lang>;

// Translates `text` (direction outgoing, no context) into `target`, else into
// `reply_target_lang` for any channel, after the consent gate. Errors are the texts a
// command rejects with (`cloud_error_to_ui`).
boost::asio::awaitable<std::expected<ReplyTranslation, std::string>> reply_translate(
    std::shared_ptr<AppState> state, std::string text, std::optional<Lang> target);

// Why a translation that the page already shows must not be sent: what the translation
// checks say of it (for example "left untranslated"), none when it looks usable.
std::optional<std::string> reply_accept_preview(AppState& state, std::string_view text,
                                                std::string_view translated, Lang target);

// One send of the composer or the input bar.
struct ReplyRequest {
    std::string text;                       // as the player typed it
    std::optional<std::string> translated;  // a preview to send; blank: translate now
    std::optional<Lang> target;             // none: chosen for the channel
    ReplyChannel channel = ReplyChannel::team;
};

// Translates (or checks the preview), refuses a suspect translation with the marked
// "backend.not_sent" text, hides the composer and brings the reply window forward, pastes
// on `blocking` (the blocking pool), records the reply and, when it was left on the
// clipboard, tells the player so. Errors are the texts a command rejects with.
boost::asio::awaitable<std::expected<ReplySendResult, std::string>> reply_send(
    std::shared_ptr<AppState> state, boost::asio::any_io_executor blocking, ReplyRequest request);

// ---- pasting and recording ----

// One paste of a reply into the game.
struct PasteJob {
    std::string text;
    std::uint64_t window = 0;  // the reply window; 0 = none
    bool auto_send = false;    // the game's automatic sending
    ReplyChannel channel = ReplyChannel::team;
    GameId game = GameId::dota2;
};

// Puts the text on the clipboard; with automatic sending and the reply window present and
// in front (checked 25 times, 20 ms apart), opens the game's chat of the channel with its
// chat key, pastes with Ctrl+V, presses Enter and, 250 ms later, puts the player's earlier
// clipboard text back. True when typed into the game; false when the text was left on the
// clipboard. Errors: a clipboard that cannot be written, a key that cannot be pressed (the
// translation then stays on the clipboard). Blocks for up to about a second.
std::expected<bool, std::string> reply_paste_into_game(const PasteJob& job);

// Records a reply that was sent or left on the clipboard: the recent replies the chat
// reader recognises when they come back, the `outgoing` event, the stream page's item
// (when it shows the player's lines) and the session log's line. Never fails.
void reply_record_outgoing(AppState& state, const std::string& source,
                           const std::string& translation, Lang target, ChatChannel channel,
                           bool sent);

// A short notice on the overlay (3 s) and a toast of `level`, in this order.
void reply_notify(AppState& state, std::string_view level, const std::string& message);

// ---- the chat-box hotkey ----

// The text put on the clipboard before the chat box is copied: still there afterwards, the
// copy delivered nothing. U+2063 on both sides.
inline constexpr std::string_view kChatboxSentinel = "\u2063quillmar-empty\u2063";

// Copies the game's chat box (Ctrl+A, Ctrl+C), translates it into the language chosen for
// any channel, replaces the chat box's text with the translation (Ctrl+A, Ctrl+V) and
// presses Enter when `auto_enter` is on; the player's clipboard comes back 250 ms later.
// When the game's automatic sending is off, opens the composer instead. Blocks.
std::expected<void, std::string> chatbox_translate(const std::shared_ptr<AppState>& state,
                                                   std::uint32_t event_time = 0);

// Runs `chatbox_translate` on a new detached thread and returns; its failure becomes an
// error notice and toast without the leading U+2063. A thread that cannot be started is
// logged.
void chatbox_thread_spawn(std::shared_ptr<AppState> state, std::uint32_t event_time = 0);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::ReplySendResult> {
    static constexpr std::string_view name = "ReplySendResult";
    static constexpr auto fields = std::tuple{
        field("text", &desktop::ReplySendResult::text),
        field("target", &desktop::ReplySendResult::target),
        field("pasted", &desktop::ReplySendResult::pasted),
    };
};

template <>
struct RecordInfo<desktop::ReplyPreview> {
    static constexpr std::string_view name = "ReplyPreview";
    static constexpr auto fields = std::tuple{
        field("text", &desktop::ReplyPreview::text),
        field("target", &desktop::ReplyPreview::target),
        field("suspect", &desktop::ReplyPreview::suspect),
    };
};

template <>
struct RecordInfo<desktop::ComposerContext> {
    using T = desktop::ComposerContext;
    static constexpr std::string_view name = "ComposerContext";
    static constexpr auto fields = std::tuple{
        field("target", &T::target),
        field("target_team", &T::target_team),
        field("target_all", &T::target_all),
        field("user_lang", &T::user_lang),
        field("langs", &T::langs),
        field("channel", &T::channel),
        field("game", &T::game),
        field("can_paste", &T::can_paste),
    };
};

}  // namespace quillmar::json
