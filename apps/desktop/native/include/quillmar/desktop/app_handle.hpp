// The application as the rest of the native side reaches it: the shell with its windows
// and web views. Held by the application state; the shell implements it.
#pragma once

#include <string_view>

namespace quillmar::desktop {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends a named event with a JSON payload to every web view. Any thread.
    virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace quillmar::desktop
