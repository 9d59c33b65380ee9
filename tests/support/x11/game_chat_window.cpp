/*
 * Plays a game's chat input: key presses open it, edit it, and send or drop its text, and the
 * clipboard is read and served through X selections. Once the constructor has started the event
 * thread, X calls are made there alone until the destructor has joined it; `focus`, `destroy` and
 * `own_clipboard` hand their work over through `run`. The other methods touch no X connection, and
 * those that read or set the chat state do so under the mutex. A paste is answered by a later
 * event, so keys that follow Ctrl+V are held back until then.
 */
#include "game_chat_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "test_window.hpp"

namespace quillmar::test {

struct GameChatWindow::Impl {
    GameChatWindowOptions options;
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, utf8 = 0, targets = 0, paste_property = 0;

    // Guards `state`, `selected`, `clipboard_text` and `requests`. The paste fields further down
    // belong to the event thread and need no lock.
    mutable std::mutex mutex;
    // Signals both a finished request and a changed state, so waiters test their own condition
    // again.
    mutable std::condition_variable changed;
    GameChatState state;
    bool selected = false;       // the whole input is selected (Ctrl+A)
    std::string clipboard_text;  // what the window serves while it owns the clipboard
    std::deque<std::function<void()>> requests;  // run on the event thread
    std::jthread thread;

    // Runs `work` on the event thread and waits for it.
    void run(std::function<void()> work) {
        // Without a display there is no event thread, and the wait below would never end.
        if (!display) return;
        std::unique_lock lock(mutex);
        bool done = false;
        // The locals may be captured by reference because `run` does not return before `done` is
        // set. `work` runs without the mutex, so it may lock it itself; calling `run` from the
        // event thread would wait for itself.
        requests.push_back([&] {
            work();
            std::lock_guard inner(mutex);
            done = true;
            changed.notify_all();
        });
        changed.wait(lock, [&] { return done; });
    }

    void take_clipboard(const std::string& text, Time time) {
        {
            // The text is stored before the window claims the clipboard, so a request that follows
            // finds it. Callers must not hold the mutex.
            std::lock_guard lock(mutex);
            clipboard_text = text;
        }
        XSetSelectionOwner(display, clipboard, window, time);
        XFlush(display);
    }

    // A game reads the clipboard when it handles Ctrl+V, before the keys that follow: keys
    // that come while the answer is on its way wait for it.
    bool paste_pending = false;
    std::chrono::steady_clock::time_point paste_asked;
    std::deque<XKeyEvent> held_keys;

    void on_key_event(XKeyEvent& key) {
        if (paste_pending) {
            held_keys.push_back(key);
            return;
        }
        on_key(key);
    }

    // Replays the held keys in order, and stops when one of them is another Ctrl+V. With "a",
    // Ctrl+V and Return held, "a" is typed, the paste is asked for, and Return stays queued until
    // its answer.
    void paste_done() {
        paste_pending = false;
        while (!held_keys.empty() && !paste_pending) {
            XKeyEvent key = held_keys.front();
            held_keys.pop_front();
            on_key(key);
        }
    }

    void on_key(XKeyEvent& key) {
        // The first level ignores Shift, so Shift+T has the base `t`.
        const KeySym base = XLookupKeysym(&key, 0);
        if (IsModifierKey(base)) return;
        const bool ctrl = key.state & ControlMask;
        const bool shift = key.state & ShiftMask;
        const char* base_name = XKeysymToString(base);
        std::string name = base_name ? base_name : std::to_string(key.keycode);
        // Ctrl comes before Shift, as in "ctrl+shift+t"; the entries of `chat_keys` are compared
        // with exactly this spelling.
        const std::string combo = std::string(ctrl ? "ctrl+" : "") + (shift ? "shift+" : "") + name;
        char chars[16] = {};
        KeySym sym = 0;
        // Unlike `base`, this applies the modifiers: Shift+T yields "T" as the text to type.
        const int length = XLookupString(&key, chars, sizeof chars, &sym, nullptr);

        std::unique_lock lock(mutex);
        GameChatState& s = state;
        s.keys.push_back(combo);
        if (!s.input_open) {
            const auto& keys = options.chat_keys;
            // The key that opens the input adds no text to it: with "t" as a chat key, the first
            // "t" opens and the second is typed.
            if (!ctrl && std::ranges::find(keys, combo) != keys.end()) {
                s.input_open = true;
                s.opened_by = combo;
                s.input.clear();
                selected = false;
            }
        } else if (ctrl && base == XK_a) {
            selected = true;
        } else if (ctrl && base == XK_c) {
            const std::string text = s.input;
            // `take_clipboard` locks the same mutex, which is not recursive, so the text is copied
            // first and the lock given up.
            lock.unlock();
            take_clipboard(text, key.time);
            lock.lock();
        } else if (ctrl && base == XK_v) {
            // Only asks; the text comes with a SelectionNotify event. Waiting here would block the
            // loop, which must also serve the request when this window itself owns the clipboard.
            XConvertSelection(display, clipboard, utf8, paste_property, window, key.time);
            XFlush(display);
            paste_pending = true;
            paste_asked = std::chrono::steady_clock::now();
        } else if (base == XK_Return) {
            // `selected` may stay set when the input closes, since both ways of opening it reset
            // it.
            s.sent.push_back(s.input);
            s.input.clear();
            s.input_open = false;
        } else if (base == XK_Escape) {
            s.input.clear();
            s.input_open = false;
        } else if (base == XK_BackSpace) {
            if (selected)
                s.input.clear();
            else if (!s.input.empty())
                s.input.pop_back();
            selected = false;
        } else if (!ctrl && length > 0) {
            // Typing over a selection replaces it. Keys without text, such as the arrows, do not
            // get here and leave the input alone.
            if (selected) s.input.clear();
            s.input.append(chars, static_cast<std::size_t>(length));
            selected = false;
        }
        changed.notify_all();
    }

    void on_paste(const XSelectionEvent& event) {
        // The pasted text goes in before the held keys are replayed, or they would land in front
        // of it.
        insert_paste(event);
        paste_done();
    }

    void insert_paste(const XSelectionEvent& event) {
        // No property means that the owner refused or that there is none; nothing is inserted, yet
        // `on_paste` still releases the held keys.
        if (event.property == 0) return;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so this reads up to 4 MiB. `True` deletes the property
        // once it is read to its end.
        if (XGetWindowProperty(display, window, event.property, 0, 1 << 20, True, AnyPropertyType,
                               &type, &format, &count, &after, &data) != Success)
            return;
        const std::string text = data ? std::string(reinterpret_cast<char*>(data), count) : "";
        if (data) XFree(data);
        std::lock_guard lock(mutex);
        // An answer that comes after the two-second limit may find the input closed by a replayed
        // key.
        if (!state.input_open) return;
        if (selected) state.input.clear();
        state.input += text;
        selected = false;
        changed.notify_all();
    }

    void on_request(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // A requestor of the older kind names no property; by convention the target's name then
        // serves as one.
        reply.property = request.property ? request.property : request.target;
        std::string text;
        {
            std::lock_guard lock(mutex);
            text = clipboard_text;
        }
        if (request.target == targets) {
            const Atom offered[] = {targets, utf8, XA_STRING};
            XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(offered), 3);
        } else if (request.target == utf8 || request.target == XA_STRING) {
            XChangeProperty(display, request.requestor, reply.property, request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
        } else {
            // An empty property in the reply tells the requestor that this target is refused.
            reply.property = 0;
        }
        // Sent last, because the requestor reads the property as soon as this event arrives.
        XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    void loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::deque<std::function<void()>> work;
            {
                std::lock_guard lock(mutex);
                // Swapping the queue out lets the work run without the lock, which `run` and
                // `take_clipboard` take themselves.
                work.swap(requests);
            }
            for (auto& w : work) w();
            // Xlib may already have read events into its own queue, and those would not wake the
            // poll below, so the queue is emptied first.
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress)
                    on_key_event(event.xkey);
                else if (event.type == SelectionNotify)
                    on_paste(event.xselection);
                else if (event.type == SelectionRequest)
                    on_request(event.xselectionrequest);
            }
            if (paste_pending &&
                std::chrono::steady_clock::now() - paste_asked > std::chrono::seconds(2))
                paste_done();  // nobody answered: the paste pasted nothing
            // New requests and a stop do not wake the poll, so its 5 ms limit bounds how long they
            // go unnoticed.
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
    }
};

GameChatWindow::GameChatWindow(GameChatWindowOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.options = std::move(options);
    m.display = test_display_open();
    if (!m.display) return;
    Display* d = m.display;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x203040;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | PropertyChangeMask;
    m.window = XCreateWindow(d, DefaultRootWindow(d), m.options.x, m.options.y, m.options.width,
                             m.options.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &attrs);
    m.clipboard = XInternAtom(d, "CLIPBOARD", False);
    m.utf8 = XInternAtom(d, "UTF8_STRING", False);
    m.targets = XInternAtom(d, "TARGETS", False);
    m.paste_property = XInternAtom(d, "QUILLMAR_TEST_PASTE", False);
    const std::string& title = m.options.title;
    XChangeProperty(d, m.window, XInternAtom(d, "_NET_WM_NAME", False), m.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XStoreName(d, m.window, title.c_str());
    // `XClassHint` wants writable strings, so these copies have to live until the call is done.
    std::string name = "quillmar-game", cls = m.options.class_name;
    XClassHint hint{name.data(), cls.data()};
    XSetClassHint(d, m.window, &hint);
    XMapRaised(d, m.window);
    XSync(d, False);
    // Started last, when the window and the atoms are complete; from here on the connection is the
    // thread's.
    m.thread = std::jthread([&m](std::stop_token stop) { m.loop(stop); });
}

GameChatWindow::~GameChatWindow() {
    if (!impl_->display) return;
    impl_->thread.request_stop();
    // The loop uses the window and the display, so it must have ended before either is released.
    impl_->thread.join();
    if (impl_->window) XDestroyWindow(impl_->display, impl_->window);
    XCloseDisplay(impl_->display);
}

std::int64_t GameChatWindow::handle() const {
    return static_cast<std::int64_t>(impl_->window);
}

void GameChatWindow::focus() {
    impl_->run([m = impl_.get()] {
        XRaiseWindow(m->display, m->window);
        XSetInputFocus(m->display, m->window, RevertToParent, CurrentTime);
        XSync(m->display, False);
    });
}

void GameChatWindow::destroy() {
    impl_->run([m = impl_.get()] {
        XDestroyWindow(m->display, m->window);
        // Zero keeps the destructor from destroying the window a second time, and `handle` reports
        // it.
        m->window = 0;
        XSync(m->display, False);
    });
}

// Sets the input without a key press, so `keys` and `opened_by` stay as they were.
void GameChatWindow::open_input(const std::string& text) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.input_open = true;
    impl_->state.input = text;
    impl_->selected = false;
}

void GameChatWindow::own_clipboard(const std::string& text) {
    impl_->run([m = impl_.get(), text] { m->take_clipboard(text, CurrentTime); });
}

GameChatState GameChatWindow::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

bool GameChatWindow::wait_for(const std::function<bool(const GameChatState&)>& done,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // `done` runs with the mutex held, so it must judge by its argument; calling `state()` from it
    // would deadlock. On a timeout its last answer is returned.
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->state); });
}

}  // namespace quillmar::test
