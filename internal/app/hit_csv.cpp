/*
 * Formats hits as CSV rows and appends them to a file through a stdio stream. newHitCSV opens the
 * file, writes the byte-order mark and header, and hands back a log whose shared state sits behind
 * a pointer. Write, Flush and Close take that state's lock, then test its closed flag before
 * touching the stream. Write failures are not returned by Write; put stores the first one and
 * Flush reports it.
 */
#include "internal/app/hit_csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/app/hit_csv_internal.h"
#include "internal/base/strings.h"
#include "internal/wav/wav.h"

namespace cw::app {

namespace {

constexpr size_t kBufferBytes = 4096;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string hitCSVHeader() { return "时间,条目ID,名称,分数,margin,电平dBFS\n"; }

}  // namespace

std::string fmtFloat(double x) {
  if (x == kInf) return "+inf";
  if (x == -kInf) return "-inf";
  return Sprintf("%.4f", x);
}

std::string csvField(const std::string& s) {
  bool quote = s.find_first_of(",\"\r\n") != std::string::npos;
  // DecodeRune needs at least one byte; decoding a whole character also catches white space
  // outside ASCII.
  if (!s.empty()) {
    size_t wd = 0;
    if (IsSpace(DecodeRune(s, 0, &wd))) quote = true;
  }
  if (!quote) return s;
  return "\"" + ReplaceAll(s, "\"", "\"\"") + "\"";
}

std::string csvTime(SysTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Before 1970 the remainder is negative: -250 becomes 750, keeping three digits without a sign.
  return FormatTime(t, "%Y-%m-%d %H:%M:%S") + Sprintf(".%03d", int64_t(ms < 0 ? ms + 1000 : ms));
}

std::string hitCSVRow(const match::Event& e) {
  return Join({csvField(csvTime(e.Time)), csvField(e.ID), csvField(e.Name), csvField(Sprintf("%.4f", e.Score)),
               csvField(fmtFloat(e.Margin)), csvField(wav::FormatDBFS(e.LevelDBFS))},
              ",") +
         "\n";
}

void hitCSV::state::put(const std::string& s) {
  // Testing err first keeps the earliest failure, while later rows are still attempted.
  if (std::fwrite(s.data(), 1, s.size(), f) != s.size() && !err) err = ErrnoError("write", path, errno);
  if (std::fflush(f) != 0 && !err) err = ErrnoError("write", path, errno);
}

Result<hitCSV> newHitCSV(const std::string& path) {
  if (TrimSpace(path).empty()) return hitCSV();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent, so no directory is made for it.
  if (!dir.empty() && dir != ".") CW_TRY(MkdirAll(dir));
  CW_TRY(CheckPath(path));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  // The byte-order mark goes straight to the file, ahead of the buffer.
  (void)WriteAll(fd.Get(), "\xEF\xBB\xBF");
  FILE* f = ::fdopen(fd.Get(), "w");
  if (!f) return Fail(ErrnoError("fdopen", path, errno));
  // Until here a failed fdopen leaves fd to close the descriptor; holding on to it longer would
  // close it twice.
  fd.Release();  // the stream owns it now
  // setvbuf must come before any other operation on the stream, hence before the header.
  std::setvbuf(f, nullptr, _IOFBF, kBufferBytes);
  hitCSV out;
  out.st_ = std::make_unique<hitCSV::state>();
  out.st_->f = f;
  out.st_->path = path;
  // No lock is needed, as no other thread has the log yet. A failure here surfaces in Flush, not
  // as an opening error.
  out.st_->put(hitCSVHeader());
  return out;
}

void hitCSV::Write(const match::Event& e) {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  if (st_->closed) return;
  st_->put(hitCSVRow(e));
}

Status hitCSV::Flush() {
  if (!st_) return {};
  std::lock_guard lock(st_->mu);
  // Close sets f to null, and fflush(nullptr) would flush every open output stream, so closed is
  // tested first. A stored error is still returned after the close.
  if (!st_->closed && std::fflush(st_->f) != 0 && !st_->err) st_->err = ErrnoError("write", st_->path, errno);
  if (st_->err) return Fail(*st_->err);
  return {};
}

void hitCSV::Close() {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  if (st_->closed) return;
  // The state outlives the file, so a late Write still finds the lock and this flag.
  st_->closed = true;
  (void)std::fflush(st_->f);
  (void)std::fclose(st_->f);
  st_->f = nullptr;
}

}  // namespace cw::app
