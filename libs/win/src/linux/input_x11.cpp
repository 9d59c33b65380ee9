// Synthesized key presses through XTest, on a connection of the caller's own. The events
// go where the server sends keyboard input: the window holding the input focus.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "quillmar/win/input.hpp"
#include "x11.hpp"

namespace quillmar::win {
namespace {

// The key symbol of a virtual-key code that a `KeyCombo` can hold; NoSymbol for others.
KeySym keysym_for(std::uint16_t vk) {
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    switch (vk) {
        case 0x11:
            return XK_Control_L;
        case 0x10:
            return XK_Shift_L;
        case 0x12:
            return XK_Alt_L;
        case 0x0D:
            return XK_Return;
        case 0x1B:
            return XK_Escape;
        case 0x23:
            return XK_End;
        case 0x08:
            return XK_BackSpace;
        default:
            return NoSymbol;
    }
}

std::string blocked(std::size_t sent, std::size_t total) {
    return fmt::format("SendInput was blocked (sent {} of {})", sent, total);
}

}  // namespace

std::expected<void, std::string> key_combo_send(const KeyCombo& combo) {
    struct Event {
        KeyCode code;
        bool press;
    };
    const std::size_t total = 2 * (combo.modifiers.size() + 1);
    auto connection = x11::Connection::open();
    if (!connection) return std::unexpected(blocked(0, total) + ": cannot open the display");
    Display* display = connection->get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return std::unexpected(blocked(0, total));

    // Every key code first: a key the keymap lacks must not leave a modifier pressed.
    auto code_of = [&](std::uint16_t vk) -> KeyCode {
        const KeySym sym = keysym_for(vk);
        return sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    };
    std::vector<Event> events;
    events.reserve(total);
    for (std::uint16_t vk : combo.modifiers) events.push_back({code_of(vk), true});
    const KeyCode key = code_of(combo.key);
    events.push_back({key, true});
    events.push_back({key, false});
    for (auto it = combo.modifiers.rbegin(); it != combo.modifiers.rend(); ++it)
        events.push_back({code_of(*it), false});
    if (std::ranges::any_of(events, [](const Event& e) { return e.code == 0; }))
        return std::unexpected(blocked(0, total));

    // One batch on one connection, flushed together: the server handles the requests in
    // order, with no other client's input between them.
    x11::ErrorTrap trap(display);
    std::size_t queued = 0;
    for (const Event& e : events)
        if (XTestFakeKeyEvent(display, e.code, e.press ? True : False, CurrentTime)) ++queued;
    if (trap.check() != 0) return std::unexpected(blocked(0, total));
    if (queued != total) return std::unexpected(blocked(queued, total));
    return {};
}

bool wait_modifiers_released(std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    auto connection = x11::Connection::open();
    std::vector<KeyCode> codes;
    if (connection) {
        for (KeySym sym :
             {XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Alt_R, XK_Super_L})
            if (const KeyCode code = XKeysymToKeycode(connection->get(), sym); code != 0)
                codes.push_back(code);
    }
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= timeout) return false;
        // Without a display no key can be seen down.
        if (!connection) return true;
        std::array<char, 32> keys{};
        XQueryKeymap(connection->get(), keys.data());
        const bool held =
            std::ranges::any_of(codes, [&](KeyCode c) { return (keys[c / 8] >> (c % 8)) & 1; });
        if (!held) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace quillmar::win
