// The management server over the library of the library benchmark: one
// keep-alive connection asking for the library record, the item listing,
// one item's detail (five WAVs decoded) and a sample range, and a plain
// 404 for the HTTP layer alone, measured per request.
//
// With "--serve PORT" it serves that library on 127.0.0.1:PORT until
// interrupted instead (for load generators such as wrk; see
// bench/server_wrk.sh), printing "ready <pid>" once it listens.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/library_fixture.h"
#include "internal/base/logger.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "internal/server/server.h"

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

int main(int argc, char** argv) {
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
