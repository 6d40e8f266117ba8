/*
 * Routes Xlib's process-wide error callbacks to the connection they concern, through a global map
 * from Display to per-connection state. Open installs the handlers before it connects, then
 * registers the new state; from there the handlers append protocol errors or set the lost flag.
 * Check waits for the server, picks the first error at or after the mark and empties the list. One
 * mutex guards the map, and each state has its own for its errors.
 */
#include "internal/x11/connection.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/base/format.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {

struct Connection::State {
  std::string name;  // the display's name, for messages
  std::mutex mu;
  std::vector<ProtocolError> errs;
  std::atomic<bool> lost{false};
};

namespace {

constexpr size_t kMaxKeptErrors = 64;

std::mutex regMu;
std::unordered_map<Display*, Connection::State*>& registry() {
  // Allocated once and not deleted, so handlers can still use the map while static objects are
  // being destroyed at exit.
  static auto* m = new std::unordered_map<Display*, Connection::State*>();
  return *m;
}
XIOErrorHandler prevIOHandler = nullptr;

Connection::State* lookup(Display* d) {
  std::lock_guard lk(regMu);
  auto it = registry().find(d);
  return it == registry().end() ? nullptr : it->second;
}

// Xlib's default handler ends the process on any protocol error; ours keeps
// the error for the connection's owner to check.
int onXError(Display* d, XErrorEvent* e) {
  if (auto* st = lookup(d)) {
    std::lock_guard lk(st->mu);
    // Drops the oldest error, so a connection that is not checked keeps at most 64.
    if (st->errs.size() >= kMaxKeptErrors) st->errs.erase(st->errs.begin());
    // The text stays empty here; Check fills it in for the one error it returns.
    st->errs.push_back(ProtocolError{e->error_code, e->request_code, e->minor_code, e->serial, {}});
    return 0;
  }
  std::fprintf(stderr, "X error %d (request %d.%d) on a connection opened outside XConnection\n",
               int(e->error_code), int(e->request_code), int(e->minor_code));
  return 0;
}

int onIOError(Display* d) {
  if (auto* st = lookup(d)) {
    // Returning does not by itself keep the process alive: Xlib next calls the display's exit
    // handler, which Open sets to onIOExit.
    st->lost = true;
    return 0;
  }
  return prevIOHandler ? prevIOHandler(d) : 0;
}

// Replaces Xlib's exit on a lost connection: the owner's loop ends instead.
void onIOExit(Display*, void* data) { static_cast<Connection::State*>(data)->lost = true; }

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before other Xlib calls, hence first here and ahead of XOpenDisplay in Open.
    XInitThreads();
    XSetErrorHandler(onXError);
    prevIOHandler = XSetIOErrorHandler(onIOError);
  });
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(std::string_view name) {
  installHandlers();
  std::string n(name);
  const char* arg = n.empty() ? nullptr : n.c_str();
  std::string shown = XDisplayName(arg);
  Display* d = XOpenDisplay(arg);
  if (!d) {
    if (shown.empty()) return Fail("XOpenDisplay() 失败: 没有设置 DISPLAY，找不到 X 显示");
    return Fail(Sprintf("XOpenDisplay(%s) 失败: 无法连接到 X 显示 %s", shown, shown));
  }
  auto st = std::make_unique<State>();
  st->name = DisplayString(d);
  {
    std::lock_guard lk(regMu);
    registry()[d] = st.get();
  }
  // The pointer stays valid after the move below, because only the unique_ptr moves and not the
  // State.
  XSetIOErrorExitHandler(d, onIOExit, st.get());
  return std::unique_ptr<Connection>(new Connection(d, std::move(st)));
}

Connection::Connection(XDisplay* dpy, std::unique_ptr<State> st) : dpy_(dpy), st_(std::move(st)) {}

Connection::~Connection() {
  // Closed while still registered, so an error that arrives during the close finds its state. The
  // lock is taken only afterwards, since the handlers lock regMu themselves and would deadlock.
  XCloseDisplay(dpy_);
  std::lock_guard lk(regMu);
  auto it = registry().find(dpy_);
  // A new connection may already have been given the same address.
  if (it != registry().end() && it->second == st_.get()) registry().erase(it);
}

XWindowID Connection::Root() const { return DefaultRootWindow(dpy_); }

Error Connection::LostError() const { return Error(Sprintf("X 显示 %s 的连接已断开", st_->name)); }

unsigned long Connection::Mark() const { return NextRequest(dpy_); }

std::optional<ProtocolError> Connection::Check(unsigned long mark) {
  // Requests are buffered and their errors arrive later; the round trip brings in those of
  // everything sent so far.
  if (!Lost()) XSync(dpy_, False);
  std::optional<ProtocolError> found;
  {
    std::lock_guard lk(st_->mu);
    for (auto& e : st_->errs) {
      // With a mark of 12, an error with serial 12 is reported, while one with serial 11 is
      // skipped and then cleared with the rest.
      if (e.Serial >= mark) {
        found = e;
        break;
      }
    }
    st_->errs.clear();
  }
  // A recorded protocol error wins over the loss. Lost is asked again below because XSync itself
  // may discover it.
  if (found) {
    char buf[256] = {};
    XGetErrorText(dpy_, found->Code, buf, sizeof buf);
    found->Text = buf;
  } else if (Lost()) {
    found = ProtocolError{-1, 0, 0, mark, LostError().Text()};
  }
  return found;
}

bool Connection::Lost() const { return st_->lost.load(); }

}  // namespace cw::x11
