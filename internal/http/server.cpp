// The server on libmicrohttpd. Patterns that matter (measured on 0.9.75):
// never queue an answer on the first access call unless the connection is
// to close (keep-alive would be lost); the library cannot answer while a
// body arrives, so a body passing its limit is answered on the socket
// itself and the connection dropped; forms are parsed by our own multipart
// parser (the library's announces a part twice when a read ends right
// after the part's head); stream readers must block, or they spin; the
// library's time-out is one inactivity timer, which a client sending a
// byte now and then never meets, so Serve's thread keeps the head and body
// limits itself and each connection sets the library's time-out per phase;
// and a shutdown quiesces, closes idle connections itself and only then
// stops.
#include "internal/http/server.h"

#include <microhttpd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/http/content.h"
#include "internal/http/form_builder.h"
#include "internal/http/socket_internal.h"

namespace cw::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often Serve's thread looks at the connections it watches.
constexpr auto kWatchTick = std::chrono::milliseconds(200);

// What a connection waits for, as the time limits see it.
enum class Wait {
  Head,  // a request head (a new connection, or one kept alive)
  Body,  // the rest of a request's body
  None,  // its request is being served: no limit
};

// One TCP connection, known from its start to its close notification.
// Guarded by Server::Impl::mu but for bodyBytes.
struct ConnState {
  int fd = -1;
  bool inRequest = false;  // from the first access call to completion
  Wait wait = Wait::Head;
  Clock::time_point since = Clock::now();       // when the wait began
  int64_t rxMark = 0;                           // Head: bytes received before it
  std::optional<Clock::time_point> headBegan;   // Head: when its first byte was seen
  Outcome cut = Outcome::Sent;                  // why the server closed it, once it did
  std::atomic<int64_t> bodyBytes{0};            // Body: taken so far (the connection's thread)
};

void panicHandler(void*, const char* file, unsigned line, const char* reason) {
  std::fprintf(stderr, "http: libmicrohttpd panic at %s:%u: %s\n", file ? file : "?", line, reason ? reason : "");
  std::fflush(stderr);
  std::abort();
}

std::string mediaType(std::string_view contentType) {
  return ToLower(TrimSpace(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Handler> handler;
  Options opt;

  std::mutex mu;  // guards everything below; the CLOSED notification takes it
  std::condition_variable cv;
  std::condition_variable watchCv;  // a connection's wait changed, or the server stopped
  std::set<ConnState*> conns;
  int inFlight = 0;
  enum class Phase { Idle, Serving, Stopped } phase = Phase::Idle;
  bool stopping = false;
  MHD_Daemon* daemon = nullptr;
  UniqueFd listenFd;  // closed once the daemon has stopped
  std::atomic<bool> stoppingFlag{false};
  UniqueFd stopFd;  // an eventfd made readable for good when stopping
  Signal done;

  // Closes a connection the server gives up on; the library then ends it
  // (it closes the descriptor only after the CLOSED notification, which
  // takes mu). Under mu.
  void cutLocked(ConnState* c, Outcome why) {
    if (c->fd < 0 || c->cut != Outcome::Sent) return;
    c->cut = why;
    ::shutdown(c->fd, SHUT_RDWR);
  }

  // Starts a connection's wait. Under mu.
  void waitLocked(ConnState* c, Wait w) {
    c->wait = w;
    c->since = Clock::now();
    c->headBegan.reset();
    c->bodyBytes.store(0, std::memory_order_relaxed);
    if (w == Wait::Head && c->fd >= 0) c->rxMark = receivedBytes(c->fd);
    watchCv.notify_all();
  }

  void setWait(ConnState* c, Wait w) {
    if (!c) return;
    std::lock_guard lk(mu);
    waitLocked(c, w);
  }

  // Serve's thread until the server has stopped: a head must be whole
  // within the header time-out of its first byte, a body must keep ahead
  // of the least rate once its grace has passed.
  void watch() {
    const auto headLimit = std::chrono::seconds(opt.HeaderTimeoutS);
    const auto grace = std::chrono::seconds(opt.BodyGraceS);
    const double rate = double(opt.BodyMinBytesPerS);
    std::unique_lock lk(mu);
    while (phase != Phase::Stopped) {
      bool watching = false;
      const auto now = Clock::now();
      for (ConnState* c : conns) {
        if (c->fd < 0 || c->cut != Outcome::Sent) continue;
        if (c->wait == Wait::Head) {
          // No limit, or the kernel cannot tell when a head begins.
          if (opt.HeaderTimeoutS == 0 || c->rxMark < 0) continue;
          watching = true;
          if (!c->headBegan) {
            // The library reads every byte at once; the kernel's count
            // tells that one came.
            if (receivedBytes(c->fd) > c->rxMark) c->headBegan = now;
          } else if (now - *c->headBegan >= headLimit) {
            cutLocked(c, Outcome::TimedOut);
          }
        } else if (c->wait == Wait::Body && rate > 0) {
          watching = true;
          const double owed = double(c->bodyBytes.load(std::memory_order_relaxed)) / rate;
          if (now - c->since > grace + std::chrono::duration<double>(owed)) cutLocked(c, Outcome::TimedOut);
        }
      }
      if (watching) watchCv.wait_for(lk, kWatchTick);
      else watchCv.wait(lk);
    }
  }

  void log(std::string_view msg) {
    if (opt.ErrorLog) {
      try {
        opt.ErrorLog(msg);
      } catch (...) {
      }
    }
  }
};

// What a stream's answer met, read at completion.
struct StreamTally {
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> clientGone{false};  // a wait saw the client hang up
  std::atomic<bool> aborted{false};     // the pull function ended it so
};

// One request from its head to its completion; MHD's per-request context.
class Exchange {
 public:
  Exchange(Server::Impl* srv, std::string target) : srv_(srv), req_("", std::move(target)) {}

  MHD_Result access(MHD_Connection* c, const char* method, const char* version, const char* data, size_t* size) {
    if (!begun_) return begin(c, method, version);
    if (*size > 0) {
      const size_t n = *size;
      *size = 0;
      return feed(c, std::string_view(data, n));
    }
    return finish(c);
  }

  void completed(MHD_Connection* c, MHD_RequestTerminationCode term) {
    Outcome ended = outcome(term);
    if (begun_) {
      MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, srv_->opt.IdleTimeoutS);
      std::lock_guard lk(srv_->mu);
      if (conn_) {
        conn_->inRequest = false;
        if (conn_->cut != Outcome::Sent) ended = conn_->cut;
        srv_->waitLocked(conn_, Wait::Head);
        // A stopping server keeps no connection after its answer.
        if (srv_->stopping && conn_->fd >= 0) ::shutdown(conn_->fd, SHUT_RDWR);
      }
      srv_->inFlight--;
      srv_->cv.notify_all();
    }
    if (srv_->opt.OnComplete) {
      Completion done;
      done.Method = req_.method_;
      done.Target = req_.target_;
      done.Status = status_;
      done.Bytes = tally_ ? tally_->bytes.load() : bytes_;
      done.Elapsed = Duration(Clock::now() - start_);
      done.Ended = ended;
      try {
        srv_->opt.OnComplete(done);
      } catch (...) {
      }
    }
  }

 private:
  MHD_Result begin(MHD_Connection* c, const char* method, const char* version) {
    begun_ = true;
    start_ = Clock::now();
    req_.method_ = method ? method : "";
    req_.version_ = version ? version : "";
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* k, const char* v) -> MHD_Result {
          static_cast<Headers*>(cls)->Add(k ? k : "", v ? v : "");
          return MHD_YES;
        },
        &req_.headers_);
    if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
      conn_ = static_cast<ConnState*>(info->socket_context);
    {
      std::lock_guard lk(srv_->mu);
      if (conn_) conn_->inRequest = true;
      srv_->inFlight++;
    }
    // No library time-out while a request runs (a stream may stay quiet for
    // long); the body's limit is kept by Serve's thread.
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);

    // A body whose end is in doubt, or a request with more than one Host
    // field (which of them names the server is anyone's guess): 400, and
    // the connection closes without its body being read.
    const Framing framing = FramingOf(req_);
    if (framing.kind == Framing::Kind::Invalid || req_.headers_.Values("Host").size() > 1) {
      Response resp;
      PlainError(resp, 400, "Bad Request");
      return refuse(c, resp);
    }
    try {
      rule_ = srv_->handler->Body(req_);
    } catch (...) {
      rule_ = BodyRule{};
    }
    if (framing.kind == Framing::Kind::Length && framing.Length > rule_.MostRead()) {
      Response resp;
      tooLarge(resp);
      return refuse(c, resp);
    }
    if (rule_.kind == BodyRule::Kind::Multipart) {
      form_ = std::make_unique<FormBuilder>(rule_);
      if (mediaType(req_.ContentType()) != "multipart/form-data") {
        form_->Fail(Error("request Content-Type isn't multipart/form-data"));
      } else {
        auto boundary = MultipartParser::BoundaryOf(req_.ContentType());
        if (!boundary) form_->Fail(boundary.error());
        else parser_ = std::make_unique<MultipartParser>(*boundary, *form_);
      }
    }
    const bool body = framing.kind == Framing::Kind::Chunked || framing.Length > 0;
    srv_->setWait(conn_, body ? Wait::Body : Wait::None);
    return MHD_YES;
  }

  // An answer queued on the first call: the library sends it, reads no
  // body and closes the connection.
  MHD_Result refuse(MHD_Connection* c, Response& resp) {
    srv_->setWait(conn_, Wait::None);
    resp.Header().Set("Connection", "close");
    return queue(c, resp);
  }

  void tooLarge(Response& resp) {
    try {
      if (rule_.TooLarge) {
        rule_.TooLarge(resp);
        if (resp.status_ != 0) return;
      }
    } catch (...) {
    }
    resp = Response();
    PlainError(resp, 413, "Content Too Large");
  }

  MHD_Result feed(MHD_Connection* c, std::string_view data) {
    received_ += int64_t(data.size());
    if (conn_) conn_->bodyBytes.store(received_, std::memory_order_relaxed);
    // Only a chunked body gets here: a declared length was judged at the start.
    if (received_ > rule_.MostRead()) return refuseMidBody(c);
    switch (rule_.kind) {
      case BodyRule::Kind::Discard: break;
      case BodyRule::Kind::Raw: req_.body_.append(data); break;
      case BodyRule::Kind::Multipart: {
        if (form_->Failed()) break;
        if (parser_)
          if (auto st = parser_->Feed(data); !st) form_->Fail(st.error());
        // Judged once the piece is parsed, when its dropped bytes are known;
        // what the form keeps can pass the limit by one piece at most.
        if (received_ - form_->Dropped() > rule_.Limit)
          form_->Fail(Errorf("request body larger than %d bytes", rule_.Limit));
        break;
      }
    }
    return MHD_YES;
  }

  // The library queues no answer while a body arrives: the refusal is
  // written on the socket itself, the sending side shut (the client reads
  // the answer, then the end) and the connection dropped.
  MHD_Result refuseMidBody(MHD_Connection* c) {
    Response resp;
    tooLarge(resp);
    status_ = resp.status_;
    bytes_ = resp.BodySize();
    srv_->setWait(conn_, Wait::None);
    const std::string answer = onTheWire(resp, req_.method_ == "HEAD");
    if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      wroteRefusal_ = sendAll(info->connect_fd, answer);
      ::shutdown(info->connect_fd, SHUT_WR);
    }
    return MHD_NO;
  }

  static std::string onTheWire(const Response& resp, bool head) {
    const char* reason = MHD_get_reason_phrase_for(unsigned(resp.status_));
    std::string out = Sprintf("HTTP/1.1 %d %s\r\nDate: %s\r\n", resp.status_, reason ? reason : "",
                              FormatHTTPDate(Now()));
    for (const auto& [k, v] : resp.headers_.All())
      if (!EqualFold(k, "Connection") && !EqualFold(k, "Content-Length")) out += k + ": " + v + "\r\n";
    const std::string_view body = resp.Body();
    out += Sprintf("Connection: close\r\nContent-Length: %d\r\n\r\n", body.size());
    if (!head) out += body;
    return out;
  }

  // A small answer into a socket the library has set non-blocking.
  static bool sendAll(int fd, std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, int(left));
    }
    return true;
  }

  MHD_Result finish(MHD_Connection* c) {
    srv_->setWait(conn_, Wait::None);
    if (form_) {
      if (parser_) {
        if (auto st = parser_->Finish(); !st) form_->Fail(st.error());
        parser_.reset();
      }
      req_.form_ = form_->Finish();
      form_.reset();
    }
    Response resp;
    try {
      srv_->handler->Serve(req_, resp);
    } catch (...) {
      if (resp.kind_ == Response::BodyKind::Stream && resp.onClose_) runQuietly(resp.onClose_);
      resp = Response();
      PlainError(resp, 500, "Internal Server Error");
    }
    // Temporary files of the form go as soon as the handler is done.
    req_.form_.reset();
    if (resp.status_ == 0 && resp.kind_ == Response::BodyKind::None) resp.status_ = 200;
    return queue(c, resp);
  }

  // How the exchange ended, as the library tells it.
  Outcome outcome(MHD_RequestTerminationCode term) const {
    if (wroteRefusal_) return Outcome::Sent;
    switch (term) {
      case MHD_REQUEST_TERMINATED_COMPLETED_OK: return Outcome::Sent;
      case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: return Outcome::TimedOut;
      case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN: return Outcome::Stopped;
      case MHD_REQUEST_TERMINATED_WITH_ERROR:
        // An answer the client stopped taking (a stream's wait may have seen
        // it go); a stream ended by its own abort, or no answer at all, was
        // our error.
        if (tally_ && tally_->aborted && !tally_->clientGone) return Outcome::Failed;
        return status_ == 0 ? Outcome::Failed : Outcome::ClientGone;
      default: return Outcome::ClientGone;
    }
  }

  static void runQuietly(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
    }
  }

  struct StreamState final : StreamIO {
    StreamPull pull;
    std::function<void()> onClose;
    std::shared_ptr<StreamTally> tally;
    std::string pending;
    size_t off = 0;
    int clientFd = -1;
    int stopFd = -1;

    WaitResult Wait(Wakeup* w, std::chrono::milliseconds timeout) override {
      const auto deadline = Clock::now() + timeout;
      for (;;) {
        pollfd fds[3] = {{stopFd, POLLIN, 0}, {clientFd, POLLRDHUP, 0}, {w ? w->Fd() : -1, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int rc = ::poll(fds, 3, int(std::clamp<int64_t>(left, 0, INT32_MAX)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return gone();
        if (fds[0].revents) return WaitResult::Stopping;
        if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return gone();
        if (fds[2].revents & POLLIN) {
          uint64_t v;
          while (::read(w->Fd(), &v, sizeof v) < 0 && errno == EINTR) {
          }
          return WaitResult::Woken;
        }
        if (rc == 0 && Clock::now() >= deadline) return WaitResult::Timeout;
      }
    }

    WaitResult gone() {
      tally->clientGone = true;
      return WaitResult::ClientGone;
    }
  };

  static ssize_t streamRead(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<StreamState*>(cls);
    try {
      while (s->off >= s->pending.size()) {
        StreamStep step = s->pull(*s);
        if (step.kind == StreamStep::Kind::End) return MHD_CONTENT_READER_END_OF_STREAM;
        if (step.kind == StreamStep::Kind::Abort) {
          s->tally->aborted = true;
          return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        s->pending = std::move(step.data);
        s->off = 0;
      }
      size_t n = std::min(max, s->pending.size() - s->off);
      std::memcpy(buf, s->pending.data() + s->off, n);
      s->off += n;
      s->tally->bytes += int64_t(n);
      return ssize_t(n);
    } catch (...) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }

  static void streamFree(void* cls) {
    auto* s = static_cast<StreamState*>(cls);
    if (s->onClose) runQuietly(s->onClose);
    delete s;
  }

  static ssize_t neverRead(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_WITH_ERROR; }

  MHD_Result queue(MHD_Connection* c, Response& resp) {
    // The library ends a chunked answer to HEAD with its last chunk, which
    // the client then takes for the next answer: a stream answers HEAD with
    // its head alone.
    if (resp.kind_ == Response::BodyKind::Stream && req_.method_ == "HEAD") {
      if (resp.onClose_) runQuietly(resp.onClose_);
      resp.kind_ = Response::BodyKind::None;
      resp.pull_ = nullptr;
      resp.onClose_ = nullptr;
    }
    MHD_Response* r = nullptr;
    bytes_ = resp.BodySize();
    switch (resp.kind_) {
      case Response::BodyKind::None:
        r = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
        break;
      case Response::BodyKind::Owned: {
        auto* held = new std::string(std::move(resp.owned_));
        r = MHD_create_response_from_buffer_with_free_callback_cls(
            held->size(), held->data(), [](void* p) { delete static_cast<std::string*>(p); }, held);
        if (!r) delete held;
        break;
      }
      case Response::BodyKind::Shared: {
        auto* held = new std::shared_ptr<const std::string>(std::move(resp.shared_));
        r = MHD_create_response_from_buffer_with_free_callback_cls(
            resp.length_, const_cast<char*>((*held)->data() + resp.offset_),
            [](void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, held);
        if (!r) delete held;
        break;
      }
      case Response::BodyKind::HeadersOnly:
        // MHD announces this length and, for a 304 or HEAD, never reads.
        r = MHD_create_response_from_callback(resp.headLength_, 4096, &Exchange::neverRead, nullptr, nullptr);
        break;
      case Response::BodyKind::Stream: {
        auto* s = new StreamState;
        s->pull = std::move(resp.pull_);
        s->onClose = std::move(resp.onClose_);
        s->tally = tally_ = std::make_shared<StreamTally>();
        s->stopFd = srv_->stopFd.Get();
        if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) s->clientFd = info->connect_fd;
        r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Exchange::streamRead, s, &Exchange::streamFree);
        if (!r) streamFree(s);
        break;
      }
    }
    if (!r) return MHD_NO;
    bool keepAliveHeader = false, close = false;
    for (const auto& [k, v] : resp.headers_.All()) {
      if (EqualFold(k, "Connection") && EqualFold(TrimSpace(v), "keep-alive")) {
        keepAliveHeader = true;
        continue;
      }
      close = close || (EqualFold(k, "Connection") && EqualFold(TrimSpace(v), "close"));
      MHD_add_response_header(r, k.c_str(), v.c_str());
    }
    if (srv_->stoppingFlag.load()) {
      if (!close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    } else if (keepAliveHeader) {
      MHD_set_response_options(r, MHD_RF_SEND_KEEP_ALIVE_HEADER, MHD_RO_END);
    }
    status_ = resp.status_;
    MHD_Result ok = MHD_queue_response(c, unsigned(resp.status_), r);
    MHD_destroy_response(r);
    if (ok != MHD_YES) status_ = 0;
    return ok;
  }

  Server::Impl* srv_;
  Request req_;
  ConnState* conn_ = nullptr;
  bool begun_ = false;
  bool wroteRefusal_ = false;  // a refusal went out on the socket itself
  Clock::time_point start_ = Clock::now();
  BodyRule rule_;
  int64_t received_ = 0;
  std::unique_ptr<FormBuilder> form_;
  std::unique_ptr<MultipartParser> parser_;  // feeds form_
  int status_ = 0;
  int64_t bytes_ = 0;
  std::shared_ptr<StreamTally> tally_;
};

namespace {

void* uriLog(void* cls, const char* uri, MHD_Connection*) {
  try {
    return new Exchange(static_cast<Server::Impl*>(cls), uri ? uri : "");
  } catch (...) {
    return nullptr;
  }
}

MHD_Result accessHandler(void* cls, MHD_Connection* c, const char*, const char* method, const char* version,
                         const char* data, size_t* size, void** ctx) {
  try {
    if (!*ctx) *ctx = new Exchange(static_cast<Server::Impl*>(cls), "");
    return static_cast<Exchange*>(*ctx)->access(c, method, version, data, size);
  } catch (...) {
    return MHD_NO;
  }
}

void completedHandler(void*, MHD_Connection* c, void** ctx, MHD_RequestTerminationCode term) {
  auto* x = static_cast<Exchange*>(*ctx);
  *ctx = nullptr;
  if (!x) return;
  try {
    x->completed(c, term);
  } catch (...) {
  }
  delete x;
}

void connectionHandler(void* cls, MHD_Connection* c, void** socketCtx, MHD_ConnectionNotificationCode code) {
  auto* srv = static_cast<Server::Impl*>(cls);
  try {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* cs = new ConnState;
      if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) cs->fd = info->connect_fd;
      *socketCtx = cs;
      // Any byte begins the first head, also one that came before this call.
      cs->rxMark = cs->fd >= 0 && receivedBytes(cs->fd) >= 0 ? 0 : -1;
      MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, srv->opt.HeaderTimeoutS);
      std::lock_guard lk(srv->mu);
      srv->conns.insert(cs);
      srv->watchCv.notify_all();
      if (srv->stopping && cs->fd >= 0) ::shutdown(cs->fd, SHUT_RDWR);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* cs = static_cast<ConnState*>(*socketCtx);
      *socketCtx = nullptr;
      {
        std::lock_guard lk(srv->mu);
        srv->conns.erase(cs);
      }
      delete cs;
    }
  } catch (...) {
  }
}

void externalLog(void* cls, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view msg(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
  static_cast<Server::Impl*>(cls)->log(msg);
}

}  // namespace

Server::Server(std::shared_ptr<Handler> handler, Options opt) : impl_(std::make_unique<Impl>()) {
  static std::once_flag panicOnce;
  std::call_once(panicOnce, [] { MHD_set_panic_func(&panicHandler, nullptr); });
  impl_->handler = std::move(handler);
  impl_->opt = std::move(opt);
  impl_->stopFd.Reset(::eventfd(0, EFD_CLOEXEC));
}

Server::~Server() {
  Impl::Phase phase;
  {
    std::lock_guard lk(impl_->mu);
    phase = impl_->phase;
  }
  if (phase == Impl::Phase::Serving) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
    (void)Shutdown(ctx);  // or waits for the one running elsewhere
    cancel();
  }
}

bool Server::Stopping() const { return impl_->stoppingFlag.load(); }

Status Server::Serve(Listener listener) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.phase != Impl::Phase::Idle) return {};  // shut down before serving, or served already
    if (!listener.Valid()) return Fail("http: no listening socket");
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
                     MHD_USE_ERROR_LOG;
    if (listener.IPv6()) flags |= MHD_USE_IPv6;
    // The external logger must come first, or early messages go to stderr.
    s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &accessHandler, &s,                         //
                                MHD_OPTION_EXTERNAL_LOGGER, &externalLog, &s,                           //
                                MHD_OPTION_LISTEN_SOCKET, listener.Fd(),                                //
                                MHD_OPTION_CONNECTION_TIMEOUT, s.opt.IdleTimeoutS,                      //
                                MHD_OPTION_CONNECTION_LIMIT, s.opt.MaxConnections,                      //
                                MHD_OPTION_NOTIFY_COMPLETED, &completedHandler, &s,                     //
                                MHD_OPTION_NOTIFY_CONNECTION, &connectionHandler, &s,                   //
                                MHD_OPTION_URI_LOG_CALLBACK, &uriLog, &s,                               //
                                MHD_OPTION_END);
    if (!s.daemon) return Fail("http: the server could not be started");
    s.listenFd.Reset(listener.Release());
    s.phase = Impl::Phase::Serving;
  }
  s.watch();
  return {};
}

Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::unique_lock lk(s.mu);
    if (s.phase == Impl::Phase::Idle) {
      s.phase = Impl::Phase::Stopped;
      s.stopping = true;
      s.stoppingFlag = true;
      s.done.Raise();
      return {};
    }
    if (s.phase == Impl::Phase::Stopped || s.stopping) {
      lk.unlock();
      s.done.Wait();
      return {};
    }
    s.stopping = true;
    s.stoppingFlag = true;
  }
  // Stream readers see the eventfd and end their streams.
  uint64_t one = 1;
  (void)!::write(s.stopFd.Get(), &one, sizeof one);
  // The quiesced socket still accepts into its backlog until shut.
  if (int fd = MHD_quiesce_daemon(s.daemon); fd >= 0) ::shutdown(fd, SHUT_RDWR);

  std::optional<Error> result;
  {
    std::unique_lock lk(s.mu);
    for (ConnState* c : s.conns)
      if (!c->inRequest && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    while (s.inFlight > 0) {
      if (ctx.Done()) break;
      auto until = Clock::now() + std::chrono::milliseconds(20);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      s.cv.wait_until(lk, until);
    }
    if (s.inFlight > 0) {
      result = ctx.Err().value_or(Context::DeadlineExceeded());
      // Out of time: cut what is left so the connection threads can end.
      for (ConnState* c : s.conns) s.cutLocked(c, Outcome::Stopped);
    }
  }
  MHD_stop_daemon(s.daemon);  // joins every connection thread
  s.daemon = nullptr;
  s.listenFd.Reset();
  {
    std::lock_guard lk(s.mu);
    s.phase = Impl::Phase::Stopped;
    s.watchCv.notify_all();
  }
  s.done.Raise();
  if (result) return Fail(*result);
  return {};
}

}  // namespace cw::http
