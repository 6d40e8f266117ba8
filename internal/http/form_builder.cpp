/*
 * Turns the parser's part headers and data pieces into a form's values and files. Part opens an
 * entry and sets current_, and Data adds to the newest entry of that kind, so Part must come
 * first. File bytes gather in memory until the budget shared by the form's files would be passed,
 * then the current file moves to disk. The first error makes later Part and Data calls return
 * false.
 */
#include "internal/http/form_builder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/format.h"

namespace cw::http {
namespace {

constexpr int kMaxParts = 1000;
constexpr int64_t kExtraValueBytes = int64_t(10) << 20;

// An unlinked temporary file: it disappears when its descriptor is closed,
// whatever happens to the process.
Result<UniqueFd> anonymousTempFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  // Not every file system supports O_TMPFILE; when this open fails, a named file is made and
  // unlinked at once.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.Valid()) return fd;
  std::string tmpl = dir + "/.cw-upload-XXXXXX";
  fd.Reset(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.Valid()) return Fail(ErrnoError("create temporary file in", dir, errno));
  ::unlink(tmpl.c_str());
  return fd;
}

}  // namespace

FormBuilder::FormBuilder(const BodyRule& rule) : rule_(rule) {}

void FormBuilder::Fail(Error e) {
  if (!form_->err_) form_->err_ = std::move(e);
}

bool FormBuilder::spill(FormFile& f) {
  auto fd = anonymousTempFile();
  if (!fd) {
    Fail(Errorf("multipart: %w", fd.error()));
    return false;
  }
  f.fd_ = std::move(*fd);
  if (auto st = WriteAll(f.fd_.Get(), f.mem_); !st) {
    Fail(Errorf("multipart: %w", st.error()));
    return false;
  }
  // Only the memory count falls: held_ and size_ stay, since the bytes are still kept, now on
  // disk.
  memUsed_ -= int64_t(f.mem_.size());
  // Swapping with a new string frees the buffer, which clear() would keep.
  std::string().swap(f.mem_);
  return true;
}

bool FormBuilder::Part(std::string_view name, std::string_view fileName, std::string_view contentType) {
  if (Failed()) return false;
  if (++parts_ > kMaxParts) {
    Fail(Error("multipart: message too large"));
    return false;
  }
  if (!fileName.empty()) {
    FormFile f;
    f.name_ = std::string(name);
    f.fileName_ = std::string(fileName);
    f.contentType_ = std::string(contentType);
    form_->files_.push_back(std::move(f));
    current_ = Current::File;
    cap_ = rule_.PartLimit ? rule_.PartLimit(name) : -1;
  } else {
    form_->values_.emplace_back(std::string(name), std::string());
    current_ = Current::Value;
  }
  return true;
}

bool FormBuilder::Data(std::string_view data) {
  if (Failed()) return false;
  if (data.empty()) return true;

  if (current_ == Current::Value) {
    valueBytes_ += int64_t(data.size());
    if (valueBytes_ > rule_.MemoryBytes + kExtraValueBytes) {
      Fail(Error("multipart: message too large"));
      return false;
    }
    form_->values_.back().second.append(data);
    return true;
  }

  FormFile& f = form_->files_.back();
  // With a cap of 100 and 90 bytes held, a piece of 20 drops the 90 and then counts itself below,
  // so dropped_ grows by 110; reaching exactly 100 is still allowed.
  if (!f.overLimit_ && cap_ >= 0 && f.size_ + int64_t(data.size()) > cap_) drop(f);
  if (f.overLimit_) {
    dropped_ += int64_t(data.size());
    return true;
  }
  if (!f.OnDisk() && memUsed_ + int64_t(data.size()) > rule_.MemoryBytes && !spill(f)) return false;
  if (f.OnDisk()) {
    if (auto st = WriteAll(f.fd_.Get(), data); !st) {
      Fail(Errorf("multipart: %w", st.error()));
      return false;
    }
  } else {
    f.mem_.append(data);
    memUsed_ += int64_t(data.size());
  }
  f.size_ += int64_t(data.size());
  held_ += int64_t(data.size());
  return true;
}

void FormBuilder::drop(FormFile& f) {
  if (!f.OnDisk()) memUsed_ -= int64_t(f.mem_.size());
  // Both totals need the old size, so they change before size_ is zeroed.
  held_ -= f.size_;
  dropped_ += f.size_;
  std::string().swap(f.mem_);
  f.fd_.Reset();
  f.size_ = 0;
  f.overLimit_ = true;
}

}  // namespace cw::http
