#include "quillmar/desktop/controls/hotkeys.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/guarded.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/reply/reply.hpp"
#include "quillmar/desktop/shell/global_shortcut.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/shell/shell.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

// The modifier names, with the other names players write for them.
constexpr std::array<std::pair<std::string_view, HotkeyModifier>, 6> kModifiers = {{
    {"ctrl", mod_ctrl},
    {"control", mod_ctrl},
    {"alt", mod_alt},
    {"shift", mod_shift},
    {"super", mod_super},
    {"win", mod_super},
}};

// Other names players write for keys of the grammar, and the names they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKeyAliases = {{
    {"return", "enter"},
    {"escape", "esc"},
    {"del", "delete"},
    {"ins", "insert"},
    {"pgup", "pageup"},
    {"pgdn", "pagedown"},
}};

// The text keys of the actions' names, as the hotkey page shows them, in action order.
constexpr std::array<std::string_view, 5> kActionNames = {
    "hotkeys.translate_chatbox", "hotkeys.composer", "hotkeys.toggle_overlay",
    "hotkeys.overlay_edit",      "hotkeys.mark",
};

constexpr std::uint64_t kMarkNoticeMs = 2500;

// How often the combos another program held are tried again while any is.
constexpr std::chrono::seconds kRetryEvery{10};

const auto& hotkeys_log() {
    static const auto log = logger("quillmar_desktop::hotkeys");
    return log;
}

// A combo of the last registration that is not registered, and why.
struct HotkeyFailure {
    std::string text;
    // A combo another program held: tried again until it holds, for this action.
    std::optional<KeyCombo> retry;
    HotkeyAction action{};
    std::string combo;  // as the settings spell it, for the log
};

// Which action each registered shortcut runs, the failures of the last registration and
// the state the actions run against.
struct HotkeyRegistry {
    Guarded<std::unordered_map<std::uint32_t, HotkeyAction>> actions;
    Guarded<std::vector<HotkeyFailure>> failures;
    Guarded<std::weak_ptr<AppState>> state;
    bool retry_scheduled = false;  // UI thread
};

HotkeyRegistry& registry() {
    static HotkeyRegistry r;
    return r;
}

bool is_key_name(std::string_view key) {
    const auto digits_in = [](std::string_view s, int lo, int hi) {
        if (s.empty() || s.size() > 2 || s[0] == '0' ||
            !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const int n = s.size() == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0');
        return n >= lo && n <= hi;
    };
    if (key.size() == 1)
        return (key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9');
    if (key.starts_with('f') && digits_in(key.substr(1), 1, 24)) return true;
    return std::ranges::find(kHotkeyNamedKeys, key) != kHotkeyNamedKeys.end();
}

// The combos of the settings in action order.
std::array<std::string_view, 5> combos_of(const HotkeySettings& hotkeys) {
    return {hotkeys.translate_chatbox, hotkeys.composer, hotkeys.toggle_overlay,
            hotkeys.overlay_edit, hotkeys.mark};
}

// "{combo} (already used for "{action}")" in `lang`.
std::string taken_text(Lang lang, std::string_view combo, HotkeyAction holder) {
    const std::string action = i18n_lookup(lang, kActionNames[static_cast<std::size_t>(holder)]);
    return i18n_lookup(lang, "hotkeys.taken", {{"action", action}, {"combo", combo}});
}

// Why the system refused `combo`, in `lang`; `actions` binds the shortcuts registered so far.
std::string refusal_text(Lang lang, std::string_view combo, const ShortcutRefused& refused,
                         const std::unordered_map<std::uint32_t, HotkeyAction>& actions) {
    switch (refused.reason) {
        case ShortcutRefusal::this_program:
            if (const auto holder = actions.find(refused.holder); holder != actions.end())
                return taken_text(lang, combo, holder->second);
            break;
        case ShortcutRefusal::no_key:
            return i18n_lookup(lang, "hotkeys.no_key", {{"combo", combo}});
        case ShortcutRefusal::other_program:
            break;
    }
    return i18n_lookup(lang, "backend.hotkey_busy", {{"combo", combo}});
}

void mark_pressed(AppState& state) {
    std::string text;
    if (const std::shared_ptr<Recorder> recording = *state.recorder.lock()) {
        const std::string n = std::to_string(recorder_mark(*recording));
        text = ui_text(state, "backend.marked", {{"n", n}});
    } else {
        text = ui_text(state, "backend.not_recording");
    }
    emit_event(state, event::Notice{.text = text, .ms = kMarkNoticeMs});
    emit_toast(state, "info", std::move(text));
}

// Grabs again the combos another program held; each that holds now runs its action and
// leaves the failures. Whether any is still held elsewhere. UI thread.
bool retry_refused() {
    auto& reg = registry();
    auto actions = reg.actions.lock();
    auto failures = reg.failures.lock();
    std::erase_if(*failures, [&](const HotkeyFailure& failure) {
        if (!failure.retry) return false;
        const auto id = global_shortcut_register(*failure.retry);
        if (!id) return false;
        actions->emplace(*id, failure.action);
        hotkeys_log()->info("hotkey {} registered: the program that held it let it go",
                            failure.combo);
        return true;
    });
    return std::ranges::any_of(*failures, [](const HotkeyFailure& f) { return f.retry.has_value(); });
}

// Tries the held combos again in a while, and so on while any is held; one timer at most,
// none while every combo holds. UI thread.
void schedule_retry() {
    auto& reg = registry();
    if (reg.retry_scheduled) return;
    reg.retry_scheduled = true;
    ui_post_after(kRetryEvery, [] {
        registry().retry_scheduled = false;
        if (retry_refused()) schedule_retry();
    });
}

std::vector<std::string> failure_texts(const std::vector<HotkeyFailure>& failures) {
    std::vector<std::string> texts;
    texts.reserve(failures.size());
    for (const HotkeyFailure& failure : failures) texts.push_back(failure.text);
    return texts;
}

}  // namespace

std::optional<KeyCombo> hotkey_combo_parse(std::string_view text) {
    KeyCombo combo;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const bool last = plus == std::string_view::npos;
        const std::string part =
            text_to_lower(text_trim(text.substr(start, last ? plus : plus - start)));
        if (last) {
            const auto alias = std::ranges::find(
                kKeyAliases, part, &std::pair<std::string_view, std::string_view>::first);
            combo.key = alias == kKeyAliases.end() ? part : std::string(alias->second);
            if (!is_key_name(combo.key)) return std::nullopt;
            return combo;
        }
        const auto mod = std::ranges::find(kModifiers, part,
                                           &std::pair<std::string_view, HotkeyModifier>::first);
        if (mod == kModifiers.end() || (combo.modifiers & mod->second)) return std::nullopt;
        combo.modifiers |= mod->second;
        start = plus + 1;
    }
}

std::vector<std::string> hotkeys_register(const std::shared_ptr<AppState>& state,
                                          const HotkeySettings& hotkeys) {
    auto& reg = registry();
    *reg.state.lock() = state;
    global_shortcut_set_handler([](std::uint32_t id, ShortcutState event, std::uint32_t time) {
        hotkey_pressed(registry().state.copy().lock(), id, event, time);
    });
    global_shortcut_unregister_all();

    const Lang lang = state ? state_ui_lang(*state) : Lang::en;
    std::vector<HotkeyFailure> failures;
    {
        auto actions = reg.actions.lock();
        actions->clear();
        const auto combos = combos_of(hotkeys);
        for (std::size_t i = 0; i < combos.size(); ++i) {
            const std::string_view combo = combos[i];
            if (text_trim(combo).empty()) continue;
            const auto action = static_cast<HotkeyAction>(i);
            const auto parsed = hotkey_combo_parse(combo);
            if (!parsed) {
                failures.push_back(
                    {i18n_lookup(lang, "backend.hotkey_invalid", {{"combo", combo}}), {}, action});
                continue;
            }
            const auto id = global_shortcut_register(*parsed);
            if (id) {
                actions->emplace(*id, action);
                continue;
            }
            HotkeyFailure failure{refusal_text(lang, combo, id.error(), *actions), {}, action,
                                  std::string(combo)};
            if (id.error().reason == ShortcutRefusal::other_program) failure.retry = *parsed;
            failures.push_back(std::move(failure));
        }
    }
    const bool retry = std::ranges::any_of(failures, [](const HotkeyFailure& f) { return f.retry.has_value(); });
    std::vector<std::string> texts = failure_texts(failures);
    *reg.failures.lock() = std::move(failures);
    if (retry) schedule_retry();
    return texts;
}

std::optional<std::string> hotkey_change_refusal(Lang lang, const HotkeySettings& old,
                                                 const HotkeySettings& next) {
    const auto before = combos_of(old);
    const auto after = combos_of(next);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::string_view combo = after[i];
        if (combo == before[i] || text_trim(combo).empty()) continue;
        const auto parsed = hotkey_combo_parse(combo);
        if (!parsed) return i18n_lookup(lang, "backend.hotkey_invalid", {{"combo", combo}});
        for (std::size_t other = 0; other < after.size(); ++other)
            if (other != i && hotkey_combo_parse(after[other]) == parsed)
                return taken_text(lang, combo, static_cast<HotkeyAction>(other));
    }
    return std::nullopt;
}

std::vector<std::string> hotkey_status() {
    retry_refused();
    return failure_texts(*registry().failures.lock());
}

void hotkey_pressed(const std::shared_ptr<AppState>& state, std::uint32_t shortcut_id,
                    ShortcutState event, std::uint32_t event_time) {
    if (event != ShortcutState::pressed) return;
    std::optional<HotkeyAction> action;
    {
        const auto actions = registry().actions.lock();
        if (const auto it = actions->find(shortcut_id); it != actions->end()) action = it->second;
    }
    if (!action || !state) return;
    switch (*action) {
        case HotkeyAction::translate_chatbox:
            // Pauses, key presses and a translation: never on the UI thread.
            chatbox_thread_spawn(state, event_time);
            break;
        case HotkeyAction::composer:
            composer_show(state, event_time);
            break;
        case HotkeyAction::toggle_overlay:
            overlay_toggle(*state);
            break;
        case HotkeyAction::overlay_edit:
            overlay_set_editing(*state, !state->overlay_editing.load());
            break;
        case HotkeyAction::mark:
            mark_pressed(*state);
            break;
    }
}

}  // namespace quillmar::desktop
