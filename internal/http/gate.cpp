// The gate in front of the library. Serve's thread accepts, waits (with
// MSG_PEEK and SO_RCVLOWAT, reading nothing) until a connection's first
// head is whole, checks it (CheckHead) and only then adds the connection
// to the library; between requests the connection's own thread waits for
// the next head the same way, in the completion callback, before the
// library reads on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/http/content.h"
#include "internal/http/server_internal.h"
#include "internal/http/socket_internal.h"

namespace cw::http {

// A connection accepted by Serve's thread whose first head is not yet whole,
// or is whole and waits for a place.
struct Arrival {
  UniqueFd fd;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  Clock::time_point accepted = Clock::now();
  std::optional<Clock::time_point> began;  // its first byte
  size_t seen = 0;                         // bytes looked at
  std::optional<HeadCheck> head;           // whole and taken
};

// A connection answered by Serve's thread, read on until its end.
struct Lingering {
  UniqueFd fd;
  Clock::time_point until;
  size_t drained = 0;
};

namespace {

// How often Serve's thread looks at the bodies it watches.
constexpr auto kWatchTick = std::chrono::milliseconds(200);

// How long, and for how many bytes, a connection answered by us before the
// library had it is read on after the answer, so that closing it with the
// client's bytes unread does not reset it before the answer is read.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = size_t(1) << 20;

// Reads and drops what has arrived, without waiting; false at the end of
// the stream or on an error.
bool drain(int fd, size_t* total) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      *total += size_t(n);
      if (*total > kLingerBytes) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int pollMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count() + 1;
  return int(std::clamp<int64_t>(left, 0, INT32_MAX));
}

void earliest(std::optional<Clock::time_point>& a, Clock::time_point b) {
  if (!a || b < *a) a = b;
}

}  // namespace

// The answer to a head refused before the library saw it.
void refusalAnswer(int status, Response& resp) {
  const char* reason = MHD_get_reason_phrase_for(unsigned(status));
  PlainError(resp, status, reason && *reason ? reason : "Bad Request");
}

void Server::Impl::wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd.Get(), &one, sizeof one);
}

void Server::Impl::cutLocked(ConnState* c, Outcome why) {
  if (c->fd < 0 || c->cut != Outcome::Sent) return;
  c->cut = why;
  ::shutdown(c->fd, SHUT_RDWR);
}

void Server::Impl::waitLocked(ConnState* c, Wait w) {
  c->wait = w;
  c->since = Clock::now();
  c->bodyBytes.store(0, std::memory_order_relaxed);
  // A body to watch; a place an arrival may take.
  if (w == Wait::Body || (w == Wait::Head && placeWanted)) wake();
}

void Server::Impl::setWait(ConnState* c, Wait w) {
  if (!c) return;
  std::lock_guard lk(mu);
  waitLocked(c, w);
}

bool Server::Impl::placeLocked(std::string& buf) {
  // Connections given to the library start on their own threads; one
  // that has not after a while never will.
  const auto now = Clock::now();
  std::erase_if(handing, [&](const auto& h) { return now - h.second.second > std::chrono::seconds(5); });
  unsigned live = unsigned(handing.size());
  std::vector<ConnState*> waiting;
  for (ConnState* c : conns) {
    if (c->cut != Outcome::Sent) continue;
    live++;
    if (c->wait == Wait::Head) waiting.push_back(c);
  }
  placeWanted = false;
  if (conns.size() + handing.size() < opt.MaxConnections + kClosingPlaces) {
    if (live < opt.MaxConnections) return true;
    std::sort(waiting.begin(), waiting.end(), [](ConnState* a, ConnState* b) { return a->since < b->since; });
    for (ConnState* c : waiting) {
      const ssize_t n = peekBytes(c->fd, buf.data(), buf.size());
      if (n > 0 && CheckHead(std::string_view(buf.data(), size_t(n))).verdict == HeadCheck::Verdict::Whole) continue;
      cutLocked(c, Outcome::Stopped);
      return true;
    }
  }
  placeWanted = true;
  return false;
}

bool Server::Impl::watchBodiesLocked() {
  const auto grace = std::chrono::seconds(opt.BodyGraceS);
  const double rate = double(opt.BodyMinBytesPerS);
  if (rate <= 0) return false;
  bool watching = false;
  const auto now = Clock::now();
  for (ConnState* c : conns) {
    if (c->fd < 0 || c->cut != Outcome::Sent || c->wait != Wait::Body) continue;
    watching = true;
    const double owed = double(c->bodyBytes.load(std::memory_order_relaxed)) / rate;
    if (now - c->since > grace + std::chrono::duration<double>(owed)) cutLocked(c, Outcome::TimedOut);
  }
  return watching;
}

std::optional<Clock::time_point> Server::Impl::headDeadline(Clock::time_point since,
                                                            std::optional<Clock::time_point> began,
                                                            unsigned idleS) const {
  const unsigned s = began ? opt.HeaderTimeoutS : idleS;
  if (s == 0) return std::nullopt;
  return (began ? *began : since) + std::chrono::seconds(s);
}

void Server::Impl::answerRefused(int fd, const HeadCheck& h, Clock::time_point began, std::chrono::milliseconds sendWithin) {
  Response resp;
  refusalAnswer(h.Status, resp);
  size_t dropped = 0;
  (void)drain(fd, &dropped);
  (void)sendAll(fd, onTheWire(resp, h.Head.Method() == "HEAD"), sendWithin);
  ::shutdown(fd, SHUT_WR);
  if (opt.OnComplete && !h.Head.Method().empty()) {
    Completion done;
    done.Method = h.Head.Method();
    done.Target = h.Head.Target();
    done.Status = resp.Status();
    done.Bytes = resp.BodySize();
    done.Elapsed = Duration(Clock::now() - began);
    try {
      opt.OnComplete(done);
    } catch (...) {
    }
  }
}

std::string Server::Impl::onTheWire(const Response& resp, bool head) const {
  const char* reason = MHD_get_reason_phrase_for(unsigned(resp.Status()));
  std::string out = Sprintf("HTTP/1.1 %d %s\r\nDate: %s\r\n", resp.Status(), reason ? reason : "",
                            FormatHTTPDate(Now()));
  for (const auto& [k, v] : resp.Header().All())
    if (!EqualFold(k, "Connection") && !EqualFold(k, "Content-Length")) out += k + ": " + v + "\r\n";
  for (const auto& [k, v] : opt.AnswerHeaders.All())
    if (!resp.Header().Has(k)) out += k + ": " + v + "\r\n";
  const std::string_view body = resp.Body();
  out += Sprintf("Connection: close\r\nContent-Length: %d\r\n\r\n", body.size());
  if (!head) out += body;
  return out;
}

void Server::Impl::awaitHead(ConnState* c) {
  {
    std::lock_guard lk(mu);
    if (c->fd < 0 || c->cut != Outcome::Sent || stopping) return;
    waitLocked(c, Wait::Head);
  }
  const int fd = c->fd;
  const auto since = Clock::now();
  std::optional<Clock::time_point> began;
  std::string buf(kHeadBytes + 1, '\0');
  auto end = [&](Outcome why) {
    readableAfter(fd, 0);
    std::lock_guard lk(mu);
    cutLocked(c, why);
    c->wait = Wait::None;
  };
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stopFd.Get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, pollMs(headDeadline(since, began, opt.IdleTimeoutS)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return end(Outcome::TimedOut);
    if (rc < 0 || fds[1].revents) return end(Outcome::Stopped);
    const ssize_t n = peekBytes(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // The client's end, or the server closed it (its place given up).
    if (n <= 0) return end(Outcome::ClientGone);
    if (!began) began = Clock::now();
    HeadCheck h = CheckHead(std::string_view(buf.data(), size_t(n)));
    switch (h.verdict) {
      case HeadCheck::Verdict::Incomplete:
        // A client that stopped sending leaves the head as it is.
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return end(Outcome::ClientGone);
        readableAfter(fd, size_t(n));
        continue;
      case HeadCheck::Verdict::Whole: {
        readableAfter(fd, 0);
        std::lock_guard lk(mu);
        c->next = std::move(h);
        c->wait = Wait::None;
        return;
      }
      case HeadCheck::Verdict::Refused: {
        answerRefused(fd, h, *began, std::chrono::seconds(1));
        // Read on a little, so that closing does not reset the answer.
        size_t dropped = 0;
        const auto until = Clock::now() + kLinger;
        for (;;) {
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          if (::poll(&p, 1, pollMs(until)) <= 0 || !drain(fd, &dropped)) break;
        }
        return end(Outcome::Failed);
      }
    }
  }
}

bool Server::Impl::look(Arrival& a, short revents, std::string& buf, std::vector<Lingering>& lingering) {
  const ssize_t n = peekBytes(a.fd.Get(), buf.data(), buf.size());
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return !(revents & (POLLHUP | POLLERR));
  if (n <= 0) return false;
  if (!a.began) a.began = Clock::now();
  HeadCheck h = CheckHead(std::string_view(buf.data(), size_t(n)));
  if (h.verdict == HeadCheck::Verdict::Incomplete) {
    if (revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    a.seen = size_t(n);
    readableAfter(a.fd.Get(), a.seen);
    return true;
  }
  if (h.verdict == HeadCheck::Verdict::Whole) {
    readableAfter(a.fd.Get(), 0);
    a.head = std::move(h);
    return true;
  }
  // Answered here: Serve's thread does not wait for a client to read.
  answerRefused(a.fd.Get(), h, *a.began, std::chrono::milliseconds(0));
  if (lingering.size() >= opt.MaxConnections) lingering.erase(lingering.begin());
  lingering.push_back({std::move(a.fd), Clock::now() + kLinger, 0});
  return false;
}

bool Server::Impl::hand(Arrival& a, std::string& buf) {
  const int fd = a.fd.Get();
  {
    std::lock_guard lk(mu);
    if (!placeLocked(buf)) return false;
    handing[fd] = {std::move(*a.head), Clock::now()};
  }
  a.head.reset();
  std::lock_guard add(addMu);
  if (stoppingFlag.load()) return true;  // closed with the arrival
  (void)a.fd.Release();
  // The library takes the descriptor and closes it also when it fails.
  if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&a.addr), a.addrLen) != MHD_YES) {
    std::lock_guard lk(mu);
    handing.erase(fd);
  }
  return true;
}

void Server::Impl::gate() {
  std::vector<std::unique_ptr<Arrival>> arrivals;
  std::vector<Lingering> lingering;
  std::string buf(kHeadBytes + 1, '\0');
  std::vector<pollfd> fds;
  for (;;) {
    bool stop, watching;
    {
      std::lock_guard lk(mu);
      if (phase == Phase::Stopped) {
        listenFd.Reset();
        return;
      }
      stop = stopping;
      watching = watchBodiesLocked();
    }
    if (stop) arrivals.clear();
    const auto now = Clock::now();
    std::optional<Clock::time_point> until;
    if (watching) earliest(until, now + kWatchTick);
    std::erase_if(arrivals, [&](const auto& a) {
      auto d = headDeadline(a->accepted, a->began, opt.HeaderTimeoutS);
      if (d && *d <= now) return true;
      if (d) earliest(until, *d);
      return false;
    });
    std::erase_if(lingering, [&](const Lingering& l) {
      if (l.until <= now) return true;
      earliest(until, l.until);
      return false;
    });
    // Arrivals with whole heads go as soon as there is a place.
    std::erase_if(arrivals, [&](const auto& a) { return a->head && hand(*a, buf); });

    fds.clear();
    fds.push_back({wakeFd.Get(), POLLIN, 0});
    const bool accepting = !stop && now >= acceptAfter;
    if (!stop && !accepting) earliest(until, acceptAfter);
    fds.push_back({accepting ? listenFd.Get() : -1, POLLIN, 0});
    for (const auto& a : arrivals) fds.push_back({a->head ? -1 : a->fd.Get(), POLLIN | POLLRDHUP, 0});
    for (const auto& l : lingering) fds.push_back({l.fd.Get(), POLLIN | POLLRDHUP, 0});
    int rc = ::poll(fds.data(), fds.size(), pollMs(until));
    if (rc < 0 && errno != EINTR) rc = 0;
    if (rc <= 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(wakeFd.Get(), &v, sizeof v);
    }
    // Lingering ones first: looking at arrivals may add to them. New
    // arrivals join last, so the indices hold.
    const size_t lingerAt = fds.size() - lingering.size();
    for (size_t i = lingering.size(); i-- > 0;)
      if (fds[lingerAt + i].revents && !drain(lingering[i].fd.Get(), &lingering[i].drained))
        lingering.erase(lingering.begin() + long(i));
    for (size_t i = arrivals.size(); i-- > 0;) {
      const short ev = fds[2 + i].revents;
      if (ev && !look(*arrivals[i], ev, buf, lingering)) arrivals.erase(arrivals.begin() + long(i));
    }
    if (fds[1].revents) accept(arrivals, buf, lingering);
  }
}

void Server::Impl::accept(std::vector<std::unique_ptr<Arrival>>& arrivals, std::string& buf, std::vector<Lingering>& lingering) {
  for (;;) {
    auto a = std::make_unique<Arrival>();
    a->addrLen = sizeof a->addr;
    a->fd.Reset(::accept4(listenFd.Get(), reinterpret_cast<sockaddr*>(&a->addr), &a->addrLen,
                          SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!a->fd.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the connection stays queued, tried again a
      // little later rather than at once and again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptAfter = Clock::now() + kWatchTick;
      return;
    }
    // Too many still without a whole head: the one that has waited longest goes.
    if (arrivals.size() >= opt.MaxConnections) {
      auto oldest = std::min_element(arrivals.begin(), arrivals.end(), [](const auto& x, const auto& y) {
        return (!x->head && y->head) || (bool(x->head) == bool(y->head) && x->accepted < y->accepted);
      });
      arrivals.erase(oldest);
    }
    // Its head may be there already.
    if (look(*a, 0, buf, lingering)) arrivals.push_back(std::move(a));
  }
}

void Server::Impl::log(std::string_view msg) {
  if (opt.ErrorLog) {
    try {
      opt.ErrorLog(msg);
    } catch (...) {
    }
  }
}

}  // namespace cw::http
