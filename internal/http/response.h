// The answer a handler gives: status, headers and one of four bodies —
// owned bytes, shared immutable bytes (sent without a copy), no body with
// the length of the representation (304), or a stream pulled chunk by
// chunk (server-sent events).
//
// Threading: a Response belongs to the connection thread; a stream's pull
// function runs on that thread too, and a Wakeup may be notified from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/fd.h"
#include "internal/http/request.h"

namespace cw::http {

// Wakes a blocked stream reader from any thread (an eventfd). One reader
// waits on it; notifications before the wait are not lost.
class Wakeup {
 public:
  Wakeup();
  void Notify();
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

// What a stream reader's wait ended with.
enum class WaitResult {
  Woken,       // the Wakeup was notified
  Timeout,     // the time-out passed (time for a keep-alive comment)
  ClientGone,  // the client hung up
  Stopping,    // the server is shutting down: end the stream
};

// Handed to a stream's pull function: blocks on the stream's own events.
class StreamIO {
 public:
  // Waits for the first of: a notification of w (may be null), the client
  // hanging up, the server stopping, the time-out.
  virtual WaitResult Wait(Wakeup* w, std::chrono::milliseconds timeout) = 0;

 protected:
  ~StreamIO() = default;
};

// One result of a pull: bytes to send now, the clean end of the stream, or
// an abort (the connection is dropped).
struct StreamStep {
  enum class Kind { Data, End, Abort };
  Kind kind = Kind::End;
  std::string data;
  static StreamStep Data(std::string d) { return {Kind::Data, std::move(d)}; }
  static StreamStep End() { return {Kind::End, {}}; }
  static StreamStep Abort() { return {Kind::Abort, {}}; }
};
// Called whenever the connection can take more bytes; blocks (through
// StreamIO::Wait) until it has some. Never return empty data in a loop
// without waiting: that spins a core.
using StreamPull = std::function<StreamStep(StreamIO& io)>;

class Response {
 public:
  enum class BodyKind { None, Owned, Shared, HeadersOnly, Stream };

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  int Status() const { return status_; }  // 0 until one of the Send calls
  BodyKind Kind() const { return kind_; }

  void Send(int status, std::string body);
  // bytes[offset, offset + length) of shared, immutable bytes, not copied.
  void SendShared(int status, std::shared_ptr<const std::string> bytes, size_t offset, size_t length);
  void SendShared(int status, std::shared_ptr<const std::string> bytes);
  // No body; Content-Length says `length` (a 304 for a representation of that size).
  void SendHeadersOnly(int status, uint64_t length);
  // A body of unknown length, sent chunked as the pull function yields it;
  // onClose runs once on every way out (end, abort, hang-up, shutdown).
  void SendStream(int status, StreamPull pull, std::function<void()> onClose = {});

  // The body's byte count (streams: 0, counted as they are sent).
  int64_t BodySize() const;
  // The bytes of an owned or shared body; empty for the other kinds.
  std::string_view Body() const;

 private:
  friend class Exchange;
  int status_ = 0;
  Headers headers_;
  BodyKind kind_ = BodyKind::None;
  std::string owned_;
  std::shared_ptr<const std::string> shared_;
  size_t offset_ = 0, length_ = 0;
  uint64_t headLength_ = 0;
  StreamPull pull_;
  std::function<void()> onClose_;
};

// A plain-text error answer: "text/plain; charset=utf-8", the text and a newline.
void PlainError(Response& resp, int status, std::string_view text);

}  // namespace cw::http
