// A small HTTP/1.1 client over a raw socket for the tests of the server
// layers: it sends exactly the bytes it is given (so tests can send broken,
// truncated or oversize requests) and parses answers by Content-Length,
// chunked coding or the end of the connection. Every wait is bounded.
// Header-only; used by tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/strings.h"

namespace cw::http::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return true;
    return false;
  }
};

class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : port_(port), timeout_(timeout) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.Reset();
  }
  // A client over a connection opened elsewhere (a crowd's member).
  Client(UniqueFd fd, std::chrono::milliseconds timeout) : port_(0), timeout_(timeout), fd_(std::move(fd)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_.Valid(); }
  int Port() const { return port_; }
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(port_); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  // A request with Host set to this server unless headers name one, and
  // Content-Length for a body.
  static std::string Build(int port, std::string_view method, std::string_view target,
                           std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool host = false, length = false;
    for (const auto& [k, v] : headers) {
      host = host || EqualFold(k, "Host");
      length = length || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding");
    }
    if (!host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return req;
  }

  // Reads the answer also when the request could not be sent whole: a
  // server may answer early and close (a body too large), as browsers too
  // expect.
  std::optional<Reply> Do(std::string_view method, std::string_view target,
                          std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
    (void)Send(Build(port_, method, target, std::move(headers), body));
    return Read(method == "HEAD");
  }

  // Reads one answer; nullopt when the connection ends first or a wait
  // times out.
  std::optional<Reply> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Reply r;
    std::string_view headText(buf_.data(), end);
    auto lines = Split(headText, "\r\n");
    if (lines.empty() || lines[0].size() < 12) return std::nullopt;
    r.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); i++) {
      size_t c = lines[i].find(':');
      if (c == std::string::npos) continue;
      r.headers.emplace_back(lines[i].substr(0, c), std::string(TrimSpace(lines[i].substr(c + 1))));
    }
    buf_.erase(0, end + 4);
    if (head || r.status == 304 || r.status == 204 || r.status / 100 == 1) return r;
    if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2)
          if (!fill()) return std::nullopt;
        r.body.append(buf_, le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) return r;
      }
    }
    if (r.HasHeader("Content-Length")) {
      size_t n = std::stoul(r.Header("Content-Length"));
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads raw bytes of a chunked stream until `needle` has arrived (for
  // event streams); false on the end of the connection or a time-out.
  bool ReadUntil(std::string_view needle, std::string* got) {
    while (buf_.find(needle) == std::string::npos)
      if (!fill()) return false;
    if (got) *got = buf_;
    return true;
  }

  // Whether the server closes the connection within the time-out.
  bool ClosedByPeer(std::chrono::milliseconds timeout) {
    auto saved = timeout_;
    timeout_ = timeout;
    bool closed = false;
    for (;;) {
      pollfd p{fd_.Get(), POLLIN, 0};
      int rc = ::poll(&p, 1, int(timeout_.count()));
      if (rc <= 0) break;
      char b[4096];
      ssize_t n = ::recv(fd_.Get(), b, sizeof b, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      buf_.append(b, size_t(n));
    }
    timeout_ = saved;
    return closed;
  }

  // Every byte not yet read until the server closes the connection;
  // nullopt when it has not within the time-out.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd_.Get(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::recv(fd_.Get(), b, sizeof b, 0);
      if (n <= 0) break;
      buf_.append(b, size_t(n));
    }
    return std::exchange(buf_, std::string());
  }

  void ShutdownWrite() { ::shutdown(fd_.Get(), SHUT_WR); }

 private:
  bool fill() {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, int(timeout_.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_.Get(), b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, size_t(n));
    return true;
  }

  int port_;
  std::chrono::milliseconds timeout_;
  UniqueFd fd_;
  std::string buf_;
};

// One connection of a crowd: its status (0: none came), whether the
// connection was reset, whether the answer came whole (its length, or the
// end of its chunks), its Retry-After field, and the connection itself
// (still open when only the head was awaited).
struct CrowdMember {
  int status = 0;
  bool reset = false;
  bool whole = false;
  std::string retryAfter;
  std::string bytes;
  UniqueFd fd;
};

// n connections opened at once (all before any sends), each sending
// `request`, then read until the server closes it (toEnd) or until its
// answer's head is in; reading stops once `enough` of them are done so,
// and every wait ends by `within` for all of them.
inline std::vector<CrowdMember> Crowd(int port, size_t n, std::string_view request, bool toEnd,
                                      std::chrono::milliseconds within, size_t enough = SIZE_MAX) {
  std::vector<CrowdMember> m(n);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : m) {
    c.fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(c.fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::vector<bool> sent(n, false), done(n, false);
  size_t finished = 0;
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto finish = [&](CrowdMember& c) {
    const size_t end = c.bytes.find("\r\n\r\n");
    if (c.bytes.size() >= 12 && HasPrefix(c.bytes, "HTTP/1.")) c.status = std::atoi(c.bytes.c_str() + 9);
    if (end == std::string::npos) return;
    for (const auto& line : Split(std::string_view(c.bytes).substr(0, end), "\r\n")) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = ToLower(TrimSpace(line.substr(0, colon)));
      const std::string value(TrimSpace(line.substr(colon + 1)));
      if (name == "retry-after") c.retryAfter = value;
      if (name == "content-length") c.whole = c.bytes.size() - end - 4 == std::stoul(value);
    }
    if (HasSuffix(c.bytes, "\r\n0\r\n\r\n")) c.whole = true;
  };
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> who;
    for (size_t i = 0; i < n; i++)
      if (!done[i]) {
        fds.push_back({m[i].fd.Get(), short(sent[i] ? POLLIN : POLLOUT), 0});
        who.push_back(i);
      }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (fds.empty() || finished >= enough || left <= 0 || ::poll(fds.data(), fds.size(), int(left)) <= 0) break;
    for (size_t k = 0; k < fds.size(); k++) {
      if (!fds[k].revents) continue;
      CrowdMember& c = m[who[k]];
      if (!sent[who[k]]) {
        sent[who[k]] = true;
        if (::send(c.fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
          c.reset = true;
          done[who[k]] = true;
          finished++;
        }
        continue;
      }
      char b[65536];
      const ssize_t got = ::recv(c.fd.Get(), b, sizeof b, 0);
      if (got > 0) {
        c.bytes.append(b, size_t(got));
        if (!toEnd && c.bytes.find("\r\n\r\n") != std::string::npos) {
          done[who[k]] = true;
          finished++;
        }
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      c.reset = got < 0;
      done[who[k]] = true;
      finished++;
    }
  }
  for (auto& c : m) finish(c);
  return m;
}

// A multipart/form-data body built part by part.
class Multipart {
 public:
  Multipart() : boundary_("cwtest" + RandomHex(8)) {}
  Multipart& Field(std::string_view name, std::string_view value) {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    body_ += value;
    body_ += "\r\n";
    return *this;
  }
  Multipart& File(std::string_view name, std::string_view fileName, std::string_view data,
                  std::string_view type = "application/octet-stream") {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
             "\"; filename=\"" + std::string(fileName) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
    body_ += data;
    body_ += "\r\n";
    return *this;
  }
  std::string Body() const { return body_ + "--" + boundary_ + "--\r\n"; }
  std::string Unterminated() const { return body_; }  // no closing boundary
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace cw::http::testing
