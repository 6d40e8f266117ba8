// SHA-256 (libcrypto) and a secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cw {

std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string HexLower(const uint8_t* data, size_t n);
// Fills buf from the kernel's secure random source, or says why it could
// not ("getrandom: function not implemented").
Status ReadRandom(void* buf, size_t n);
// ReadRandom for callers that cannot go on without it: stops the process if
// the source is unavailable.
void RandomBytes(void* buf, size_t n);
std::string RandomHex(size_t bytes);  // 2*bytes lower-case hex digits

}  // namespace cw
