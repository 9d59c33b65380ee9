// A window of another X client that behaves like a game's chat, for the reply tests: its
// chat keys open the chat input and are not typed into it; in the input, letters are
// typed, Ctrl+A selects everything, Ctrl+C copies the input to the clipboard (the window
// answers the requests for it), Ctrl+V pastes the clipboard's text (replacing a selection;
// the keys that follow wait for it, as a game that reads the clipboard on the key does),
// Enter sends the line and closes the input, Escape closes it. Keys outside the input are
// the game's own and typed nowhere. An event thread of its own, with its own connection,
// handles everything, so the window answers clipboard requests while the test waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::test {

struct GameChatWindowOptions {
    std::string title = "Counter-Strike 2";
    std::string class_name = "cs2";
    // Key names (X key symbol names, unmodified) that open the chat input.
    std::vector<std::string> chat_keys = {"y", "u"};
    int x = 200;
    int y = 150;
    unsigned width = 640;
    unsigned height = 400;
};

struct GameChatState {
    bool input_open = false;
    std::string input;              // the chat input's text
    std::string opened_by;          // the key that opened the input last
    std::vector<std::string> sent;  // lines sent with Enter, oldest first
    // Every key press in order, as "y", "ctrl+v", "Return" (modifier keys alone left out).
    std::vector<std::string> keys;
};

class GameChatWindow {
  public:
    explicit GameChatWindow(GameChatWindowOptions options = {});
    ~GameChatWindow();
    GameChatWindow(const GameChatWindow&) = delete;
    GameChatWindow& operator=(const GameChatWindow&) = delete;

    // The X window id; 0 when no display could be opened or after `destroy`.
    std::int64_t handle() const;

    // Gives the window the keyboard focus.
    void focus();
    void destroy();
    // The chat input opened holding `text`, as if the player had typed it.
    void open_input(const std::string& text);
    // Makes the window the clipboard's owner with `text`, as a program the player copied
    // from.
    void own_clipboard(const std::string& text);

    GameChatState state() const;
    // Waits until `done` holds for the state (true) or `timeout` passes (false).
    bool wait_for(const std::function<bool(const GameChatState&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::test
