/*
 * Builds the JSON report, prints it and optionally stores it, after a delay that can be cut short.
 * A task's thread waits, calls the builder, passes the document to the writer and runs the end
 * callback last. The writer encodes once, so standard output and the file carry the same text.
 */
#include "cmd/cobblewisp/overlay_selfcheck.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "cmd/cobblewisp/overlay_cmd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace cw::cmd {

namespace {

// A failed directory creation is ignored here because the write that follows then fails too, and
// its error is the one returned. A bare name such as "state.json" has an empty parent, so no
// directory is made.
Status writeDump(const std::string& path, const std::string& text) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") (void)MkdirAll(dir);
  return WriteFile(path, text, 0644);
}

}  // namespace

std::string overlaySelfCheck::Encode() const {
  json::Writer w(true, "  ");
  w.BeginObject();
  w.Field("ok", OK);
  w.Field("version", Version);
  w.Field("library", Library);
  w.Field("device", Device);
  w.Field("source", Source);
  w.Field("hits", Hits);
  w.Field("seconds", Seconds);
  w.Key("overlay");
  Overlay.WriteJSON(w);
  w.Field("configPath", ConfigPath);
  if (!DumpPath.empty()) w.Field("dumpPath", DumpPath);
  if (RectDump) {
    w.Key("rectDump");
    RectDump->WriteJSON(w);
  }
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Sprintf("{\"ok\":false,\"error\":%q}", text.error().Text());
  return *text;
}

void writeSelfCheck(const std::string& dumpPath, const overlaySelfCheck& doc) {
  const std::string text = doc.Encode() + "\n";
  printOut("--- overlay selfcheck ---\n" + text);
  if (TrimSpace(dumpPath).empty()) return;
  if (auto st = writeDump(dumpPath, text); !st) {
    const std::string line = Sprintf("[overlay] 写自检文件失败: %v\n", st.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

selfCheckTask::selfCheckTask(int64_t delayMs, std::function<overlaySelfCheck()> build, std::string dumpPath,
                             std::function<void()> done) {
  // Held below a century so that the deadline cannot overflow the clock.
  const auto delay = std::chrono::milliseconds(std::clamp<int64_t>(delayMs, 0, int64_t(100) * 365 * 86400 * 1000));
  task_ = std::jthread([delay, build = std::move(build), dumpPath = std::move(dumpPath),
                        done = std::move(done)](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so the wait returns false both on timeout and on stop;
    // the stop token alone tells them apart.
    if (cv.wait_for(lock, st, delay, [] { return false; }) || st.stop_requested()) return;
    lock.unlock();
    writeSelfCheck(dumpPath, build());
    // Runs on the task's own thread, so it must not destroy the task, which would make the thread
    // join itself.
    if (done) done();
  });
}

}  // namespace cw::cmd
