// The hit CSV of a session: the UTF-8 byte-order mark, the header row
// "时间,条目ID,名称,分数,margin,电平dBFS" and one row per hit, written by the
// live command's renderer and by the overlay command. The file is created
// afresh (an existing one is truncated, mode 0644, its directory made
// first) and flushed after every row, so that it is complete after each hit.
//
// Threading: Write, Flush and Close may be called from different threads;
// one lock orders every row against the final Close. Ownership: the log owns
// its file; Close (or the destructor) flushes and closes it.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/match/engine.h"

namespace cw::app {

class hitCSV {
 public:
  hitCSV() = default;  // no file: Write, Flush and Close do nothing
  ~hitCSV() { Close(); }
  hitCSV(hitCSV&&) = default;
  hitCSV& operator=(hitCSV&& o) noexcept {
    Close();
    st_ = std::move(o.st_);
    return *this;
  }

  explicit operator bool() const { return st_ != nullptr; }

  // One row, flushed. A failing write does not stop the log; the first
  // write error is kept for Flush.
  void Write(const match::Event& e);
  // Flushes the file; the first write error so far, if any.
  Status Flush();
  // Flushes and closes the file; later calls do nothing.
  void Close();

 private:
  friend Result<hitCSV> newHitCSV(const std::string& path);
  struct state {
    std::mutex mu;
    FILE* f = nullptr;
    std::string path;
    bool closed = false;
    std::optional<Error> err;  // the first write error
    void put(const std::string& s);
  };
  std::unique_ptr<state> st_;
};

// A log at path (its directory made first), truncating an existing file; a
// path that is blank after trimming gives the empty log. Opening errors are
// returned unchanged.
Result<hitCSV> newHitCSV(const std::string& path);

// x with 4 decimals; "+inf" and "-inf" for the infinities.
std::string fmtFloat(double x);

}  // namespace cw::app
