// A TCP socket bound to one address and port and listening, handed to the
// HTTP server. It sets SO_REUSEADDR only (never SO_REUSEPORT), so a port that
// anyone else holds is reported taken (EADDRINUSE) instead of being shared.
//
// Ownership: a Listener owns its descriptor and closes it; it is movable,
// not copyable. Not for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace cw::http {

class Listener {
 public:
  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  int Port() const { return port_; }     // the port actually bound
  bool IPv6() const { return v6_; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() { return fd_.Release(); }

 private:
  friend Result<Listener> Listen(std::string_view host, int port);
  UniqueFd fd_;
  int port_ = 0;
  bool v6_ = false;
};

// Binds host:port (a numeric address or a name; port 0 picks a free port)
// and listens with a backlog of 128. Failures read like
// "listen tcp 127.0.0.1:8765: bind: address already in use".
Result<Listener> Listen(std::string_view host, int port);

// "127.0.0.1:8765", or "[::1]:8765" when the host contains a colon.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace cw::http
