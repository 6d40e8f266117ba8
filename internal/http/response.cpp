/*
 * Records a handler's answer without sending anything. Each Send call sets the status and kind_
 * and fills the fields of that kind; a later call overrides an earlier one, and BodySize and Body
 * go by kind_, so leftovers of another kind are ignored.
 */
#include "internal/http/response.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace cw::http {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::Notify() {
  uint64_t one = 1;
  // Only an interrupted write is retried. A full counter fails at once instead of blocking, and
  // the reader is still woken, as the descriptor is already readable.
  while (::write(fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Response::Send(int status, std::string body) {
  status_ = status;
  kind_ = BodyKind::Owned;
  owned_ = std::move(body);
}

void Response::SendShared(int status, std::shared_ptr<const std::string> bytes, size_t offset, size_t length) {
  status_ = status;
  kind_ = BodyKind::Shared;
  shared_ = std::move(bytes);
  const size_t size = shared_ ? shared_->size() : 0;
  // The offset is clamped first so that size - offset_ cannot wrap: of 10 bytes, offset 8 and
  // length 5 give 2 bytes, offset 12 gives none.
  offset_ = std::min(offset, size);
  length_ = std::min(length, size - offset_);
}

void Response::SendShared(int status, std::shared_ptr<const std::string> bytes) {
  // Read before the call, whose arguments move the pointer away.
  const size_t n = bytes ? bytes->size() : 0;
  SendShared(status, std::move(bytes), 0, n);
}

void Response::SendHeadersOnly(int status, uint64_t length) {
  status_ = status;
  kind_ = BodyKind::HeadersOnly;
  headLength_ = length;
}

void Response::SendStream(int status, StreamPull pull, std::function<void()> onClose) {
  status_ = status;
  kind_ = BodyKind::Stream;
  pull_ = std::move(pull);
  onClose_ = std::move(onClose);
}

int64_t Response::BodySize() const {
  switch (kind_) {
    case BodyKind::Owned: return int64_t(owned_.size());
    case BodyKind::Shared: return int64_t(length_);
    default: return 0;
  }
}

std::string_view Response::Body() const {
  if (kind_ == BodyKind::Owned) return owned_;
  if (kind_ == BodyKind::Shared && shared_) return std::string_view(*shared_).substr(offset_, length_);
  return {};
}

void PlainError(Response& resp, int status, std::string_view text) {
  resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
  resp.Header().Set("X-Content-Type-Options", "nosniff");
  resp.Send(status, std::string(text) + "\n");
}

}  // namespace cw::http
