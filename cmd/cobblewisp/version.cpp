#include <cstdio>
#include <string>

#include "cmd/cobblewisp/commands.h"
#include "internal/base/format.h"

#ifndef CW_BUILD_SALT
#define CW_BUILD_SALT "000000000000"
#endif
#ifndef CW_BUILD_TIME
#define CW_BUILD_TIME "1970-01-01T00:00:00Z"
#endif

namespace cw::cmd {

const char* const kVersion = "0.7.3-p5";

namespace {

std::string platformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string platformOS() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

}  // namespace

void printVersion() {
  std::string s;
  s += Sprintf("cobblewisp %s\n", kVersion);
  s += Sprintf("  buildSalt : %s\n", CW_BUILD_SALT);
  s += Sprintf("  buildTime : %s\n", CW_BUILD_TIME);
  s += Sprintf("  %-10s: %s\n", "compiler", "g++ " __VERSION__);
  s += Sprintf("  platform  : %s/%s\n", platformOS(), platformArch());
  s += Sprintf("  %-10s: %s\n", "foreignFn", "compiled out (no embedded foreign-language runtime)");
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace cw::cmd
