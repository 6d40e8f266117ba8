// The browser opener: xdg-open, started with an argument list (never a
// shell) in a new session, so the browser it starts belongs to no session
// or process group of ours.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "cmd/cobblewisp/serve_host.h"
#include "internal/base/format.h"

extern char** environ;

namespace cw::cmd {

Status openURL(const std::string& url) {
  if (url.empty()) return Fail("empty url");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string prog = "xdg-open", arg = url;
  std::vector<char*> argv{prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Sprintf("启动 xdg-open 失败: %s", std::strerror(rc)));
  // Not waited for by the caller; reaped when it ends so no zombie stays.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace cw::cmd
