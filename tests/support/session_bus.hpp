// A connection of the test's own to its session bus (DBUS_SESSION_BUS_ADDRESS), apart from
// the one GIO shares within the process: names owned and objects registered through it are
// another client's to the code under test.
#pragma once

#include <chrono>

// As GIO declares it; its header is the test's to include where it uses the connection.
typedef struct _GDBusConnection GDBusConnection;

namespace quillmar::test {

class SessionBusConnection {
  public:
    // Connects now; a failure is a failure of the running test.
    SessionBusConnection();
    // Closes the connection, which gives up the names it owns.
    ~SessionBusConnection();
    SessionBusConnection(const SessionBusConnection&) = delete;
    SessionBusConnection& operator=(const SessionBusConnection&) = delete;

    GDBusConnection* get() const { return bus_; }

    // Becomes the primary owner of `name`; true when it did. Objects the owner serves are
    // best registered first, so that no call finds the name without them.
    bool own_name(const char* name, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  private:
    GDBusConnection* bus_ = nullptr;
};

}  // namespace quillmar::test
