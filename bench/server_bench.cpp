// The management server over the library of the library benchmark: one
// keep-alive connection asking for the library record, the item listing,
// one item's detail (five WAVs decoded) and a sample range, and a plain
// 404 for the HTTP layer alone, measured per request.
//
// The live event stream end to end on 127.0.0.1 (over a library of its
// own, 100 items): from a message published by the live hub to its bytes at
// stream clients (median and p99 with 1 and with 20 clients), and
// recognition's own cost in the server's live session with 20 stream
// clients attached beside none (unpaced: the real-time factor; paced:
// processing time per 20 ms).
//
// With "--serve PORT" it serves that library on 127.0.0.1:PORT until
// interrupted instead (for load generators such as wrk; see
// bench/server_wrk.sh), printing "ready <pid>" once it listens.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "bench/library_fixture.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/strings.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "internal/library/library.h"
#include "internal/server/live_hub.h"
#include "internal/server/server.h"
#include "internal/wav/wav.h"

namespace {

using namespace cw;
using namespace cw::bench;

struct Served {
  std::shared_ptr<library::Store> store;
  std::shared_ptr<server::Server> srv;
  std::thread thread;
  int port = 0;

  explicit Served(int wantPort) {
    auto st = library::Open(libraryFixture().file);
    if (!st) std::abort();
    store = *st;
    server::ServerOptions o;
    o.Store = store;
    o.Logger = std::make_shared<Logger>(nullptr, Logger::None);  // the request log costs nothing here
    srv = server::Server::New(std::move(o));
    auto l = http::Listen("127.0.0.1", wantPort);
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().c_str());
      std::exit(1);
    }
    port = l->Port();
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  }
  ~Served() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)srv->Shutdown(ctx);
    cancel();
    thread.join();
  }
};

Served& served() {
  static Served s(0);
  return s;
}

void run(benchmark::State& state, const std::string& target, int want,
         std::vector<std::pair<std::string, std::string>> h = {}) {
  Served& s = served();
  http::testing::Client c(s.port);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Do("GET", target, h);
    if (!r || r->status != want) {
      state.SkipWithError("request failed");
      return;
    }
    bytes += int64_t(r->body.size());
  }
  state.SetBytesProcessed(bytes);
}

void BM_Library(benchmark::State& state) { run(state, "/api/library", 200); }
BENCHMARK(BM_Library)->Unit(benchmark::kMicrosecond);

// The HTTP layer alone: a plain 404.
void BM_NotFound(benchmark::State& state) { run(state, "/nothing", 404); }
BENCHMARK(BM_NotFound)->Unit(benchmark::kMicrosecond);

void BM_Items(benchmark::State& state) { run(state, "/api/items", 200); }
BENCHMARK(BM_Items)->Unit(benchmark::kMicrosecond);

void BM_ItemDetail(benchmark::State& state) {
  run(state, "/api/items/" + served().store->Order().front(), 200);
}
BENCHMARK(BM_ItemDetail)->Unit(benchmark::kMicrosecond);

void BM_SampleRange(benchmark::State& state) {
  run(state, "/api/items/" + served().store->Order().front() + "/samples/3.wav", 206, {{"Range", "bytes=0-65535"}});
}
BENCHMARK(BM_SampleRange)->Unit(benchmark::kMicrosecond);

}  // namespace

// ------------------------------------------------------------- live event stream

namespace {

using namespace cw;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kItems = 100;
constexpr int kReplaySeconds = 30;

std::string wavBytes(const std::vector<float>& x) {
  std::vector<int16_t> s(x.size());
  for (size_t i = 0; i < x.size(); ++i) s[i] = wav::ClampInt16(x[i]);
  std::string out;
  wav::StringWriter w(out);
  if (!wav::WriteInt16(w, kRate, 1, s)) std::abort();
  return out;
}

std::vector<float> chirp(size_t n) {
  std::vector<float> x(n);
  double ph = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    ph += 2 * M_PI * (400 + 6000 * t) / kRate;
    x[i] = float(0.6 * std::exp(-4 * t) * std::sin(ph));
  }
  return x;
}

// A decaying noise burst of its own colour for every seed.
std::vector<float> burst(size_t n, uint32_t seed) {
  std::mt19937 rng{seed};
  std::normal_distribution<float> nd(0, 0.4f);
  std::vector<float> x(n);
  float prev = 0;
  const float keep = float(seed % 10) / 10.0f;
  for (size_t i = 0; i < n; ++i) {
    prev = keep * prev + (1 - keep) * nd(rng);
    x[i] = prev * float(std::exp(-8.0 * double(i) / kRate));
  }
  return x;
}

// One server over a library of kItems effects and a recording with a chirp
// every 2 s, for the whole run.
struct benchServer {
  std::string dir, rec, rec10;  // 30 s and its first 10 s
  std::shared_ptr<server::Server> srv;
  std::thread serving;
  int port = 0;

  benchServer() {
    char t[] = "/tmp/cw-server-bench-XXXXXX";
    dir = ::mkdtemp(t);
    auto st = library::New(dir + "/library.cwz", "bench");
    for (int i = 0; i < kItems; i++) {
      library::Item it;
      it.Name = Sprintf("效果%d", i);
      it.Samples.resize(1);
      if (!st->AddItem(&it, "", {wavBytes(i == 0 ? chirp(kRate / 2) : burst(kRate / 4, uint32_t(i)))})) std::abort();
    }
    if (!st->Save()) std::abort();
    std::vector<float> x(size_t(kReplaySeconds) * kRate);
    std::mt19937 rng{1};
    std::normal_distribution<float> nd(0, 0.001f);
    for (auto& v : x) v = nd(rng);
    const auto c = chirp(kRate / 2);
    for (int p = 0; p + 2 <= kReplaySeconds; p += 2)
      for (size_t i = 0; i < c.size(); ++i) x[size_t(p + 1) * kRate + i] += c[i];
    std::vector<int16_t> s(x.size());
    for (size_t i = 0; i < x.size(); ++i) s[i] = wav::ClampInt16(x[i]);
    rec = dir + "/recording.wav";
    rec10 = dir + "/recording10.wav";
    if (!wav::WriteInt16File(rec, kRate, 1, s)) std::abort();
    s.resize(size_t(10) * kRate);
    if (!wav::WriteInt16File(rec10, kRate, 1, s)) std::abort();

    server::ServerOptions o;
    o.Store = st;
    o.Logger = std::make_shared<Logger>([](std::string_view) {}, Logger::None);
    o.Config = config::Default();
    o.ConfigPath = dir + "/config.json";
    srv = server::Server::New(std::move(o));
    auto l = http::Listen("127.0.0.1", 0);
    if (!l) std::abort();
    port = l->Port();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
    if (!srv->live().indexFor("")) std::abort();  // the index exists before any measurement
  }
  ~benchServer() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)srv->Shutdown(ctx);
    cancel();
    serving.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

benchServer& bench() {
  static benchServer s;
  return s;
}

// One stream client: reads the stream on its own thread and notes when each
// "bench" message with sequence number n has arrived.
class streamClient {
 public:
  explicit streamClient(int port) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const std::string req = "GET /api/live/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::send(fd_.Get(), req.data(), req.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] { loop(); });
  }
  ~streamClient() {
    quit_ = true;
    reader_.join();
  }
  // Waits until message n has arrived; its arrival time.
  Clock::time_point waitFor(int64_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return seen_ >= n; });
    return at_;
  }
  bool ready() { return hello_.load(); }

 private:
  void loop() {
    std::string buf;
    char b[65536];
    while (!quit_) {
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_.Get(), b, sizeof b, 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      buf.append(b, size_t(n));
      // Only the sequence numbers matter: "data: {"n":K," marks message K.
      size_t pos;
      while ((pos = buf.find("\n\n")) != std::string::npos) {
        std::string_view msg(buf.data(), pos);
        if (msg.find("event: hello") != std::string_view::npos) hello_ = true;
        size_t d = msg.find("data: {\"n\":");
        if (d != std::string_view::npos) {
          const int64_t k = std::strtoll(msg.data() + d + 11, nullptr, 10);
          std::lock_guard lk(mu_);
          seen_ = k;
          at_ = now;
          cv_.notify_all();
        }
        buf.erase(0, pos + 2);
      }
    }
  }

  UniqueFd fd_;
  std::thread reader_;
  std::atomic<bool> quit_{false}, hello_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t seen_ = -1;
  Clock::time_point at_;
};

std::vector<std::unique_ptr<streamClient>> connect(int n) {
  std::vector<std::unique_ptr<streamClient>> cs;
  for (int i = 0; i < n; i++) cs.push_back(std::make_unique<streamClient>(bench().port));
  for (auto& c : cs)
    while (!c->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cs;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A message the size of a tick record (about 1.2 KB), published by the hub
// and awaited at every client.
void BM_PublishToStreamClients(benchmark::State& state) {
  auto clients = connect(int(state.range(0)));
  server::liveHub& hub = bench().srv->live();
  const std::string pad(1200, 'x');
  std::vector<double> us;
  static int64_t seq = 0;
  for (auto _ : state) {
    const int64_t n = ++seq;
    const auto t0 = Clock::now();
    hub.publish("bench", [&](json::Writer& w) { w.BeginObject().Field("n", n).Field("pad", pad).EndObject(); });
    for (auto& c : clients)
      us.push_back(std::chrono::duration<double, std::micro>(c->waitFor(n) - t0).count());
  }
  state.counters["medianUs"] = percentile(us, 0.5);
  state.counters["p99Us"] = percentile(us, 0.99);
}
BENCHMARK(BM_PublishToStreamClients)->Arg(1)->Arg(20)->Iterations(2000)->UseRealTime();

// A replay through the server's live session with `clients` stream
// clients reading every message and `stalled` subscribers that never read.
// Unpaced (30 s of audio as fast as it goes, over 2,000 ticks a second):
// the real-time factor. Paced (10 s at real-time speed, 20 ticks a second
// as in use): recognition's processing time per 20 ms of audio.
void replayWith(benchmark::State& state, bool realtime) {
  auto clients = connect(int(state.range(0)));
  server::liveHub& hub = bench().srv->live();
  std::vector<server::liveSubPtr> stalled;
  for (int i = 0; i < state.range(1); i++) stalled.push_back(hub.subscribe());
  double rtf = 0, ms20 = 0;
  int64_t runs = 0, events = 0, dropped = 0;
  for (auto _ : state) {
    server::LiveConfig cfg;
    cfg.WAV = realtime ? bench().rec10 : bench().rec;
    cfg.Realtime = realtime;
    if (!hub.start(cfg)) std::abort();
    while (hub.runningNow()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const server::LiveStateDTO st = hub.state();
    rtf += st.Stats.AudioSeconds / (st.Stats.ElapsedMs / 1000);
    ms20 += st.Stats.MsPer20msAudio;
    events = st.EventCount;
    dropped += st.Stats.Dropped;
    runs++;
  }
  for (auto& s : stalled) hub.unsubscribe(s);
  if (!realtime) state.counters["realtimeFactor"] = rtf / double(runs);
  state.counters["msPer20msAudio"] = ms20 / double(runs);
  state.counters["events"] = double(events);
  state.counters["droppedBlocks"] = double(dropped);
}
void BM_UnpacedReplay(benchmark::State& state) { replayWith(state, false); }
void BM_RealtimeReplay(benchmark::State& state) { replayWith(state, true); }
BENCHMARK(BM_UnpacedReplay)
    ->ArgNames({"clients", "stalled"})
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({0, 20})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealtimeReplay)
    ->ArgNames({"clients", "stalled"})
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({0, 20})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// ------------------------------------------------------------- load

namespace {

// One client of the load: asks for the path again and again, on one
// connection kept alive or on a new connection per request (which the
// server closes after its answer); counts whole 2xx answers.
struct loadClient {
  int port;
  std::string request;
  bool keepAlive;
  int64_t answered = 0, failed = 0;

  UniqueFd dial() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.Reset();
    return fd;
  }

  // One answer: its head, then Content-Length bytes; false on a broken
  // connection or an answer that is not 2xx.
  static bool readAnswer(int fd, std::string& buf) {
    char b[65536];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      buf.append(b, size_t(n));
    }
    const bool ok = buf.size() > 12 && buf[9] == '2';
    size_t length = 0;
    const std::string head = ToLower(buf.substr(0, end));
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = size_t(std::strtoull(head.c_str() + at + 17, nullptr, 10));
    const size_t whole = end + 4 + length;
    while (buf.size() < whole) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      buf.append(b, size_t(n));
    }
    buf.erase(0, whole);
    return ok;
  }

  void run(const std::atomic<bool>& stop) {
    UniqueFd fd;
    std::string buf;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!fd.Valid()) {
        fd = dial();
        buf.clear();
        if (!fd.Valid()) {
          failed++;
          continue;
        }
      }
      const bool sent = ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
      if (sent && readAnswer(fd.Get(), buf)) answered++;
      else {
        failed++;
        fd.Reset();
        continue;
      }
      if (!keepAlive) {
        // The server closes first, so that its side keeps the closed port.
        char b[256];
        while (::recv(fd.Get(), b, sizeof b, 0) > 0) {
        }
        fd.Reset();
      }
    }
  }
};

// --load PORT PATH CONNECTIONS keep|close SECONDS: prints the answered
// requests per second, the answered requests and the failures.
int load(int port, const std::string& path, int conns, bool keepAlive, double seconds) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!keepAlive) req += "Connection: close\r\n";
  req += "\r\n";
  std::vector<loadClient> clients(size_t(conns), loadClient{port, req, keepAlive});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (auto& c : clients) threads.emplace_back([&c, &stop] { c.run(stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  int64_t answered = 0, failed = 0;
  for (const auto& c : clients) answered += c.answered, failed += c.failed;
  std::printf("%.0f %lld %lld\n", double(answered) / took, (long long)answered, (long long)failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--load") == 0)
    return load(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::strcmp(argv[5], "keep") == 0,
                std::atof(argv[6]));
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread after this one too
    Served s(std::atoi(argv[2]));
    std::printf("ready %d\n", int(::getpid()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
