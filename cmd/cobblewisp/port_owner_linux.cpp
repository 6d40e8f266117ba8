#include "cmd/cobblewisp/port_owner.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "internal/base/files.h"

namespace cw::cmd {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN as the tables print it
constexpr uint64_t kTableBytes = 64 << 20;  // of one table read at most

bool hexValue(std::string_view text, uint32_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// An address as the tables print it: each 32-bit word of it as the machine
// holds it, in hexadecimal; so read back word by word, it has its bytes in
// their order again.
template <size_t N>
bool addressOf(std::string_view hex, unsigned char (&out)[N]) {
  if (hex.size() != 2 * N) return false;
  for (size_t w = 0; w < N / 4; w++) {
    uint32_t word = 0;
    if (!hexValue(hex.substr(8 * w, 8), &word)) return false;
    std::memcpy(out + 4 * w, &word, 4);
  }
  return true;
}

// Whether a socket bound to this local address takes connections to 127.0.0.1.
bool takesLoopback(std::string_view hex, bool v6) {
  if (!v6) {
    unsigned char a[4];
    if (!addressOf(hex, a)) return false;
    static const unsigned char loopback[4] = {127, 0, 0, 1}, any[4] = {};
    return std::memcmp(a, loopback, 4) == 0 || std::memcmp(a, any, 4) == 0;
  }
  unsigned char a[16];
  if (!addressOf(hex, a)) return false;
  static const unsigned char any[16] = {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, any, 16) == 0) return true;
  if (std::memcmp(a, mapped, 12) != 0) return false;
  return (a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1) || (a[12] | a[13] | a[14] | a[15]) == 0;
}

// The words of a line, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return out;
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
}

}  // namespace

std::vector<uid_t> loopbackListenersIn(std::string_view table, bool v6, int port) {
  std::vector<uid_t> out;
  // After the heading: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
  for (size_t at = table.find('\n'); at != std::string_view::npos && at < table.size();) {
    const size_t end = std::min(table.find('\n', at + 1), table.size());
    const std::vector<std::string_view> f = words(table.substr(at + 1, end - at - 1));
    at = end;
    if (f.size() < 8 || f[3] != kListen) continue;
    const size_t colon = f[1].find(':');
    uint32_t p = 0, uid = 0;
    if (colon == std::string_view::npos || !hexValue(f[1].substr(colon + 1), &p) || int(p) != port) continue;
    if (!takesLoopback(f[1].substr(0, colon), v6)) continue;
    const auto [last, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || last != f[7].data() + f[7].size()) continue;
    out.push_back(uid_t(uid));
  }
  return out;
}

std::vector<uid_t> loopbackListeners(int port) {
  std::vector<uid_t> out;
  for (const bool v6 : {false, true}) {
    auto table = ReadFileLimited(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", kTableBytes);
    if (!table) continue;
    for (uid_t u : loopbackListenersIn(*table, v6, port)) out.push_back(u);
  }
  return out;
}

}  // namespace cw::cmd
