#include "cmd/cobblewisp/hit_csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cmd/cobblewisp/live_render.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace cw::cmd {

namespace {

constexpr size_t kBufferBytes = 4096;

void put(FILE* f, const std::string& s) {
  (void)std::fwrite(s.data(), 1, s.size(), f);
  (void)std::fflush(f);
}

}  // namespace

Result<hitCSV> newHitCSV(const std::string& path) {
  if (TrimSpace(path).empty()) return hitCSV();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") CW_TRY(MkdirAll(dir));
  CW_TRY(CheckPath(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    const int e = errno;
    ::close(fd);
    return Fail(ErrnoError("fdopen", path, e));
  }
  std::setvbuf(f, nullptr, _IOFBF, kBufferBytes);
  // The byte-order mark goes straight to the file, ahead of the buffer.
  (void)WriteAll(fd, "\xEF\xBB\xBF");
  put(f, hitCSVHeader());
  hitCSV out;
  out.st_ = std::make_unique<hitCSV::state>();
  out.st_->f = f;
  return out;
}

void hitCSV::Write(const match::Event& e) {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  if (st_->closed) return;
  put(st_->f, hitCSVRow(e));
}

void hitCSV::Close() {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  if (st_->closed) return;
  st_->closed = true;
  (void)std::fflush(st_->f);
  (void)std::fclose(st_->f);
  st_->f = nullptr;
}

}  // namespace cw::cmd
