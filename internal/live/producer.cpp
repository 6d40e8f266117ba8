#include "internal/live/producer.h"

#include <string>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/format.h"

namespace cw::live {

Status producerRun::start(std::string_view stoppedText, const std::function<void()>& run) {
  std::lock_guard lk(mu_);
  if (stopped_) return Fail(std::string(stoppedText));
  if (started_) return {};
  // Started only once the thread is there: a Stop after a failed start
  // closes the queue itself instead of waiting for a task that never ran.
  try {
    run();
  } catch (const std::system_error& e) {
    return Fail(Sprintf("live: 启动音源任务失败: %s", ErrnoError("pthread_create", "", e.code().value()).Text()));
  }
  started_ = true;
  return {};
}

bool producerRun::stop() {
  std::lock_guard lk(mu_);
  if (!stopped_) {
    stopped_ = true;
    quit_.request_stop();
    if (!started_) frames.Close();
  }
  return started_;
}

void producerRun::ended() {
  frames.Close();
  done_.Raise();
}

}  // namespace cw::live
