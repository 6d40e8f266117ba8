// One keyboard poll per display for the global hotkeys of the whole
// process, for the keys whose presses no grab delivers: a combination that
// another client holds, and a key held since before its modifiers changed
// (until it is let go). While any key is watched, one thread with its own
// connection reads the keyboard every 20 ms with one XQueryKeymap for every
// watched key, whichever component watches it; while none is, the thread
// sleeps and reads nothing.
//
// A watcher hears of its key when the watch starts and then each time the
// key goes down or up, with the modifiers held at that moment (keys::kMod*).
//
// Threading: a KeyWatcher may be used from any thread. Its reports come on
// the poll's thread, one at a time, and may call Watch and Unwatch; none
// comes once its destructor has returned, which must not run inside one.
// Process-wide state: the polls, one per display name, each ending with the
// last watcher of its display.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/x11/event_loop.h"

namespace cw::x11 {

inline constexpr std::chrono::milliseconds kKeyPollPeriod{20};

class KeyWatcher {
 public:
  using Report = std::function<void(int id, bool down, uint32_t mods)>;

  // Watches keys of the display named by display (empty: $DISPLAY).
  KeyWatcher(std::string display, Report report);
  ~KeyWatcher();
  KeyWatcher(const KeyWatcher&) = delete;
  KeyWatcher& operator=(const KeyWatcher&) = delete;

  // Polls vk under id (a watched id starts again, with a first report). The
  // display's poll starts with its first watch; it fails when its
  // connection does not open ("XOpenDisplay(...) 失败: ...") or has been lost.
  Status Watch(int id, uint32_t vk);
  void Unwatch(int id);
  bool Watching(int id) const;

  struct poll;

 private:
  std::shared_ptr<poll> poll_;
  const uint64_t serial_;
  const Report report_;
};

// The polls of the process whose thread reads the keyboard now, on every
// display: 0 while nothing is watched.
int ActiveKeyPolls();

// A desktop component's watches, whose reports its own loop takes: each
// report is queued and msg posted to the loop, whose handler of msg calls
// Drain. The watcher is made with the first watch.
//
// Threading: Watch, Unwatch and Close from any thread; Drain on the loop's.
class PolledKeys {
 public:
  using Report = KeyWatcher::Report;
  PolledKeys(EventLoop& loop, int msg) : loop_(loop), msg_(msg) {}
  ~PolledKeys() { Close(); }
  PolledKeys(const PolledKeys&) = delete;
  PolledKeys& operator=(const PolledKeys&) = delete;

  Status Watch(const std::string& display, int id, uint32_t vk);
  void Unwatch(int id);
  // The reports queued so far, in order.
  void Drain(const Report& f);
  // Ends every watch: nothing is queued afterwards.
  void Close();

 private:
  EventLoop& loop_;
  const int msg_;
  std::mutex mu_;
  std::unique_ptr<KeyWatcher> watcher_;
  std::deque<std::tuple<int, bool, uint32_t>> queued_;
};

}  // namespace cw::x11
