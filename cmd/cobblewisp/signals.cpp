#include "cmd/cobblewisp/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cw::cmd {

void ignoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::atomic<int>& signalCapture::writeFd() {
  static std::atomic<int> fd{-1};
  return fd;
}

signalCapture::signalCapture(std::function<void()> cancel) : cancel_(std::move(cancel)) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) return;
  writeFd().store(fds_[1]);
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    const int fd = writeFd().load();
    if (fd >= 0) {
      const int saved = errno;
      (void)!::write(fd, "s", 1);
      errno = saved;
    }
  };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  watcher_ = std::thread([this] {
    char c = 0;
    while (::read(fds_[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (c == 's') cancel_();
  });
}

signalCapture::~signalCapture() {
  if (fds_[0] < 0) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  writeFd().store(-1);
  (void)!::write(fds_[1], "q", 1);
  watcher_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace cw::cmd
