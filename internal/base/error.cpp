#include "internal/base/error.h"

#include <cstdio>
#include <cstdlib>

namespace cw {

struct Error::Node {
  std::string text;
  std::unique_ptr<const Error> cause;
};

Error::Error() : Error(std::string("unknown error")) {}

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Error e;
  e.node_ = std::make_shared<Node>(Node{std::move(text), std::make_unique<const Error>(cause)});
  return e;
}

const std::string& Error::Text() const { return node_->text; }

const Error* Error::Cause() const { return node_->cause.get(); }

bool Error::SameValue(const Error& other) const { return node_ == other.node_; }

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e; e = e->Cause()) {
    if (e->SameValue(target)) return true;
  }
  return false;
}

void Fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace cw
