#include "internal/x11/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/base/format.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {

EventLoop::EventLoop() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wakeFd_.Valid()) wakeErr_ = errno;
}

Status EventLoop::Usable() const {
  if (!wakeFd_.Valid()) return Fail(Sprintf("eventfd 失败: %s", std::strerror(wakeErr_)));
  return {};
}

EventLoop::~EventLoop() = default;

Status EventLoop::Post(int msg, long param) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("X 消息循环已结束");
    msgs_.emplace_back(msg, param);
  }
  uint64_t one = 1;
  if (wakeFd_.Valid()) (void)!write(wakeFd_.Get(), &one, sizeof one);
  return {};
}

void EventLoop::SetTimer(int id, std::chrono::milliseconds period) {
  timers_[id] = timer{period, std::chrono::steady_clock::now() + period};
}

void EventLoop::KillTimer(int id) { timers_.erase(id); }

void EventLoop::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  msgs_.clear();
  uint64_t v;
  if (wakeFd_.Valid()) (void)!read(wakeFd_.Get(), &v, sizeof v);
}

Status EventLoop::Run(Connection& conn, Handler& h) {
  CW_TRY(Usable());
  Display* dpy = conn.Get();
  const int xfd = ConnectionNumber(dpy);
  for (;;) {
    while (!conn.Lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      h.Event(ev);
    }
    if (conn.Lost()) return Fail(conn.LostError());

    uint64_t v;
    (void)!read(wakeFd_.Get(), &v, sizeof v);
    for (;;) {
      std::pair<int, long> msg;
      {
        std::lock_guard lk(mu_);
        if (msgs_.empty()) break;
        msg = msgs_.front();
        msgs_.pop_front();
      }
      if (!h.Message(msg.first, msg.second)) return {};
    }

    auto now = std::chrono::steady_clock::now();
    std::vector<int> due;
    for (auto& [id, t] : timers_) {
      if (t.next <= now) due.push_back(id);
    }
    for (int id : due) {
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;  // killed by an earlier handler
      it->second.next = now + it->second.period;
      h.Timer(id);
    }
    if (conn.Lost()) return Fail(conn.LostError());

    // Handlers may have posted messages, or read events into Xlib's queue
    // with a round trip. Flushing may read events too (XCB takes what is
    // readable while it writes), and poll would not see those on the
    // socket any more: XPending flushes first and then counts them.
    {
      std::lock_guard lk(mu_);
      if (!msgs_.empty()) continue;
    }
    if (XPending(dpy) > 0) continue;
    int timeoutMs = -1;
    now = std::chrono::steady_clock::now();
    for (auto& [id, t] : timers_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t.next - now).count();
      int ms = int(std::max<int64_t>(0, left));
      if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return Fail(Sprintf("poll 失败: %s", std::strerror(errno)));
    if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      // A closed socket: let Xlib notice it (it reports through the IO exit handler).
      XSync(dpy, False);
      if (!conn.Lost()) return Fail(conn.LostError());
    }
  }
}

}  // namespace cw::x11
