// The composer window, the reply window it remembers, and the reply language.
#include <algorithm>
#include <atomic>

#include "quillmar/core/settings/games.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/reply/reply.hpp"
#include "quillmar/desktop/shell/window_shape.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/window.hpp"
#include "shell/native_window.hpp"

namespace quillmar::desktop {
namespace {

constexpr std::string_view kComposer = "composer";

// The server time of the last hotkey press that opened the composer: the window manager
// honours a focus request carrying the time of the player's own input.
std::atomic<std::uint32_t> g_composer_event_time{0};

// Whether `window` is one of this program's own windows. UI thread.
bool is_own_window(const Shell& shell, std::uint64_t window) {
    if (window == 0) return false;
    return std::ranges::any_of(shell.context().windows, [&](const WindowSpec& spec) {
        const std::uint64_t handle = shell.native_handle(spec.label);
        return handle != 0 && handle == window;
    });
}

}  // namespace

Lang reply_target_lang(AppState& state, std::optional<ReplyChannel> channel) {
    const auto settings = state.config.read();
    if (settings->translation.outgoing_target) return *settings->translation.outgoing_target;
    const auto tracker = state.lang_tracker.lock();
    std::optional<Lang> lang;
    if (channel) {
        const ChatChannel chat =
            *channel == ReplyChannel::team ? ChatChannel::team : ChatChannel::all;
        if (const auto it = tracker->channel_langs.find(chat); it != tracker->channel_langs.end())
            lang = it->second;
    }
    if (!lang) lang = tracker->last;
    if (!lang && !tracker->weights.empty()) {
        // Weights are held in `Lang` order: of equal weights the first one stays.
        lang = std::ranges::max_element(tracker->weights, [](const auto& a, const auto& b) {
                   return a.second < b.second;
               })->first;
    }
    if (lang) return *lang;
    return settings->user_lang == Lang::en ? Lang::ru : Lang::en;
}

ComposerContext composer_context(AppState& state) {
    const AppConfig settings = state.config.copy();
    return ComposerContext{
        .target = reply_target_lang(state, settings.reply.default_channel),
        .target_team = reply_target_lang(state, ReplyChannel::team),
        .target_all = reply_target_lang(state, ReplyChannel::all),
        .user_lang = settings.user_lang,
        .langs = reply_language_list(state),
        .channel = settings.reply.default_channel,
        .game = settings.game,
        .can_paste = game_auto_send(settings, settings.game),
    };
}

void composer_show(const std::shared_ptr<AppState>& state, std::uint32_t event_time) {
    if (!state) return;
    g_composer_event_time = event_time;
    on_ui(*state, [event_time](AppState& st, Shell& shell) {
        if (!shell.has_window(kComposer)) return;
        // The window in front before the composer takes the focus: the game, when the
        // player pressed the hotkey there. Opening the composer from the main window or
        // the tray keeps the earlier reply window.
        const auto front = static_cast<std::uint64_t>(win::foreground_window());
        const bool own = is_own_window(shell, front);
        if (!own) st.reply_window = front;
        // It belongs to that window: window managers keep it above it, also while the game
        // is full-screen.
        native_window_set_owner(shell, kComposer, own ? 0 : front);
        native_window_center(shell, kComposer);
        // Without a compositing manager it shows nothing before its page has painted its card.
        window_shape_start_empty(st, kComposer);
        shell.show(kComposer);
        native_window_present(shell, kComposer, event_time);
        // The page reloads its context and clears its input on this toast.
        emit_toast(st, "composer_open", "");
    });
}

void composer_hide(AppState& state, bool refocus) {
    if (Shell* shell = app_shell(state); shell && shell->has_window(kComposer))
        shell->hide(kComposer);
    if (!refocus) return;
    const auto window = static_cast<win::WindowHandle>(state.reply_window.load());
    if (window != 0 && win::window_exists(window))
        win::window_activate(window, g_composer_event_time.load());
}

}  // namespace quillmar::desktop
