// Helpers for the tests of the desktop components on a real X server: the
// test runner's Xvfb (DISPLAY), a display of a test's own that it can take
// away, and keys typed with xdotool. Header-only; used by tests only. The
// display and tool guards are those of internal/base/testing.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/base/testing.h"
#include "internal/x11/connection.h"

namespace cw::x11::testing {

// Skips the test when Xvfb is not installed; fails it under CI.
#define CW_REQUIRE_XVFB() CW_REQUIRE_TOOL("Xvfb")

// A connection to the display name ($DISPLAY when empty); null, with a
// test failure, when it does not open.
inline std::unique_ptr<Connection> openConnection(std::string_view name = {}) {
  auto c = Connection::Open(name);
  if (!c) {
    ADD_FAILURE() << c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

// Runs "xdotool <args>" and expects it to succeed.
inline void xdotool(const std::string& args) {
  std::string cmd = "xdotool " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A display of the test's own, so that the test can take it away. display
// stays empty when the server did not start.
struct privateXvfb {
  pid_t pid = -1;
  std::string display;
  privateXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid = fork();
    if (pid == 0) {
      // The child only execs or exits: nothing of the parent's is released here.
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-noreset", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "320x240x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    writeEnd.Reset();
    std::string got;
    pollfd p{readEnd.Get(), POLLIN, 0};
    while (got.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[32];
      ssize_t n = read(readEnd.Get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    if (got.find('\n') != std::string::npos) display = ":" + got.substr(0, got.find('\n'));
  }
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~privateXvfb() { kill(); }
  privateXvfb(const privateXvfb&) = delete;
  privateXvfb& operator=(const privateXvfb&) = delete;
};

}  // namespace cw::x11::testing
