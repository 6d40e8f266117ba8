// The overlay command's hit log: the hit CSV (byte-order mark, header row,
// one row per hit, as the live command writes it), created afresh and
// flushed after every row so that the file is complete after each hit.
//
// Threading: Write and Close may be called from different threads; one
// lock orders every row against the final Close. Ownership: the log owns
// its file; Close (or the destructor) flushes and closes it.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/match/engine.h"

namespace cw::cmd {

class hitCSV {
 public:
  hitCSV() = default;  // no file: Write and Close do nothing
  ~hitCSV() { Close(); }
  hitCSV(hitCSV&&) = default;
  hitCSV& operator=(hitCSV&&) = delete;

  explicit operator bool() const { return st_ != nullptr; }

  // One row; write and flush errors are dropped (the run goes on).
  void Write(const match::Event& e);
  // Flushes and closes the file; later calls do nothing.
  void Close();

 private:
  friend Result<hitCSV> newHitCSV(const std::string& path);
  struct state {
    std::mutex mu;
    FILE* f = nullptr;
    bool closed = false;
  };
  std::unique_ptr<state> st_;
};

// A log at path (its directory made first), truncating an existing file; a
// path that is blank after trimming gives the empty log. Opening errors are
// returned unchanged.
Result<hitCSV> newHitCSV(const std::string& path);

}  // namespace cw::cmd
