// Opening web addresses and local folders with the desktop's handlers for them. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::desktop {

// Whether `open_url` takes the address: an absolute http or https address with a host.
bool url_openable(std::string_view url);

// The text `open_url` refuses any other address with.
inline constexpr std::string_view kOpenUrlRefused = "only http and https addresses can be opened";

// Opens an http or https address with the desktop's handler for it (through GIO, never a
// shell), without waiting for it. Any other address is refused with `kOpenUrlRefused`;
// a failed launch gives the launcher's error text.
std::expected<void, std::string> open_url(const std::string& url);

// Opens a local folder with the desktop's file manager (its file:// address through GIO,
// never a shell), without waiting for it. The caller decides which folders may be opened.
// A failed launch gives the launcher's error text.
std::expected<void, std::string> open_local_folder(const std::filesystem::path& folder);

}  // namespace quillmar::desktop
