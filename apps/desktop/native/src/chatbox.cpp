// The chat-box hotkey: the text the player typed into the game's own chat box, translated
// in place through the clipboard.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "quillmar/core/games.hpp"
#include "quillmar/core/log.hpp"
#include "quillmar/core/text.hpp"
#include "quillmar/core/thread.hpp"
#include "quillmar/desktop/clipboard.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/reply.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/input.hpp"

namespace quillmar::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const auto& reply_log() {
    static const auto log = logger("quillmar_desktop::reply");
    // The static is set up on the first call, and later calls from any thread get the same logger.
    return log;
}

// Puts the player's own clipboard text back, when there was one; a failure is left alone.
void restore(const std::optional<std::string>& saved) {
    if (saved) (void)clipboard_set_text(*saved);
}

// `reply_translate` run on the async runtime, waited for on this plain thread.
std::expected<ReplyTranslation, std::string> translate_blocking(
    const std::shared_ptr<AppState>& state, std::string text) {
    const auto executor = state->task_executor.copy();
    // An empty executor means there is nowhere to run the coroutine, so the caller gets an error
    // instead of waiting.
    if (!executor) return std::unexpected(std::string("the translation runtime is not running"));
    try {
        // The future's get blocks until the coroutine ends and rethrows what it threw, which the
        // catch below turns into error text.
        return asio::co_spawn(*executor, reply_translate(state, std::move(text), std::nullopt),
                              asio::use_future)
            .get();
    } catch (...) {
        return std::unexpected(exception_text(std::current_exception()));
    }
}

void chatbox_thread_main(const std::shared_ptr<AppState>& state, std::uint32_t event_time) {
    auto done = chatbox_translate(state, event_time);
    if (done) return;
    // The view points into the error string held by done, so done must outlive it. The loop strips
    // every leading mark: two marks before a text take two passes.
    std::string_view text = done.error();
    while (text.starts_with(kUserTextMark)) text.remove_prefix(kUserTextMark.size());
    reply_notify(*state, "error", std::string(text));
}

}  // namespace

std::expected<void, std::string> chatbox_translate(const std::shared_ptr<AppState>& state,
                                                   std::uint32_t event_time) {
    const GameId game = state->config.read()->game;
    const bool auto_send = game_auto_send(*state->config.read(), game);
    // Without auto-send for this game no key is pressed and the clipboard stays untouched; opening
    // the composer counts as success.
    if (!auto_send) {
        composer_show(state, event_time);
        return {};
    }
    // The hotkey's own Ctrl and Alt would turn the keys below into other combos. After the
    // limit the flow goes on anyway.
    (void)win::wait_modifiers_released(800ms);

    // Read before the sentinel overwrites it, since this copy is the only way back to the player's
    // text.
    const std::optional<std::string> saved = clipboard_get_text();
    // A copy with nothing selected normally leaves the clipboard alone. Finding the sentinel
    // afterwards therefore means nothing was copied, and old clipboard text is not mistaken for
    // chat.
    if (auto set = clipboard_set_text(kChatboxSentinel); !set)
        return std::unexpected(std::move(set.error()));
    if (auto sent = win::send_key_combo("ctrl+a"); !sent) return sent;
    std::this_thread::sleep_for(30ms);
    if (auto sent = win::send_key_combo("ctrl+c"); !sent) return sent;
    // The game handles the keys in its own time. A read that came too early would still find the
    // sentinel and report an empty chat box.
    std::this_thread::sleep_for(90ms);

    const std::string copied = clipboard_get_text().value_or(std::string());
    // This view borrows from copied, which has to live until the reply is recorded below.
    const std::string_view typed = text_trim(copied);
    // The sentinel is compared untrimmed, while a chat box holding only spaces trims to empty and
    // ends here too.
    if (copied == kChatboxSentinel || typed.empty()) {
        restore(saved);
        return std::unexpected(ui_text(*state, "backend.chatbox_empty"));
    }
    reply_notify(*state, "info", ui_text(*state, "backend.translating"));

    auto translated = translate_blocking(state, std::string(typed));
    if (!translated) return std::unexpected(std::move(translated.error()));
    const auto& [outcome, target] = *translated;
    if (outcome.suspect) {
        // The chat box keeps the player's own text, still selected.
        reply_log()->warn("not replacing the chat box: {}", *outcome.suspect);
        restore(saved);
        return std::unexpected(ui_error_text(*state, "backend.not_sent"));
    }

    if (auto set = clipboard_set_text(outcome.text); !set)
        return std::unexpected(std::move(set.error()));
    // Selecting again makes the paste replace the whole text even if the selection was lost during
    // the translation.
    if (auto sent = win::send_key_combo("ctrl+a"); !sent) return sent;
    std::this_thread::sleep_for(20ms);
    if (auto sent = win::send_key_combo("ctrl+v"); !sent) return sent;
    std::this_thread::sleep_for(60ms);
    // Read once, after the translation, so that the key press and the record below agree.
    const bool auto_enter = state->config.read()->reply.auto_enter;
    if (auto_enter)
        if (auto sent = win::send_key_combo("enter"); !sent) return sent;
    reply_record_outgoing(*state, std::string(typed), outcome.text, target, ChatChannel::unknown,
                          auto_enter);
    // The game fetches the clipboard when it handles the paste. Together with the 60 ms above this
    // leaves it at least 310 ms before the old text returns.
    std::this_thread::sleep_for(250ms);
    restore(saved);
    return {};
}

void chatbox_thread_spawn(std::shared_ptr<AppState> state, std::uint32_t event_time) {
    if (!state) return;
    try {
        // The detached thread holds its own shared pointer, which keeps the state alive until the
        // flow ends.
        spawn_thread("quillmar-chatbox", [state = std::move(state), event_time]() {
            chatbox_thread_main(state, event_time);
        }).detach();
    } catch (const std::system_error& error) {
        reply_log()->error("chat-box hotkey: no thread could be started: {}", error.what());
    }
}

}  // namespace quillmar::desktop
