// An HTTP/1.1 server on libmicrohttpd over a Listener of our own: one
// thread per connection up to a connection cap. Every request head is
// looked at whole before the library reads it, so that a head the library
// would misread or answer on its own is answered here, with the headers of
// every answer. A connection still sending a head holds no place among the
// library's: new connections wait outside until their first head is whole,
// and when every place is taken the one that has waited longest for its
// next head gives its place up. A request head must be whole within a time
// of its first byte and a body must keep to a least rate; idle keep-alive
// connections have a time-out and a request being served has none (streams
// may stay quiet). Bodies are framed as HTTP/1.1 asks (anything doubtful
// is refused and the connection closed) and taken the way each route asks,
// a declared length over the route's limit refused before it is read; a
// completion hook feeds the request log; a shutdown finishes within a
// deadline.
//
// Threading: the handler runs on the connection's own thread, many at once;
// Serve blocks its caller (and keeps the time limits); Shutdown may be
// called from any thread.
// Ownership: the server holds its handler for its whole life.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/http/listener.h"
#include "internal/http/request.h"
#include "internal/http/response.h"

namespace cw::http {

// The file bytes a multipart form holds in memory per request unless its
// route says otherwise; larger files go to unlinked temporary files.
inline constexpr int64_t kFormMemoryBytes = int64_t(16) << 20;

// The body bytes a route that reads no body drops before it refuses one.
inline constexpr int64_t kDiscardLimit = int64_t(64) << 10;

// An answer body longer than this may wait on a client that does not read
// it (what the socket's buffers take goes at once).
inline constexpr int64_t kLongAnswerBytes = int64_t(256) << 10;

// How long a new connection may stay without a whole head before a
// newcomer may take its turn among those waiting outside the places.
inline constexpr int64_t kArrivalGraceMs = 1000;

// How a route takes its request body. A body larger than the route reads
// is refused with 413 before it is read (its declared length) or as soon as
// it passes the limit (a chunked body), and the connection then closes, so
// that no client makes the server read what it will not take.
struct BodyRule {
  enum class Kind {
    Discard,    // the body is read and dropped
    Raw,        // Body() holds the body
    Multipart,  // Form(): a multipart/form-data body
    Refuse,     // Refusal answers the request; no byte of its body is read
  };
  Kind kind = Kind::Discard;
  // Discard and Raw: the most bytes of the body. Multipart: the most bytes
  // the form keeps, not counting file parts dropped over their field's
  // limit; a form over it fails (Form()->Err()), read on to its end.
  int64_t Limit = kDiscardLimit;
  // Multipart: the most bytes of the body read at all, dropped parts
  // included; 0 is Limit. It lets a file too large for its field get the
  // route's answer for that field even when the body is over Limit.
  int64_t ReadLimit = 0;
  // Multipart: file bytes held in memory per request; larger files go to
  // unlinked temporary files.
  int64_t MemoryBytes = kFormMemoryBytes;
  // Multipart: the most bytes a file part of that field may have; a larger
  // part is dropped as it arrives and marked FormFile::OverLimit, the body
  // read on to its end. Null or a negative answer: no limit of its own.
  std::function<int64_t(std::string_view field)> PartLimit;
  // The route's answer to a body it reads no further (status 413; the
  // server closes the connection after it). Null: a plain "Content Too Large".
  std::function<void(Response&)> TooLarge;
  // Refuse: the answer, in place of Handler::Serve. A request with a body
  // is answered at once and its connection closed.
  std::function<void(Response&)> Refusal;

  static BodyRule Refuse(std::function<void(Response&)> answer) {
    BodyRule r;
    r.kind = Kind::Refuse;
    r.Refusal = std::move(answer);
    return r;
  }
  static BodyRule Raw(int64_t limit) { return {Kind::Raw, limit, 0, 0, {}, {}, {}}; }
  static BodyRule Multipart(int64_t limit, std::function<int64_t(std::string_view)> partLimit) {
    return {Kind::Multipart, limit, 0, kFormMemoryBytes, std::move(partLimit), {}, {}};
  }
  // The most bytes of the body read at all.
  int64_t MostRead() const { return kind == Kind::Multipart && ReadLimit > 0 ? ReadLimit : Limit; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called once the request head is in, before any body byte.
  virtual BodyRule Body(const Request& head) {
    (void)head;
    return {};
  }
  // Called once the body is in. An exception is answered 500.
  virtual void Serve(Request& req, Response& resp) = 0;
};

// How an exchange ended.
enum class Outcome {
  Sent,        // the answer went out whole
  ClientGone,  // the client closed the connection, or it broke
  TimedOut,    // the server closed it: a time limit passed
  Stopped,     // the server closed it on shutting down
  Failed,      // the server ended it on an error (an aborted stream, say)
};

// One finished request, for the request log. A head refused before the
// handler saw it has the method and target it named, or none when its
// request line could not be read.
struct Completion {
  std::string Method;
  std::string Target;  // path and query as sent
  int Status = 0;      // the status of the answer; 0 when none was given
  int64_t Bytes = 0;   // body bytes of the answer
  Duration Elapsed;    // from the request head to the end of the answer
  Outcome Ended = Outcome::Sent;
};

struct Options {
  // Connections the library serves at once. A new connection waits outside
  // them until its first head is whole, and then for a place; when all are
  // taken, the one that has waited longest for its next head is closed for
  // it (never one whose next head has come whole). At most this many wait
  // outside so: beyond, a newcomer waits in the listen backlog, or takes
  // the place of the one that has waited longest without a whole head once
  // it has had kArrivalGraceMs.
  unsigned MaxConnections = 128;
  // Of those, the requests that may hold a place for long: one with a body
  // (it may come slowly), or answered with a stream or a body of more than
  // kLongAnswerBytes (its client may not read it). Beyond, such a request
  // is answered 503 with Retry-After, so that they never take every place.
  unsigned MaxLongRequests = 64;
  // A new connection's wait for its first byte, and the time a request
  // head has from its first byte to its end (0: no limit).
  unsigned HeaderTimeoutS = 10;
  unsigned IdleTimeoutS = 120;  // an idle keep-alive connection
  // A request body must keep ahead of BodyMinBytesPerS counted from
  // BodyGraceS after its head: a body of n bytes has BodyGraceS + n /
  // BodyMinBytesPerS seconds (a chunked body: n is what arrived so far),
  // and a connection that falls behind is closed (a rate of 0: no limit).
  // The grace covers a client's slow start and pauses of a slow disk on
  // either side.
  unsigned BodyGraceS = 30;
  int64_t BodyMinBytesPerS = int64_t(64) << 10;
  // Fields every answer carries, the server's own included; a handler's
  // own value of such a field stays.
  Headers AnswerHeaders;
  std::function<void(const Completion&)> OnComplete;  // on the connection's (or Serve's) thread
  std::function<void(std::string_view)> ErrorLog;     // the library's own messages; null drops them
};

class Server {
 public:
  explicit Server(std::shared_ptr<Handler> handler, Options opt = {});
  // A server still serving is shut down at once; the thread in Serve must
  // have returned before the server is destroyed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the listener until Shutdown; success after a shutdown (also
  // when Shutdown came first). Fails only when serving cannot start.
  Status Serve(Listener listener);

  // Stops accepting, ends event streams, closes idle connections at once,
  // lets requests in progress finish (their answers close the connection)
  // and stops. Fails with the context's error when requests were still open
  // at its end; those connections are then cut and their handlers awaited.
  Status Shutdown(const Context& ctx);

  // Whether Shutdown has begun (a stopping server closes every connection
  // after its answer).
  bool Stopping() const;

  struct Impl;  // the library glue's state (module-internal)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cw::http
