// Stands in for the desktop's tray on the test's session bus: owns the StatusNotifier
// watcher's name, takes the registration of items, and reads and clicks an item's exported
// menu and properties as a tray host does. Everything waits while running the default main
// context, which is the one GTK runs too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session_bus.hpp"

// As GLib declares it; its header is the test's to include where it uses the values.
typedef struct _GVariant GVariant;

namespace quillmar::test {

// One entry of an exported menu.
struct TrayMenuEntry {
    std::int32_t id = 0;
    std::string label;
    std::string type;  // "separator" or empty
    std::int32_t toggle_state = -1;
    std::vector<TrayMenuEntry> children;
};

// The entry with `label`, searched depth first, or null.
const TrayMenuEntry* tray_menu_find(const TrayMenuEntry& menu, std::string_view label);

class FakeTrayHost {
  public:
    FakeTrayHost();
    ~FakeTrayHost();
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;

    // The registered item's bus name and object path, once it registered.
    std::optional<std::pair<std::string, std::string>> item() const { return item_; }
    // Waits for an item to register; true when one did.
    bool wait_for_item(std::chrono::milliseconds timeout);

    // A method call on the bus, waited for; null when it failed. The caller owns the value.
    GVariant* call(const std::string& dest, const std::string& path, const char* interface,
                   const char* method, GVariant* params);
    // A text property of the registered item (org.kde.StatusNotifierItem), such as
    // "IconName" or "IconThemePath"; nothing when it cannot be read.
    std::optional<std::string> item_text(const char* property);
    // The item's whole menu as the host shows it (empty when it cannot be read).
    TrayMenuEntry menu();
    // Clicks the entry with `label` as the host does; false when there is no such entry.
    bool click(std::string_view label);

  private:
    SessionBusConnection bus_;
    unsigned registration_ = 0;
    std::optional<std::pair<std::string, std::string>> item_;
};

}  // namespace quillmar::test
