// The fixture of the live, match, settings and overlay tests: the server
// fixture with a small library of two synthetic effects (a chirp with two
// grid hints, a noise burst), a recording that holds both, a server that
// can be restarted with a live starter, hooks or an overlay bridge of the
// test's own, a recording overlay bridge, and an event-stream client on a
// raw socket that keeps every message with its arrival time. Tests only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/index/test_library.h"
#include "internal/server/live_hub.h"
#include "internal/server/server.h"
#include "internal/server/server_testing.h"
#include "internal/wav/wav.h"

namespace cw::server::testing {

using Clock = std::chrono::steady_clock;

// A member of a JSON object, or null when it has none.
inline const json::Value& at(const json::Value& v, const char* key) {
  static const json::Value none;
  const json::Value* f = v.Find(key);
  return f ? *f : none;
}

// ------------------------------------------------------------------ sounds

constexpr int kRate = 48000;

inline std::vector<float> chirp(size_t n) {
  std::vector<float> x(n);
  double ph = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    ph += 2 * M_PI * (400 + 6000 * t) / kRate;
    x[i] = float(0.6 * std::exp(-4 * t) * std::sin(ph));
  }
  return x;
}
inline std::vector<float> burst(size_t n) {
  auto x = index::testlib::noise(n, 7, 0.4);
  for (size_t i = 0; i < n; ++i) x[i] *= float(std::exp(-8.0 * double(i) / kRate));
  return x;
}
inline std::vector<float> silence(double seconds) { return std::vector<float>(size_t(seconds * kRate), 0.0f); }
inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline void writeRecording(const std::string& path, const std::vector<float>& x) {
  std::vector<int16_t> s(x.size());
  for (size_t i = 0; i < x.size(); ++i) s[i] = wav::ClampInt16(x[i]);
  ASSERT_TRUE(wav::WriteInt16File(path, kRate, 1, s));
}

// ------------------------------------------------------------ overlay bridge

// Records what the server asks of the overlay; failures are set by the test.
class fakeBridge final : public OverlayBridge {
 public:
  struct shown {
    std::string id, label;
    double score = 0;
    std::vector<OverlayCard> cards;  // empty for a single card
  };

  Status ApplyConfig(const config::OverlayConfig& c) override {
    std::lock_guard lk(mu);
    applied.push_back(c);
    if (!configErr.empty()) return Fail(configErr);
    return {};
  }
  Status ApplyHotkey(const std::string& spec) override {
    std::lock_guard lk(mu);
    hotkeys.push_back(spec);
    if (!hotkeyErr.empty()) return Fail(hotkeyErr);
    return {};
  }
  Status SetVisible(bool v) override {
    std::lock_guard lk(mu);
    if (!visibleErr.empty()) return Fail(visibleErr);
    visible = v;
    return {};
  }
  void ShowCards(const std::string& id, double score, const std::vector<OverlayCard>& cards) override {
    std::lock_guard lk(mu);
    hits.push_back({id, "", score, cards});
  }
  void ShowHit(const std::string& id, const std::string& label, double score) override {
    std::lock_guard lk(mu);
    hits.push_back({id, label, score, {}});
  }
  void State(json::Writer& w) override { w.BeginObject().Field("cards", int64_t(hits.size())).EndObject(); }
  bool Visible() override {
    std::lock_guard lk(mu);
    return visible;
  }

  std::mutex mu;
  bool visible = true;
  std::string configErr, hotkeyErr, visibleErr;
  std::vector<config::OverlayConfig> applied;
  std::vector<std::string> hotkeys;
  std::vector<shown> hits;
};

// -------------------------------------------------------------- event stream

struct sseEvent {
  std::string event;  // "" for a comment or the retry line
  std::string data;   // the payload, or the whole line for the others
  Clock::time_point at;
};

// GET /api/live/stream on a socket of its own. A reader thread de-chunks
// the body and splits it into messages; pause() stops reading (a stalled
// client), resume() reads again. A small receive buffer makes a stall fill
// up quickly.
class sseClient {
 public:
  explicit sseClient(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET /api/live/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAccept: text/event-stream\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~sseClient() {
    quit_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  sseClient(const sseClient&) = delete;
  sseClient& operator=(const sseClient&) = delete;

  void pause() { paused_ = true; }
  void resume() { paused_ = false; }

  // Waits until pred holds for the messages so far.
  bool waitFor(const std::function<bool(const std::vector<sseEvent>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool waitForEvent(const std::string& name, const std::string& dataPart = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitFor([&](const std::vector<sseEvent>& es) { return countOf(es, name, dataPart) > 0; }, limit);
  }
  static size_t countOf(const std::vector<sseEvent>& es, const std::string& name, const std::string& dataPart = "") {
    size_t n = 0;
    for (const auto& e : es)
      if (e.event == name && e.data.find(dataPart) != std::string::npos) n++;
    return n;
  }
  // Whether the server ended the stream (the last chunk, or the connection).
  bool waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }

  std::vector<sseEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::string transcript() {  // the body as received, de-chunked
    std::lock_guard lk(mu_);
    return body_;
  }
  std::string head() {
    std::lock_guard lk(mu_);
    return head_;
  }

 private:
  void readLoop() {
    std::string buf;
    bool inBody = false;
    size_t scanned = 0;
    while (!quit_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      std::lock_guard lk(mu_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      buf.append(b, size_t(n));
      if (!inBody) {
        size_t e = buf.find("\r\n\r\n");
        if (e == std::string::npos) continue;
        head_ = buf.substr(0, e);
        buf.erase(0, e + 4);
        inBody = true;
      }
      for (;;) {  // whole chunks
        size_t le = buf.find("\r\n");
        if (le == std::string::npos) break;
        size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
        if (buf.size() < le + 2 + size + 2) break;
        if (size == 0) ended_ = true;
        body_.append(buf, le + 2, size);
        buf.erase(0, le + 2 + size + 2);
      }
      for (;;) {  // whole messages
        size_t e = body_.find("\n\n", scanned);
        if (e == std::string::npos) break;
        std::string msg = body_.substr(scanned, e - scanned);
        scanned = e + 2;
        sseEvent ev{"", msg, Clock::now()};
        for (const auto& line : Split(msg, "\n")) {
          if (HasPrefix(line, "event: ")) ev.event = line.substr(7);
          if (HasPrefix(line, "data: ")) ev.data = line.substr(6);
        }
        events_.push_back(std::move(ev));
      }
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> quit_{false}, paused_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string head_, body_;
  std::vector<sseEvent> events_;
  bool ended_ = false;
};

// -------------------------------------------------------------------- fixture

// The server fixture over a library of two effects: "aaaaaaaa" 鸣叫 (a chirp,
// threshold 0.6, hints 3X2 with a picture and 2x2 without) and "bbbbbbbb"
// 爆裂 (a noise burst, threshold 0); rec_ holds both, 2 s long.
class LiveTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    library::Item a;
    a.ID = "aaaaaaaa";
    a.Name = "鸣叫";
    a.Threshold = 0.6;
    a.DisplayHints = {{"3X2", "甲", ""}, {"2x2", "乙", ""}};
    a.Samples.resize(1);
    ASSERT_TRUE(store_->AddItem(&a, "", {index::testlib::wavBytes(chirp(24000), kRate, 1)}));
    ASSERT_TRUE(store_->SetHintIcons(a.ID, {pngBytes(8, 8)}));
    library::Item b;
    b.ID = "bbbbbbbb";
    b.Name = "爆裂";
    b.Samples.resize(1);
    ASSERT_TRUE(store_->AddItem(&b, "", {index::testlib::wavBytes(burst(24000), kRate, 1)}));
    ASSERT_TRUE(store_->Save());
    rec_ = dir_ + "/recording.wav";
    writeRecording(rec_, concat({silence(0.3), chirp(24000), silence(0.4), burst(24000), silence(0.3)}));
  }

  // Serves again with options changed by the test (the fixture's server is shut down).
  void restart(const std::function<void(ServerOptions&)>& change) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    (void)srv_->Shutdown(ctx);
    cancel();
    if (thread_.joinable()) thread_.join();
    srv_.reset();
    ServerOptions o;
    o.Store = store_;
    o.Logger = std::make_shared<Logger>(
        [this](std::string_view line) {
          std::lock_guard lk(logMu_);
          log_ += line;
          logCv_.notify_all();
        },
        Logger::None);
    o.Config = config::Load(cfgPath_).value();
    o.ConfigPath = cfgPath_;
    change(o);
    srv_ = Server::New(std::move(o));
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }

  std::optional<Reply> post(const std::string& target, const std::string& body = "") {
    return send("POST", target, body, {{"Content-Type", "application/json"}});
  }
  std::string replayBody(bool realtime, int tickMs = 0) {
    json::Writer w;
    w.BeginObject().Field("wav", rec_).Field("realtime", realtime);
    if (tickMs > 0) w.Field("tickMs", tickMs);
    w.EndObject();
    return w.Text();
  }
  json::Value liveState() {
    auto r = get("/api/live");
    EXPECT_TRUE(r);
    return r ? parse(*r) : json::Value();
  }
  // Waits until the hub no longer runs a session.
  bool idle(std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!srv_->live().runningNow()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string rec_;
};

}  // namespace cw::server::testing
