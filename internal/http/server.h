// An HTTP/1.1 server on libmicrohttpd over a Listener of our own: one
// thread per connection up to a connection cap, a time-out for the request
// head and one for idle keep-alive connections (none while a request runs,
// so streams may stay quiet), bodies taken the way each route asks, a
// completion hook for the request log, and a shutdown that finishes within
// a deadline.
//
// Threading: the handler runs on the connection's own thread, many at once;
// Serve blocks its caller; Shutdown may be called from any thread.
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

// How a route takes its request body. Bytes beyond a limit are read and
// dropped, so they are never taken for a further request and the answer
// goes out on a connection that stays usable.
struct BodyRule {
  enum class Kind {
    Discard,    // the body is read and dropped
    Raw,        // Body() keeps the first Limit bytes; BodyTruncated() tells of more
    Multipart,  // Form(): a multipart/form-data body of at most Limit bytes,
                // not counting the bytes of file parts dropped over their limit
  };
  Kind kind = Kind::Discard;
  int64_t Limit = 0;
  // Multipart: file bytes held in memory per request; larger files go to
  // unlinked temporary files.
  int64_t MemoryBytes = kFormMemoryBytes;
  // Multipart: the most bytes a file part of that field may have; a larger
  // part is dropped as it arrives and marked FormFile::OverLimit, the body
  // read on to its end. Dropped bytes cost nothing and are not counted in
  // Limit, so a file of any size over its field's limit leaves the rest of
  // the form as sent and the route answers for that field. Null or a
  // negative answer: no limit of its own.
  std::function<int64_t(std::string_view field)> PartLimit;

  static BodyRule Raw(int64_t limit) { return {Kind::Raw, limit, 0, {}}; }
  static BodyRule Multipart(int64_t limit, std::function<int64_t(std::string_view)> partLimit) {
    return {Kind::Multipart, limit, kFormMemoryBytes, std::move(partLimit)};
  }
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

// One finished request, for the request log. Requests that never reached
// the handler (a malformed head, a head time-out) have an empty method.
struct Completion {
  std::string Method;
  std::string Target;  // path and query as sent
  int Status = 0;      // 200 when the handler sent nothing
  int64_t Bytes = 0;   // body bytes of the answer
  Duration Elapsed;    // from the request head to the end of the answer
};

struct Options {
  unsigned MaxConnections = 128;
  unsigned HeaderTimeoutS = 10;  // a new connection's wait for its request head
  unsigned IdleTimeoutS = 120;   // an idle keep-alive connection
  std::function<void(const Completion&)> OnComplete;  // on the connection's thread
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
