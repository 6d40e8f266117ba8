// An owned file descriptor, closed when its owner goes away, so that a
// descriptor is released on every way out of the code that opened it.
// Move-only; one owner at a time, not for concurrent use.
#pragma once

namespace cw {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (its result ignored) and holds fd instead.
  void Reset(int fd = -1);
  // Closes now and returns close's result (0, or -1 with errno set): for a
  // written file a failed close can mean lost data, so writers check it.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace cw
