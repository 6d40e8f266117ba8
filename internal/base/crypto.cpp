#include "internal/base/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace cw {

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    Fatal("base: SHA-256 unavailable");
  }
  return out;
}

std::string HexLower(const uint8_t* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s.push_back(hex[data[i] >> 4]);
    s.push_back(hex[data[i] & 0xf]);
  }
  return s;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexLower(d.data(), d.size());
}

Status ReadRandom(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", "", errno));
    }
    p += got;
    n -= size_t(got);
  }
  return {};
}

void RandomBytes(void* buf, size_t n) {
  if (!ReadRandom(buf, n)) Fatal("base: secure random source unavailable");
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RandomBytes(raw.data(), bytes);
  return HexLower(reinterpret_cast<const uint8_t*>(raw.data()), bytes);
}

}  // namespace cw
