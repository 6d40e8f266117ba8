/*
 * Talks to the desktop's notification service over a private libdbus connection. Show sets one
 * deadline, connects if it holds no live connection, asks for the service's capabilities, then
 * sends Notify and keeps the returned id in lastID_. That id is named as the one to replace next
 * time, unless forgetClosed, run from the dispatch loop in call, has set it to 0. Each request
 * waits in call against the shared deadline. The filter keeps the address of lastID_, so the
 * Notifier must stay in place while its connection lives.
 */
#include "internal/tray/notifier.h"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "internal/base/format.h"

namespace cw::tray {

namespace {

using clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "cobblewisp";
constexpr const char* kInfoIcon = "dialog-information";
constexpr const char* kClosedRule =
    "type='signal',interface='org.freedesktop.Notifications',member='NotificationClosed',"
    "path='/org/freedesktop/Notifications'";

// Pairs the init and free that libdbus asks for around each DBusError. It can't be copied, since
// two copies would free the same strings. err() falls back from message to name to a fixed text,
// as both are null when nothing was set.
struct dbusError {
  DBusError e;
  dbusError() { dbus_error_init(&e); }
  ~dbusError() { dbus_error_free(&e); }
  dbusError(const dbusError&) = delete;
  dbusError& operator=(const dbusError&) = delete;
  Error err() const { return Error(e.message ? e.message : e.name ? e.name : "未知 D-Bus 错误"); }
};

struct unrefMessage {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using message = std::unique_ptr<DBusMessage, unrefMessage>;

// Rounds up and stays within 1 to 60000: 0.3 ms left gives 1, 90 s gives 60000. A 0 would make the
// wait return at once and a negative value would lose the limit. A passed deadline also gives 1,
// so call checks the clock itself.
int msLeft(clock::time_point deadline) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return int(std::clamp<long long>(ms, 1, 60000));
}

Error outOfMemory() { return Error("D-Bus 内存不足"); }

// One method call, answered within the deadline. The connection is driven
// here rather than by send_with_reply_and_block, whose wait for the bus's
// authentication has no limit.
Result<message> call(DBusConnection* c, DBusMessage* m, clock::time_point deadline) {
  DBusPendingCall* raw = nullptr;
  if (!dbus_connection_send_with_reply(c, m, &raw, msLeft(deadline))) return Fail(outOfMemory());
  // libdbus reports a closed connection by succeeding without a pending call, so this is a
  // different failure from the one above.
  if (!raw) return Fail("会话总线连接已断开");
  std::unique_ptr<DBusPendingCall, decltype(&dbus_pending_call_unref)> pending(raw, dbus_pending_call_unref);
  // Each pass waits no longer than the time left and dispatches what arrived. Signals that come in
  // before the reply reach forgetClosed here.
  while (!dbus_pending_call_get_completed(raw)) {
    if (clock::now() >= deadline) {
      dbus_pending_call_cancel(raw);
      return Fail("会话总线没有按时回复");
    }
    if (!dbus_connection_read_write_dispatch(c, msLeft(deadline))) return Fail("会话总线连接已断开");
  }
  message reply(dbus_pending_call_steal_reply(raw));
  if (!reply) return Fail("会话总线没有按时回复");
  dbusError e;
  // An error reply is a message as well; it is turned into a failure here, so callers only get
  // real answers.
  if (dbus_set_error_from_message(&e.e, reply.get())) return Fail(e.err());
  return reply;
}

// Empty when libdbus is out of memory, so callers test it before use.
message methodCall(const char* dest, const char* path, const char* iface, const char* method) {
  return message(dbus_message_new_method_call(dest, path, iface, method));
}

// The connection's filter: sees every message it dispatches, and forgets
// the balloon shown last (*shown) once the service says it closed.
DBusHandlerResult forgetClosed(DBusConnection*, DBusMessage* m, void* shown) {
  auto* id = static_cast<uint32_t*>(shown);
  if (dbus_message_is_signal(m, kInterface, "NotificationClosed")) {
    dbus_uint32_t closed = 0;
    // The match rule covers the whole service, so closes of other programs' balloons may arrive
    // too. With *id at 7, a signal for 5 changes nothing and one for 7 sets it to 0.
    if (dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &closed, DBUS_TYPE_INVALID) && closed != 0 &&
        closed == *id)
      *id = 0;
  }
  // Leaves the message to any other handler; this filter only watches.
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace

// libdbus requires a private connection to be closed before its last reference is dropped.
void Notifier::closer::operator()(DBusConnection* c) const {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

Notifier::Notifier() { dbus_threads_init_default(); }
Notifier::~Notifier() = default;

Result<std::string> sessionBusAddress() {
  // An empty variable counts as unset.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    struct stat st{};
    // A missing path or an ordinary file is no bus, and the function ends in the failure below.
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Characters with a meaning in D-Bus addresses are percent-escaped. The result belongs to
      // libdbus and must go back through dbus_free.
      char* esc = dbus_address_escape_value(path.c_str());
      if (!esc) return Fail(outOfMemory());
      std::string addr = std::string("unix:path=") + esc;
      dbus_free(esc);
      return addr;
    }
  }
  return Fail("没有会话总线（DBUS_SESSION_BUS_ADDRESS 未设置）");
}

// One pass over the input, so the & of an inserted "&lt;" is not escaped again. Bytes of
// multi-byte UTF-8 characters match no case and pass unchanged.
std::string escapeMarkup(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

Status Notifier::connect(clock::time_point deadline) {
  auto addr = sessionBusAddress();
  if (!addr) return Fail(addr.error());
  dbusError e;
  // A private connection: the process may hold other bus connections, and
  // this one must not end the process when the bus goes away.
  DBusConnection* raw = dbus_connection_open_private(addr->c_str(), &e.e);
  if (!raw) return Fail(e.err());
  // From here on, each early return closes the half-made connection.
  std::unique_ptr<DBusConnection, closer> c(raw);
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  // The bus's Hello by hand: dbus_bus_register would wait without a limit.
  message hello = methodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (!hello) return Fail(outOfMemory());
  // The bus accepts no other call before Hello, so this comes ahead of AddMatch.
  auto reply = call(raw, hello.get(), deadline);
  if (!reply) return Fail(reply.error());
  const char* name = nullptr;
  if (!dbus_message_get_args(reply->get(), &e.e, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return Fail(e.err());
  dbus_bus_set_unique_name(raw, name);
  // The closes of balloons, seen by onMessage whenever the connection is read.
  if (!dbus_connection_add_filter(raw, &forgetClosed, &lastID_, nullptr)) return Fail(outOfMemory());
  // The bus delivers broadcast signals only to connections that asked for them; without this rule
  // forgetClosed could miss the closes.
  message match = methodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
  if (!match) return Fail(outOfMemory());
  const char* rule = kClosedRule;
  if (!dbus_message_append_args(match.get(), DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID)) return Fail(outOfMemory());
  if (auto r = call(raw, match.get(), deadline); !r) return Fail(r.error());
  // Adopted only after each step worked, so a failed attempt leaves conn_ empty and the next Show
  // tries again.
  conn_ = std::move(c);
  lastID_ = 0;
  return {};
}


Status Notifier::Show(std::string_view title, std::string_view text, std::chrono::milliseconds timeout) {
  // One budget for everything: with 200 ms, a connect that takes 150 leaves 50 for both calls.
  const auto deadline = clock::now() + timeout;
  auto failed = [this](const Error& why) {
    // Only a lost connection is dropped; after a timeout or an error reply a live one is kept for
    // the next balloon.
    if (conn_ && !dbus_connection_get_is_connected(conn_.get())) conn_.reset();
    return Fail(Sprintf("org.freedesktop.Notifications.Notify 失败: %v", why));
  };
  if (conn_ && !dbus_connection_get_is_connected(conn_.get())) conn_.reset();
  if (!conn_) {
    if (auto st = connect(deadline); !st) return failed(st.error());
  }
  DBusConnection* c = conn_.get();

  // Asked before every balloon: the service may have changed, and its answer
  // comes after every close it signalled before, so that onMessage has seen
  // them when the balloon below is made.
  bool markup = false;
  {
    message m = methodCall(kService, kPath, kInterface, "GetCapabilities");
    if (!m) return failed(outOfMemory());
    auto reply = call(c, m.get(), deadline);
    if (!reply) return failed(reply.error());
    DBusMessageIter it, arr;
    // A reply of another shape leaves markup false, and the text is sent unescaped.
    if (dbus_message_iter_init(reply->get(), &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&it, &arr);
      while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
        const char* cap = nullptr;
        dbus_message_iter_get_basic(&arr, &cap);
        markup = markup || std::string_view(cap) == "body-markup";
        dbus_message_iter_next(&arr);
      }
    }
  }

  message m = methodCall(kService, kPath, kInterface, "Notify");
  if (!m) return failed(outOfMemory());
  const std::string summary(title), body = markup ? escapeMarkup(text) : std::string(text);
  const char* app = kAppName;
  const char* icon = kInfoIcon;
  const char* sum = summary.c_str();
  const char* bod = body.c_str();
  // Read only after the GetCapabilities wait, which may have run forgetClosed; an earlier copy
  // could name a closed balloon. 0 asks for a new one.
  const dbus_uint32_t replaces = lastID_;
  const dbus_int32_t expire = -1;  // the server's default
  DBusMessageIter it, sub;
  dbus_message_iter_init_append(m.get(), &it);
  // The order and types must match the signature of Notify, susssasa{sv}i.
  bool ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &sum) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &bod);
  // The empty array still has to be opened and closed, or the message would lack an argument.
  ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &sub) &&
       dbus_message_iter_close_container(&it, &sub);  // no actions
  ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &sub) &&
       dbus_message_iter_close_container(&it, &sub);  // no hints
  ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expire);
  if (!ok) return failed(outOfMemory());
  auto reply = call(c, m.get(), deadline);
  if (!reply) return failed(reply.error());
  dbusError e;
  dbus_uint32_t id = 0;
  if (!dbus_message_get_args(reply->get(), &e.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) return failed(e.err());
  lastID_ = id;
  return {};
}

}  // namespace cw::tray
