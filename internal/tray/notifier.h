// Information balloons as desktop notifications: org.freedesktop.Notifications
// on the user's session bus, through libdbus. A balloon replaces the one
// this notifier showed before while that one is still on the screen, as an
// icon has one balloon at a time; once the service has said it closed
// (NotificationClosed), the next balloon is a new one: some services show
// nothing for the replacement of a closed balloon.
//
// Threading: a Notifier is used by one thread (the tray's).
// Ownership: it holds its own private bus connection, made at the first
// balloon and made again after the bus went away.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

struct DBusConnection;

namespace cw::tray {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows title and text with the information icon; connecting and every
  // call together take at most timeout. Fails with
  // "org.freedesktop.Notifications.Notify 失败: <reason>".
  Status Show(std::string_view title, std::string_view text, std::chrono::milliseconds timeout);

 private:
  struct closer {
    void operator()(DBusConnection* c) const;
  };
  Status connect(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<DBusConnection, closer> conn_;
  uint32_t lastID_ = 0;  // the balloon shown last while it is on the screen, else 0
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the bus socket
// in XDG_RUNTIME_DIR. Never starts a bus.
Result<std::string> sessionBusAddress();

// Text shown as it is by a server that reads markup: & < > escaped.
std::string escapeMarkup(std::string_view text);

}  // namespace cw::tray
