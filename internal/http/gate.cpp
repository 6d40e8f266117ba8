// The gate in front of the library. Serve's thread accepts, waits (with
// MSG_PEEK and SO_RCVLOWAT, reading nothing) until a connection's first
// head is whole, checks it (CheckHead) and only then adds the connection
// to the library; between requests the connection's own thread waits for
// the next head the same way, in the completion callback, before the
// library reads on.
//
// Places: a connection that holds a whole request is never closed to make
// room. The library serves MaxConnections connections; a new one waits
// outside until its first head is whole and a place is free, and when all
// are taken the one that has waited longest for its next head, without
// it, gives its place up. Beyond MaxConnections waiting outside, newcomers
// wait in the listen backlog, or take the turn of the one that has waited
// longest without a whole head once it has had its grace. Requests that
// may hold a place for long (a body, a stream, a large answer) take one of
// MaxLongRequests places beside, and are answered 503 when all are taken,
// so that short requests always find places.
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
  std::optional<HeadCheck> head;           // whole and taken
  bool lowWater = false;                   // SO_RCVLOWAT raised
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

void refusalAnswer(int status, Response& resp) {
  const char* reason = MHD_get_reason_phrase_for(unsigned(status));
  PlainError(resp, status, reason && *reason ? reason : "Bad Request");
}

void busyAnswer(Response& resp) {
  resp = Response();
  refusalAnswer(503, resp);
  resp.Header().Set("Retry-After", "1");
}

bool hasBody(const HeadCheck& head) {
  const Framing& f = head.Body;
  return f.kind == Framing::Kind::Chunked || (f.kind == Framing::Kind::Length && f.Length > 0);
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

bool Server::Impl::holdLongLocked(bool& held) {
  if (held) return true;
  if (longHeld >= opt.MaxLongRequests) return false;
  longHeld++;
  held = true;
  return true;
}

void Server::Impl::releaseLongLocked(bool& held) {
  if (!held) return;
  held = false;
  longHeld--;
}

bool Server::Impl::placeLocked(std::string& buf) {
  // Connections given to the library start on their own threads; one
  // that has not after a while never will.
  const auto now = Clock::now();
  for (auto it = handing.begin(); it != handing.end();) {
    if (now - it->second.at <= std::chrono::seconds(5)) {
      ++it;
      continue;
    }
    releaseLongLocked(it->second.holdsLong);
    it = handing.erase(it);
  }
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

void Server::Impl::answerOnSocket(int fd, const Response& resp, const Request& head, Clock::time_point began,
                                  std::chrono::milliseconds sendWithin) {
  size_t dropped = 0;
  (void)drain(fd, &dropped);
  (void)sendAll(fd, onTheWire(resp, head.Method() == "HEAD"), sendWithin);
  ::shutdown(fd, SHUT_WR);
  if (opt.OnComplete && !head.Method().empty()) {
    Completion done;
    done.Method = head.Method();
    done.Target = head.Target();
    done.Status = resp.Status();
    done.Bytes = resp.BodySize();
    done.Elapsed = Duration(Clock::now() - began);
    try {
      opt.OnComplete(done);
    } catch (...) {
    }
  }
}

void Server::Impl::answerArrival(Arrival& a, const Response& resp, const Request& head,
                                 std::vector<Lingering>& lingering) {
  // Serve's thread does not wait for a client to read.
  answerOnSocket(a.fd.Get(), resp, head, *a.began, std::chrono::milliseconds(0));
  if (lingering.size() >= opt.MaxConnections) lingering.erase(lingering.begin());
  lingering.push_back({std::move(a.fd), Clock::now() + kLinger, 0});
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
  char buf[kHeadBytes + 1];  // not cleared: only what the peek fills is read
  auto readableAt = [&](size_t have) {
    if (have == 0 && !c->lowWater) return;
    readableAfter(fd, have);
    c->lowWater = have > 0;
  };
  auto end = [&](Outcome why) {
    readableAt(0);
    std::lock_guard lk(mu);
    cutLocked(c, why);
    c->wait = Wait::None;
  };
  auto answerAndEnd = [&](const Response& resp, const Request& head) {
    answerOnSocket(fd, resp, head, *began, std::chrono::seconds(1));
    // Read on a little, so that closing does not reset the answer.
    size_t dropped = 0;
    const auto until = Clock::now() + kLinger;
    for (;;) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, pollMs(until)) <= 0 || !drain(fd, &dropped)) break;
    }
    end(Outcome::Failed);
  };
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stopFd.Get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, pollMs(headDeadline(since, began, opt.IdleTimeoutS)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return end(Outcome::TimedOut);
    if (rc < 0 || fds[1].revents) return end(Outcome::Stopped);
    const ssize_t n = peekBytes(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // The client's end, or the server closed it (its place given up).
    if (n <= 0) return end(Outcome::ClientGone);
    if (!began) began = Clock::now();
    HeadCheck h = CheckHead(std::string_view(buf, size_t(n)));
    switch (h.verdict) {
      case HeadCheck::Verdict::Incomplete:
        // A client that stopped sending leaves the head as it is.
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return end(Outcome::ClientGone);
        readableAt(size_t(n));
        continue;
      case HeadCheck::Verdict::Whole: {
        readableAt(0);
        const bool body = hasBody(h);
        {
          std::lock_guard lk(mu);
          if (!body || holdLongLocked(c->holdsLong)) {
            c->next = std::move(h);
            c->wait = Wait::None;
            return;
          }
        }
        Response busy;
        busyAnswer(busy);
        return answerAndEnd(busy, h.Head);
      }
      case HeadCheck::Verdict::Refused: {
        Response resp;
        refusalAnswer(h.Status, resp);
        return answerAndEnd(resp, h.Head);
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
    readableAfter(a.fd.Get(), size_t(n));
    a.lowWater = true;
    return true;
  }
  if (h.verdict == HeadCheck::Verdict::Whole) {
    if (a.lowWater) readableAfter(a.fd.Get(), 0);
    a.head = std::move(h);
    return true;
  }
  Response resp;
  refusalAnswer(h.Status, resp);
  answerArrival(a, resp, h.Head, lingering);
  return false;
}

Server::Impl::Handing Server::Impl::hand(Arrival& a, std::string& buf, std::vector<Lingering>& lingering) {
  const int fd = a.fd.Get();
  bool busy = false;
  {
    std::lock_guard lk(mu);
    bool holds = false;
    if (hasBody(*a.head) && !holdLongLocked(holds)) {
      busy = true;
    } else if (!placeLocked(buf)) {
      releaseLongLocked(holds);
      return Handing::NoPlace;
    } else {
      handing[fd] = {std::move(*a.head), Clock::now(), holds};
    }
  }
  if (busy) {
    Response resp;
    busyAnswer(resp);
    answerArrival(a, resp, a.head->Head, lingering);
    return Handing::Answered;
  }
  a.head.reset();
  auto forget = [&] {
    std::lock_guard lk(mu);
    if (auto it = handing.find(fd); it != handing.end()) {
      releaseLongLocked(it->second.holdsLong);
      handing.erase(it);
    }
  };
  std::lock_guard add(addMu);
  if (stoppingFlag.load()) {
    forget();
    return Handing::Answered;  // closed with the arrival
  }
  (void)a.fd.Release();
  // The library takes the descriptor and closes it also when it fails.
  if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&a.addr), a.addrLen) != MHD_YES) forget();
  return Handing::Handed;
}

bool Server::Impl::roomForArrival(std::vector<std::unique_ptr<Arrival>>& arrivals, bool makeRoom,
                                  std::optional<Clock::time_point>* until) const {
  if (arrivals.size() < opt.MaxConnections) return true;
  // The one that has waited longest without a whole head, once it has had
  // its grace: a client that just connected sends its head at once.
  auto oldest = arrivals.end();
  for (auto it = arrivals.begin(); it != arrivals.end(); ++it)
    if (!(*it)->head && (oldest == arrivals.end() || (*it)->accepted < (*oldest)->accepted)) oldest = it;
  if (oldest == arrivals.end()) return false;
  const auto turn = (*oldest)->accepted + std::chrono::milliseconds(kArrivalGraceMs);
  if (Clock::now() < turn) {
    if (until) earliest(*until, turn);
    return false;
  }
  if (makeRoom) arrivals.erase(oldest);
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
    // Out of time before its head was whole.
    std::erase_if(arrivals, [&](const auto& a) {
      if (a->head) return false;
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
    // Arrivals with whole heads go in the order they came, as places free,
    // one at a time: the library makes the threads of all the connections
    // it was given at once before it lets those of ended ones go, so that
    // many at once outgrow the C library's cache of thread stacks, which
    // are then mapped and unmapped each time (an unmapping makes every
    // processor flush its address cache); one at a time, each new thread
    // takes the stack of one that ended.
    bool ready;
    {
      std::lock_guard lk(mu);
      ready = handing.empty();
    }
    for (auto it = arrivals.begin(); ready && it != arrivals.end();) {
      if (!(*it)->head) {
        ++it;
        continue;
      }
      const Handing h = hand(**it, buf, lingering);
      if (h == Handing::NoPlace) break;
      it = arrivals.erase(it);
      ready = h == Handing::Answered;
    }

    fds.clear();
    fds.push_back({wakeFd.Get(), POLLIN, 0});
    bool accepting = !stop && now >= acceptAfter;
    if (!stop && !accepting) earliest(until, acceptAfter);
    accepting = accepting && roomForArrival(arrivals, false, &until);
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

void Server::Impl::accept(std::vector<std::unique_ptr<Arrival>>& arrivals, std::string& buf,
                          std::vector<Lingering>& lingering) {
  while (roomForArrival(arrivals, false, nullptr)) {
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
    (void)roomForArrival(arrivals, true, nullptr);  // the one whose turn it takes goes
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
