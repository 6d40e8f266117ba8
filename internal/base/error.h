// Error values and results. An Error is an immutable text with an optional
// cause; wrapping puts the context first and the cause's text after ": ".
// Fixed error values (sentinels) are recognised through any wrapping chain
// with Is(). Errors are cheap to copy (shared, immutable) and thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace cw {

class Error {
 public:
  Error();  // an "unknown error"; prefer the named constructors below
  explicit Error(std::string text);

  // A fixed error value: Is(err, sentinel) is true for it and for every
  // error that wraps it.
  static Error Sentinel(std::string text);

  // "context: cause" (the %w form with the context first).
  static Error Wrap(std::string_view context, const Error& cause);
  // Text chosen by the caller, cause kept for Is(): for "value: detail" forms
  // where the fixed value leads, and for messages that embed %w in the middle.
  static Error WithCause(std::string text, const Error& cause);

  const std::string& Text() const;
  const char* c_str() const { return Text().c_str(); }
  // The wrapped cause, or nullptr.
  const Error* Cause() const;

  bool SameValue(const Error& other) const;  // identity of the fixed value

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// True when err or any error it wraps is the fixed value target.
bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> FailWrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

// Stops the process for a state only a programming error can cause: writes
// the message and a line break to standard error and exits with status 2.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace cw

// Propagates the error of an expression yielding Result/Status.
#define CW_TRY(expr)                                                   \
  do {                                                                 \
    auto&& cw_try_result_ = (expr);                                    \
    if (!cw_try_result_) return std::unexpected(cw_try_result_.error()); \
  } while (0)
