// Typed replies: translation, the preview check, the send, the paste into the game and
// the records of a reply; the chat-box hotkey, which translates the game's chat box in place.
#include "quillmar/desktop/reply/reply.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>

#include "quillmar/core/chat/answer.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/message.hpp"
#include "quillmar/desktop/account/cloud.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/session_log.hpp"
#include "quillmar/desktop/shell/clipboard.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/input.hpp"
#include "quillmar/win/window.hpp"

namespace quillmar::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const auto& reply_log() {
    static const auto log = logger("quillmar_desktop::reply");
    return log;
}

constexpr std::size_t kSentRepliesKept = 30;
// With the pause below this gives a window about 25 x 20 = 500 ms to come to the front.
constexpr int kForegroundChecks = 25;
constexpr auto kForegroundPause = 20ms;
constexpr std::uint64_t kNoticeMs = 3000;

ChatChannel chat_channel_of(ReplyChannel channel) {
    return channel == ReplyChannel::team ? ChatChannel::team : ChatChannel::all;
}

// Activating a window is a request that the window manager carries out later, so the result is
// polled for. It blocks its thread and does not belong on the async runtime.
bool comes_to_front(win::WindowHandle window) {
    for (int i = 0; i < kForegroundChecks; ++i) {
        if (win::foreground_window() == window) return true;
        std::this_thread::sleep_for(kForegroundPause);
    }
    return false;
}

// Puts the player's own clipboard text back, when there was one; a failure is left alone.
void restore(const std::optional<std::string>& saved) {
    if (saved) (void)clipboard_set_text(*saved);
}

// `reply_translate` run on the async runtime, waited for on this plain thread.
std::expected<ReplyTranslation, std::string> translate_blocking(
    const std::shared_ptr<AppState>& state, std::string text) {
    // The wait below blocks until the coroutine has finished on this executor. Called from the
    // executor's own thread, it could end up waiting for itself.
    const auto executor = state->task_executor.copy();
    if (!executor) return std::unexpected(std::string("the translation runtime is not running"));
    try {
        // The future carries an exception out of the coroutine and rethrows it in get(), where the
        // catch turns it into an error text.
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
    // The view points into `done`, which outlives it. The mark is stripped as often as it is
    // repeated at the front, so the player does not see it.
    std::string_view text = done.error();
    while (text.starts_with(kUserTextMark)) text.remove_prefix(kUserTextMark.size());
    reply_notify(*state, "error", std::string(text));
}

}  // namespace

std::vector<Lang> reply_language_list(AppState& state) {
    // Locks the settings first and the tracker second, the same order as in reply_target_lang;
    // keep it so, since opposite orders could deadlock.
    const auto settings = state.config.read();  // held for the whole list
    std::vector<Lang> candidates{Lang::en, Lang::ru, Lang::zh, Lang::es};
    std::ranges::copy(lang_tracker_ranked(*state.lang_tracker.lock()),
                      std::back_inserter(candidates));
    if (settings->translation.outgoing_target)
        candidates.push_back(*settings->translation.outgoing_target);
    std::vector<Lang> out;
    // The first appearance fixes a language's place. With English as the user's language and a
    // ranking of es, ru, the candidates en, ru, zh, es, es, ru become ru, zh, es.
    for (const Lang lang : candidates)
        if (lang != settings->user_lang && std::ranges::find(out, lang) == out.end())
            out.push_back(lang);
    return out;
}

std::string reply_send_result_to_json(ReplySendResult result) {
    return json::to_json(result);
}

std::string reply_preview_to_json(ReplyPreview preview) {
    return json::to_json(preview);
}

asio::awaitable<std::expected<ReplyTranslation, std::string>> reply_translate(
    std::shared_ptr<AppState> state, std::string text, std::optional<Lang> target) {
    // A copy and not a held lock, because the coroutine is suspended below while the translation
    // runs. The arguments are taken by value for the same reason.
    const AppConfig settings = state->config.copy();
    const Lang lang = target ? *target : reply_target_lang(*state, std::nullopt);
    TranslateRequest request{
        .text = std::move(text),
        .context = {},
        .speaker = std::nullopt,
        .provider = std::nullopt,
        .no_cache = false,
        .direction = Direction::outgoing,
        .game = settings.game,
        .channel = std::nullopt,
        .target = lang,
        .user_lang = settings.user_lang,
        .intensity = 0,
    };
    // Comes before the translator is fetched, so without consent the text goes no further.
    if (auto consent = cloud_consent_check(*state); !consent)
        co_return std::unexpected(cloud_error_to_ui(*state, consent.error()));
    std::shared_ptr<const Translator> translator = translator_current(*state);
    // The outgoing road shows nothing while the answer streams in.
    DeltaCallback ignore = [](std::string_view) {};
    auto outcome =
        co_await translate_message(std::move(translator), std::move(request), std::move(ignore));
    if (!outcome) co_return std::unexpected(cloud_error_to_ui(*state, outcome.error()));
    // Success does not mean fit to send: the outcome may carry `suspect`, which reply_send and
    // chatbox_translate check before they use the text.
    co_return ReplyTranslation{std::move(*outcome), lang};
}

std::optional<std::string> reply_accept_preview(AppState& state, std::string_view text,
                                                std::string_view translated, Lang target) {
    // Returns the problem found, or nullopt when the preview may go out.
    const GameId game = state.config.read()->game;
    const std::shared_ptr<Translator> translator = translator_current(state);
    const auto glossary = translator_glossary(*translator, game);
    // The answer check gets the source twice, as typed and without its glossary terms.
    const std::string stripped = glossary_strip_terms(*glossary, text);
    return answer_problem(translated, target, text, stripped);
}

asio::awaitable<std::expected<ReplySendResult, std::string>> reply_send(
    std::shared_ptr<AppState> state, asio::any_io_executor blocking, ReplyRequest request) {
    // Settled once, so that the translation, the preview check and the record use the same
    // language even if the tracker changes in between.
    const Lang target =
        request.target ? *request.target : reply_target_lang(*state, request.channel);
    std::string message;
    std::optional<std::string> verdict;
    // A preview of nothing but blanks counts as none and leads to a fresh translation.
    if (request.translated && !text_trim(*request.translated).empty()) {
        // The preview goes out exactly as the page shows it, once it passes the checks a
        // fresh translation passes.
        message = *request.translated;
        verdict = reply_accept_preview(*state, request.text, message, target);
    } else {
        auto translated = co_await reply_translate(state, request.text, target);
        if (!translated) co_return std::unexpected(std::move(translated.error()));
        message = std::move(translated->first.text);
        verdict = std::move(translated->first.suspect);
    }
    // Stops before the composer is hidden or the clipboard touched, so a refused reply leaves both
    // as they were.
    if (verdict) {
        reply_log()->warn("not sending: {}", *verdict);
        co_return std::unexpected(ui_error_text(*state, "backend.not_sent"));
    }

    const GameId game = state->config.read()->game;
    const bool auto_send = game_auto_send(*state->config.read(), game);
    const std::uint64_t window = state->reply_window.load(std::memory_order_relaxed);
    // Hiding with refocus asks for the reply window to be activated; reply_paste_into_game then
    // waits for it to reach the front.
    composer_hide(*state, true);

    const PasteJob job{.text = message,
                       .window = window,
                       .auto_send = auto_send,
                       .channel = request.channel,
                       .game = game};
    // A placeholder: the paste or the catch below replaces it.
    std::expected<bool, std::string> pasted = std::unexpected(std::string());
    try {
        // The paste sleeps and polls, so it runs on `blocking` and leaves this coroutine's
        // executor free. Taking `job` by reference works because this frame stays suspended until
        // the paste is done.
        pasted = co_await asio::co_spawn(
            blocking,
            [&job]() -> asio::awaitable<std::expected<bool, std::string>> {
                co_return reply_paste_into_game(job);
            },
            asio::use_awaitable);
    } catch (...) {
        pasted = std::unexpected(exception_text(std::current_exception()));
    }
    // A failed paste returns without a record, whereas a text left on the clipboard is recorded as
    // not sent.
    if (!pasted) co_return std::unexpected(std::move(pasted.error()));

    reply_record_outgoing(*state, request.text, message, target, chat_channel_of(request.channel),
                          *pasted);
    if (!*pasted) reply_notify(*state, "info", ui_text(*state, "backend.copied"));
    co_return ReplySendResult{.text = std::move(message), .target = target, .pasted = *pasted};
}

std::expected<bool, std::string> reply_paste_into_game(const PasteJob& job) {
    // Read before the translation overwrites it. True means typed into the game, false means left
    // on the clipboard, and an error means that a step failed.
    const std::optional<std::string> saved = clipboard_get_text();
    if (auto set = clipboard_set_text(job.text); !set)
        return std::unexpected(std::move(set.error()));
    const auto window = static_cast<win::WindowHandle>(job.window);
    // From here on the translation stays on the clipboard for the player's own Ctrl+V
    // whenever it is not typed in.
    if (!job.auto_send || window == 0 || !win::window_exists(window)) return false;
    // The keys below go to whichever window has the focus, so they are not sent until the game is
    // in front.
    if (!comes_to_front(window)) return false;

    // The pauses give the game time to handle one step before the next: the chat key opens its
    // box, Ctrl+V fills it and Enter sends. Together they add 80 + 80 + 50 + 250 = 460 ms to the
    // wait for the window.
    std::this_thread::sleep_for(80ms);
    if (auto sent = win::send_key_combo(game_info(job.game).chat_key(job.channel)); !sent)
        return std::unexpected(std::move(sent.error()));
    std::this_thread::sleep_for(80ms);
    if (auto sent = win::send_key_combo("ctrl+v"); !sent)
        return std::unexpected(std::move(sent.error()));
    std::this_thread::sleep_for(50ms);
    if (auto sent = win::send_key_combo("enter"); !sent)
        return std::unexpected(std::move(sent.error()));
    // The game reads the clipboard when it handles Ctrl+V; give it time first.
    std::this_thread::sleep_for(250ms);
    restore(saved);
    return true;
}

void reply_record_outgoing(AppState& state, const std::string& source,
                           const std::string& translation, Lang target, ChatChannel channel,
                           bool sent) {
    {
        auto replies = state.sent_replies.lock();
        // Holds the match key of the translation, not of the source, together with the time. The
        // oldest entry goes when the 31st is added.
        replies->push_back({text_match_key(translation), std::chrono::steady_clock::now()});
        while (replies->size() > kSentRepliesKept) replies->pop_front();
    }
    emit_event(state, event::Outgoing{.source = source,
                                      .text = translation,
                                      .target = target,
                                      .channel = channel,
                                      .sent = sent});
    // The stream item needs both switches, while the event above and the log entry below are made
    // either way, also for a reply that was not sent.
    const AppConfig settings = state.config.copy();
    if (settings.stream.enabled && settings.stream.include_outgoing)
        stream_items_push(state, StreamItem{.id = take_next_id(state),
                                            .kind = "outgoing",
                                            .channel = channel,
                                            .speaker = "ME",
                                            .original = source,
                                            .text = translation,
                                            .done = true});
    session_log_append(state, session_log_outgoing(SessionOutgoing{.channel = channel,
                                                                   .game = settings.game,
                                                                   .target = target,
                                                                   .text = source,
                                                                   .translation = translation},
                                                   std::chrono::system_clock::now()));
}

void reply_notify(AppState& state, std::string_view level, const std::string& message) {
    // One message goes out twice, as a notice with a display time of three seconds and as a toast.
    emit_event(state, event::Notice{.text = message, .ms = kNoticeMs});
    emit_toast(state, level, message);
}

// ---- the chat-box hotkey ----

std::expected<void, std::string> chatbox_translate(const std::shared_ptr<AppState>& state,
                                                   std::uint32_t event_time) {
    const GameId game = state->config.read()->game;
    const bool auto_send = game_auto_send(*state->config.read(), game);
    // Without auto-send for this game no keys are pressed. The composer opens instead, and that
    // counts as success.
    if (!auto_send) {
        composer_show(state, event_time);
        return {};
    }
    // The hotkey's own Ctrl and Alt would turn the keys below into other combos. After the
    // limit the flow goes on anyway.
    (void)win::wait_modifiers_released(800ms);

    const std::optional<std::string> saved = clipboard_get_text();
    // A known text goes in first, because a copy with nothing selected may leave the clipboard
    // unchanged. Finding the sentinel afterwards shows that nothing was copied.
    if (auto set = clipboard_set_text(kChatboxSentinel); !set)
        return std::unexpected(std::move(set.error()));
    if (auto sent = win::send_key_combo("ctrl+a"); !sent) return sent;
    // Time for the game to apply the selection before the copy, and below to put its text on the
    // clipboard before it is read.
    std::this_thread::sleep_for(30ms);
    if (auto sent = win::send_key_combo("ctrl+c"); !sent) return sent;
    std::this_thread::sleep_for(90ms);

    const std::string copied = clipboard_get_text().value_or(std::string());
    // A view into `copied`, which must stay unchanged until the record is made near the end.
    const std::string_view typed = text_trim(copied);
    if (copied == kChatboxSentinel || typed.empty()) {
        restore(saved);
        return std::unexpected(ui_text(*state, "backend.chatbox_empty"));
    }
    reply_notify(*state, "info", ui_text(*state, "backend.translating"));

    // Blocks this thread until the answer is there, which is why the hotkey runs on a thread of
    // its own.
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
    // The player may have moved the cursor or typed during the translation, so everything is
    // selected again and the paste replaces the whole box.
    if (auto sent = win::send_key_combo("ctrl+a"); !sent) return sent;
    std::this_thread::sleep_for(20ms);
    if (auto sent = win::send_key_combo("ctrl+v"); !sent) return sent;
    std::this_thread::sleep_for(60ms);
    // Read now and not at the start, so a change made during the translation still counts.
    const bool auto_enter = state->config.read()->reply.auto_enter;
    if (auto_enter)
        if (auto sent = win::send_key_combo("enter"); !sent) return sent;
    // Without Enter the text stands in the box unsent, so `auto_enter` also serves as the record's
    // `sent`. The keys do not show which channel the box writes to, hence `unknown`.
    reply_record_outgoing(*state, std::string(typed), outcome.text, target, ChatChannel::unknown,
                          auto_enter);
    // Leaves the game time to read the translation from the clipboard before the player's own text
    // returns.
    std::this_thread::sleep_for(250ms);
    restore(saved);
    return {};
}

void chatbox_thread_spawn(std::shared_ptr<AppState> state, std::uint32_t event_time) {
    if (!state) return;
    try {
        // The flow sleeps and waits for the network, so it must not run on the caller's thread.
        // The lambda shares ownership of the state, which keeps it alive for the detached thread.
        spawn_thread("quillmar-chatbox", [state = std::move(state), event_time]() {
            chatbox_thread_main(state, event_time);
        }).detach();
    } catch (const std::system_error& error) {
        // No thread means no chat-box flow to report the error, so the log is the one place it
        // shows.
        reply_log()->error("chat-box hotkey: no thread could be started: {}", error.what());
    }
}

}  // namespace quillmar::desktop
