// The supervisor's server record with stand-in programs for the serve
// child (the real program without its overlay, or shell lines): the
// argument list, the probe that tells our server from other programs and
// other installations, adoption of our own server only (also while it
// saves, and as the holder of the library), a stale lock file, ports bound
// but not listening, a port taken between the pick and the bind by another
// server, starts of the same settings taking turns, the bounded wait for an
// answer, a child that ends before or after it answered, cancelled starts,
// and the stop by interrupt with the kill after the grace. Also the child
// processes themselves: exit texts, a program that cannot run, and a child
// that outlives the thread that asked for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/cobblewisp/child_process.h"
#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/port_owner.h"
#include "cmd/cobblewisp/port_testing.h"
#include "cmd/cobblewisp/server_child.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/app/library_lock.h"
#include "internal/base/chan.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "internal/library/library.h"
#include "internal/dsp/params.h"
#include "internal/server/identity.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cw::testing::TempDirTest;
using cw::testing::WaitFor;
using testing::answersAsOurs;
using testing::portListening;

// A port that was free a moment ago.
int freePort() {
  auto l = http::Listen("127.0.0.1", 0);
  return l ? l->Port() : 0;
}

TEST(ChildProcess, ExitTextsAndAProgramThatCannotRun) {
  struct tc {
    const char* script;
    std::string want;  // "" for success
    int status;        // -1 for a signal
  } cases[] = {
      {"exit 0", "", 0},
      {"exit 3", "exit status 3", 3},
      {"kill -KILL $$", "signal: killed", -1},
      {"kill -INT $$", "signal: interrupt", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = startChild("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(p) << p.error().Text();
    Status s = p->Wait();
    EXPECT_EQ(s ? "" : s.error().Text(), c.want);
    EXPECT_EQ(p->ExitStatus(), c.status);
    p->Signal(SIGKILL);  // ended and reaped: nothing is sent anywhere
  }
  auto missing = startChild("/nonexistent/cobblewisp", {"serve"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/cobblewisp: No such file or directory");
}

TEST(ChildProcess, StandardErrorPassesThroughAndItsLastLineIsKept) {
  struct tc {
    const char* script;
    std::string last;
  } cases[] = {
      {"echo one >&2; echo two >&2", "two"},
      {"printf 'a\\nb\\n\\n  \\n' >&2", "b"},  // blank lines say nothing
      {"printf 'crlf\\r\\n' >&2", "crlf"},
      {"printf 'one\\nno line break' >&2", "no line break"},
      {"echo to-stdout", ""},
  };
  ::testing::internal::CaptureStderr();
  std::vector<std::string> got;
  for (const auto& c : cases) {
    auto p = startChild("/bin/sh", {"-c", c.script});
    if (!p) break;
    (void)p->Wait();
    got.push_back(p->LastErrorLine(5s));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], cases[i].last) << cases[i].script;
  // Every byte reached our own standard error, in order.
  EXPECT_NE(err.find("one\ntwo\na\nb\n\n  \ncrlf\r\none\nno line break"), std::string::npos) << err;
  EXPECT_EQ(err.find("to-stdout"), std::string::npos) << err;
}

TEST(ChildProcess, TheLastLineDoesNotWaitForAProgramTheChildLeftRunning) {
  // The left program holds the child's standard error open after the child's end.
  auto p = startChild("/bin/sh", {"-c", "echo why >&2; sleep 3 & exit 1"});
  ASSERT_TRUE(p) << p.error().Text();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p->Wait().error().Text(), "exit status 1");
  const std::string last = p->LastErrorLine(200ms);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(last, "why");
}

class ChildProcessTest : public TempDirTest {};

TEST_F(ChildProcessTest, KeptBackErrorsPassOrAreDroppedWhenTold) {
  struct tc {
    bool show;
    std::string want;  // what reached our standard error
  } cases[] = {{true, "kept one\nkept two\nafter\n"}, {false, "after\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show);
    const std::string mark = dir.File("go-on");
    fs::remove(mark);
    ::testing::internal::CaptureStderr();
    auto p = startChild("/bin/sh", {"-c", "echo 'kept one' >&2; echo 'kept two' >&2; "
                                          "while [ ! -e " + mark + " ]; do sleep 0.05; done; echo after >&2"},
                        true);
    ASSERT_TRUE(p) << p.error().Text();
    // Its last line is seen while it is kept back.
    EXPECT_TRUE(WaitFor([&] { return p->LastErrorLine(0s) == "kept two"; }));
    p->PassErrors(c.show);
    ASSERT_TRUE(WriteFile(mark, ""));
    EXPECT_TRUE(p->Wait());
    EXPECT_EQ(p->ExitStatus(), 0);
    (void)p->LastErrorLine(5s);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
}

TEST_F(ChildProcessTest, AChildReadsNothingLeadsItsOwnGroupAndOutlivesTheThreadThatStartedIt) {
  // The binding to this process must not follow a short-lived thread.
  childProcess c;
  std::thread([&] {
    auto p = startChild("/bin/sh", {"-c", "readlink /proc/$$/fd/0 >" + dir.File("stdin") +
                                              "; cut -d' ' -f5 /proc/$$/stat >" + dir.File("pgrp") + "; exec sleep 30"});
    ASSERT_TRUE(p) << p.error().Text();
    c = *p;
  }).join();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.File("stdin")).value_or("") == "/dev/null\n"; }));
  // Its own process group: a terminal's interrupt does not reach it beside the supervisor's.
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir.File("pgrp")).value_or("").empty(); }));
  EXPECT_EQ(ReadFile(dir.File("pgrp")).value_or(""), Sprintf("%d\n", c.Pid()));
  EXPECT_FALSE(c.WaitFor(300ms)) << "the child ended with the thread that asked for it";
  c.Signal(SIGKILL);
  EXPECT_EQ(c.Wait().error().Text(), "signal: killed");
}

TEST(ServerChild, ChildArgs) {
  // Never --open: the supervisor opens the page once it answers. Always
  // --strict-port: the child listens where the supervisor waits for it.
  struct tc {
    std::string cfg, lib;
    std::vector<std::string> want;
  } cases[] = {
      {"/d/config.json", "", {"serve", "--overlay", "--port", "8766", "--strict-port", "--config", "/d/config.json"}},
      {"/d/config.json",
       "/d/lib.cwz",
       {"serve", "--overlay", "--port", "8766", "--strict-port", "--config", "/d/config.json", "--library",
        "/d/lib.cwz"}},
      {"", "", {"serve", "--overlay", "--port", "8766", "--strict-port"}},
  };
  for (const auto& c : cases) {
    serverChild sc("/bin/cobblewisp", 8765, c.cfg, c.lib);
    EXPECT_EQ(sc.childArgs(8766), c.want) << c.cfg << " " << c.lib;
  }
}

TEST(ServerChild, PortsThatAnswerAndThePick) {
  EXPECT_FALSE(portListening(0));
  EXPECT_FALSE(portListening(-1));
  auto held = http::Listen("127.0.0.1", 0);
  ASSERT_TRUE(held);
  const int p = held->Port();
  EXPECT_TRUE(portListening(p));
  auto [picked, found] = pickPort(p);
  EXPECT_TRUE(found);
  EXPECT_GT(picked, p);
  EXPECT_LE(picked, p + 19);
  EXPECT_FALSE(portListening(picked));

  // At the top of the range only 65535 is probed; when it answers, nothing is found.
  auto top = http::Listen("127.0.0.1", 65535);
  if (!top) GTEST_SKIP() << "65535 is taken here: " << top.error().Text();
  EXPECT_EQ(pickPort(65535), std::make_pair(65535, false));
}

class ServerChildTest : public TempDirTest {
 protected:
  // A stand-in for the program: sets its interrupt trap, writes its
  // arguments to a file and then runs the given shell lines. The trap comes
  // first so that an interrupt sent once the arguments are seen always
  // meets it.
  std::string fakeExe(const std::string& then, const std::string& trap = "") {
    const std::string exe = dir.File("cobblewisp");
    EXPECT_TRUE(WriteFile(exe, "#!/bin/sh\n" + trap + "\necho \"$*\" >>" + dir.File("args") + "\n" + then + "\n"));
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }
  std::vector<std::string> started() { return testing::standInArgs(dir.Path()); }
  bool startedCount(size_t n) {
    return WaitFor([&] { return started().size() == n; });
  }
  // The real program as the child, with its settings and library in dir.
  serverChild realChild(int base) {
    return serverChild(testing::serveStandIn(dir.Path()), base, dir.File("config.json"), dir.File("lib.cwz"));
  }
  std::string argsFor(int port) {
    return Sprintf("serve --overlay --port %d --strict-port --config %s --library %s", port, dir.File("config.json"),
                   dir.File("lib.cwz"));
  }
};

TEST_F(ServerChildTest, OnlyOurServerAnswersAsOurs) {
  testing::ourServer ours(dir.Path());
  testing::foreignServer foreign;
  testing::silentSocket silent;
  testing::boundOnly bound;
  const int closed = freePort();
  struct tc {
    const char* name;
    int port;
    bool ours;
  } cases[] = {
      {"our management server", ours.port(), true},
      {"another program's HTTP server, 200 to everything", foreign.port(), false},
      {"a socket that never answers", silent.port(), false},
      {"bound, not listening", bound.port(), false},
      {"nothing there", closed, false},
      {"port 0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.port > 0 || std::string(c.name) == "port 0");
    EXPECT_EQ(answersAsOurs(c.port), c.ours);
  }
  // Ours, with this process and the paths it serves.
  EXPECT_EQ(identify(ours.port()), (server::Identity{std::string(dsp::kAlgorithm), int64_t(::getpid()),
                                                      server::CanonicalPath(ours.config()),
                                                      server::CanonicalPath(ours.library())}));
}

// A T made from args, kept alive by the pointer, and the port it holds.
template <class T, class... A>
std::pair<std::shared_ptr<void>, int> holding(const A&... args) {
  auto p = std::make_shared<T>(args...);
  const int port = p->port();
  return {p, port};
}

TEST_F(ServerChildTest, OnlyOurOwnServerOnTheBasePortIsReused) {
  fs::create_directories(dir.File("other"));
  const std::string cfg = dir.File("config.json"), lib = dir.File("lib.cwz");
  struct tc {
    const char* name;
    std::function<std::pair<std::shared_ptr<void>, int>()> hold;  // what holds the base port, and the port
    bool adopted;
    std::string heldBy;  // the library of the cobblewisp server passed over
  } cases[] = {
      {"our server of these settings", [&] { return holding<testing::ourServer>(cfg, lib, 0); }, true, ""},
      {"another installation's server",
       [&] { return holding<testing::ourServer>(dir.File("other/config.json"), dir.File("other/lib.cwz"), 0); }, false,
       server::CanonicalPath(dir.File("other/lib.cwz"))},
      {"a server of these settings over another library",
       [&] { return holding<testing::ourServer>(cfg, dir.File("other.cwz"), 0); }, false,
       server::CanonicalPath(dir.File("other.cwz"))},
      {"another program's HTTP server", [] { return holding<testing::foreignServer>(); }, false, ""},
      {"a socket that never answers", [] { return holding<testing::silentSocket>(); }, false, ""},
      // It cannot be bound, so no child is tried there.
      {"bound, not listening", [] { return holding<testing::boundOnly>(); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.File("args"));
    fs::remove(dir.File("cobblewisp-tray.lock"));
    const auto [held, base] = c.hold();
    ASSERT_GT(base, 0);
    serverChild sc = realChild(base);
    ::testing::internal::CaptureStderr();
    auto p = sc.start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << p.error().Text() << err;
    if (c.adopted) {
      EXPECT_EQ(p->port, base);
      EXPECT_EQ(p->from, serverChild::source::Adopted);
      EXPECT_EQ(p->heldBase, 0);
      EXPECT_FALSE(sc.child());
      EXPECT_TRUE(started().empty());
      continue;
    }
    EXPECT_GT(p->port, base);
    EXPECT_EQ(p->from, serverChild::source::Started);
    EXPECT_EQ(p->heldBase, base);
    EXPECT_EQ(p->heldBy, c.heldBy);
    EXPECT_EQ(sc.portOf(), p->port);
    const auto id = identify(p->port);
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->Serves(cfg, lib)) << id->Config << " " << id->Library;
    const childProcess child = sc.child();
    ASSERT_TRUE(child);
    EXPECT_EQ(id->Pid, child.Pid());
    EXPECT_EQ(started(), std::vector<std::string>{argsFor(p->port)});
    // The port the lock file records: another start of these settings finds it.
    EXPECT_EQ(ReadFile(dir.File("cobblewisp-tray.lock")).value_or(""), Sprintf("%d\n", p->port));
    // The server in use is given again, without a second child.
    auto again = sc.start();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port, p->port);
    EXPECT_EQ(again->from, serverChild::source::InUse);
    EXPECT_EQ(started().size(), 1u);
    ::testing::internal::CaptureStderr();
    sc.stop();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(child.WaitFor(0s));
    EXPECT_TRUE(child.Wait()) << child.Wait().error().Text();
  }
}

TEST_F(ServerChildTest, AStaleLockFileNamingAnotherLibrarysServerIsPassedOver) {
  fs::create_directories(dir.File("other"));
  testing::ourServer other(dir.File("other/config.json"), dir.File("other/lib.cwz"), 0);
  ASSERT_NE(other.port(), 0);
  const int base = freePort();
  ASSERT_TRUE(WriteFile(dir.File("cobblewisp-tray.lock"), Sprintf("%d\n", other.port())));
  serverChild sc = realChild(base);
  ::testing::internal::CaptureStderr();
  auto p = sc.start();
  sc.stop();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->port, base);
  EXPECT_EQ(p->from, serverChild::source::Started);
  EXPECT_EQ(p->heldBase, 0);
  EXPECT_EQ(started(), std::vector<std::string>{argsFor(base)});
  EXPECT_EQ(ReadFile(dir.File("cobblewisp-tray.lock")).value_or(""), Sprintf("%d\n", base));
}

TEST_F(ServerChildTest, ThreePortsBoundButNotListeningAreSkippedWithoutAChildOnThem) {
  testing::boundRow bound(3);
  const int base = bound.first();
  ASSERT_NE(base, 0) << "no three ports in a row could be bound";
  EXPECT_EQ(pickPort(base), std::make_pair(base + 3, true));
  serverChild sc = realChild(base);
  ::testing::internal::CaptureStderr();
  auto p = sc.start();
  sc.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p) << p.error().Text() << err;
  EXPECT_EQ(p->from, serverChild::source::Started);
  EXPECT_EQ(p->heldBase, base);
  EXPECT_EQ(p->heldBy, "");
  // The first child goes to base + 3; only when a test beside this one
  // takes that port first does a second child go to a later one.
  const auto children = started();
  ASSERT_FALSE(children.empty());
  EXPECT_EQ(children.front(), argsFor(base + 3));
  EXPECT_EQ(children.back(), argsFor(p->port));
  EXPECT_GE(p->port, base + 3);
  EXPECT_LT(p->port, base + 20);
  if (children.size() == 1) {
    EXPECT_EQ(err.find("无法监听"), std::string::npos) << err;
  }
}

TEST_F(ServerChildTest, AnotherServersAnswerOnTheChildsPortIsNotTheChilds) {
  // The first child loses its port to another installation's server, which
  // answers there while the child is still on its way to its bind failure.
  const int base = freePort();
  const std::string taken = "cobblewisp: 无法监听 127.0.0.1:$4: listen tcp 127.0.0.1:$4: bind: Address already in use";
  const std::string exe = testing::serveStandIn(
      dir.Path(), Sprintf("if [ \"$4\" = %d ]; then sleep 1; echo \"%s\" >&2; exit %d; fi", base, taken, kExitPortTaken));
  ASSERT_FALSE(exe.empty());
  serverChild sc(exe, base, dir.File("config.json"), dir.File("lib.cwz"));
  std::atomic<int> stops = 0;
  sc.onStopped([&](const std::string&) { stops++; });
  fs::create_directories(dir.File("other"));
  std::optional<testing::ourServer> other;
  std::optional<Result<serverChild::started>> got;
  ::testing::internal::CaptureStderr();
  std::thread t([&] { got = sc.start(); });
  ASSERT_TRUE(startedCount(1));
  other.emplace(dir.File("other/config.json"), dir.File("other/lib.cwz"), base);
  t.join();
  const bool otherListened = other->port() == base;
  sc.stop();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(otherListened) << "the other server could not take the base port";
  ASSERT_TRUE(got && *got) << (got ? (*got).error().Text() : "");
  // The next port that can be bound: base + 1 unless a test beside this one
  // holds it.
  const int next = (*got)->port;
  EXPECT_GT(next, base);
  EXPECT_LT(next, base + 20);
  EXPECT_EQ((*got)->from, serverChild::source::Started);
  EXPECT_EQ((*got)->heldBase, base);
  EXPECT_EQ((*got)->heldBy, server::CanonicalPath(dir.File("other/lib.cwz")));
  EXPECT_EQ(started(), (std::vector<std::string>{argsFor(base), argsFor(next)}));
  EXPECT_EQ(stops, 0) << "a child that never answered was told as stopped";
}

TEST_F(ServerChildTest, OurServerBusySavingItsLibraryIsStillOurs) {
  // Live recognition runs (its state then reads the library's item order)
  // while a change holds the library's write lock, as a long save does.
  const std::string cfg = dir.File("config.json"), lib = dir.File("lib.cwz");
  ASSERT_TRUE(WriteFile(cfg, testing::kQuietSettings));
  {
    auto made = library::New(lib, "忙碌的库");
    library::Item it;
    it.Name = "tone";
    it.Samples.resize(1);
    ASSERT_TRUE(made->AddItem(&it, "", {testing::toneWAV(880, 24000)}));
    ASSERT_TRUE(made->Save());
  }
  ASSERT_TRUE(WriteFile(dir.File("replay.wav"), testing::toneWAV(440, 48000 * 30)));
  testing::ourServer busy(cfg, lib, 0);
  ASSERT_NE(busy.port(), 0);
  http::testing::Client c(busy.port(), 30s);
  auto live = c.Do("POST", "/api/live/start", {{"Content-Type", "application/json"}},
                   "{\"wav\":" + json::Quote(dir.File("replay.wav")) + ",\"realtime\":true}");
  ASSERT_TRUE(live);
  ASSERT_EQ(live->status, 200) << live->body;
  const std::string id = busy.store().Order().at(0);
  Signal holding, release;
  std::thread writer([&] {
    (void)busy.store().Update(id, [&](library::Item&) -> Status {
      holding.Raise();
      release.WaitFor(30s);
      return {};
    });
  });
  ScopeExit letGo([&] {
    release.Raise();
    writer.join();
  });
  ASSERT_TRUE(holding.WaitFor(10s));
  serverChild sc = realChild(busy.port());
  auto p = sc.start();
  sc.stop();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->from, serverChild::source::Adopted);
  EXPECT_EQ(p->port, busy.port());
  EXPECT_TRUE(started().empty()) << "a second server of the same library was started";
}

TEST_F(ServerChildTest, AChildThatFindsTheLibraryHeldGivesWayToTheHoldersServerWhenItIsOurs) {
  const std::string cfg = dir.File("config.json"), lib = dir.File("lib.cwz");
  fs::create_directories(dir.File("other"));
  struct tc {
    const char* name;
    std::string holderConfig;  // "" for a holder that serves nothing
    bool adopted;
  } cases[] = {
      {"a server of these settings", cfg, true},
      {"a server of other settings", dir.File("other/config.json"), false},
      {"a command that writes it", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.File("args"));
    // This process holds the library, with the page of its server, as a
    // serve host would.
    auto lock = app::LibraryLock::Take(lib, c.holderConfig.empty() ? "seed-ruvadidar" : "serve");
    ASSERT_TRUE(lock && lock->Held());
    std::optional<testing::ourServer> holder;
    if (!c.holderConfig.empty()) {
      holder.emplace(c.holderConfig, lib, 0);
      ASSERT_NE(holder->port(), 0);
      ASSERT_TRUE(lock->SetPage(holder->page()));
    }
    const int base = freePort();
    serverChild sc = realChild(base);
    ::testing::internal::CaptureStderr();
    auto p = sc.start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(started(), std::vector<std::string>{argsFor(base)});
    EXPECT_FALSE(sc.child());
    if (c.adopted) {
      ASSERT_TRUE(p) << p.error().Text() << err;
      EXPECT_EQ(p->port, holder->port());
      EXPECT_EQ(p->from, serverChild::source::Adopted);
      EXPECT_EQ(p->heldBase, 0);
      // No failure on the terminal: the child's refusal is not passed on,
      // one line says whose server is used instead.
      EXPECT_EQ(err, Sprintf("[tray] 音效库 %s 正由另一个 cobblewisp 服务器使用（pid %d，管理界面 %s），改用它\n",
                             server::CanonicalPath(lib), ::getpid(), holder->page()));
      // The next start uses it again.
      auto again = sc.start();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->from, serverChild::source::InUse);
      EXPECT_EQ(again->port, holder->port());
      continue;
    }
    ASSERT_FALSE(p);
    // The child's own reason, which names the holder.
    const app::LibraryHolder h{int(::getpid()), c.holderConfig.empty() ? "seed-ruvadidar" : "serve",
                               holder ? holder->page() : ""};
    auto mine = app::LibraryLock::Take(lib, "serve");
    ASSERT_FALSE(mine);
    EXPECT_EQ(p.error().Text(), mine.error().Text());
    EXPECT_EQ(app::LibraryHeldBy(lib), h);
    EXPECT_NE(err.find("cobblewisp: " + mine.error().Text() + "\n[tray] serve 已退出: exit status 1\n"),
              std::string::npos)
        << err;
  }
}

TEST(PortOwner, TheOwnersOfTheSocketsThatTakeALoopbackConnection) {
  // The tables as this (little-endian) machine prints them: each address
  // word as the machine holds it.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 12 1 0 100 0 0 10 0\n"
      "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 13 1 0 100 0 0 10 0\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 14 1 0 100 0 0 10 0\n"
      "   4: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1004        0 15 1 0 20 4 30 10 -1\n";
  EXPECT_EQ(loopbackListenersIn(v4, false, 0x1F90), (std::vector<uid_t>{1000, 1001}));
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  2000        0 21 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  2001        0 22 1 0 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  2002        0 23 1 0 100 0 0 10 0\n"
      "   3: 0000000000000000FFFF00000200007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  2003        0 24 1 0 100 0 0 10 0\n";
  // ::, ::ffff:127.0.0.1; not ::1 or ::ffff:127.0.0.2.
  EXPECT_EQ(loopbackListenersIn(v6, true, 0x1F90), (std::vector<uid_t>{2000, 2001}));
  EXPECT_TRUE(loopbackListenersIn("", false, 0x1F90).empty());

  // This process's own listener, as the system's tables have it.
  auto l = http::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(loopbackListeners(l->Port()), std::vector<uid_t>{::geteuid()});
}

TEST_F(ServerChildTest, AServerOfAnotherUserIsNotUsedWhateverItAnswers) {
  // Any local process may listen on the loopback address and answer as a
  // server of ours over this user's settings and library, on the base port
  // or as the holder of the library whose lock file it planted.
  const std::string cfg = dir.File("config.json"), lib = dir.File("lib.cwz"), lock = lib + ".lock";
  struct tc {
    const char* name;
    bool holdsLibrary;
  } cases[] = {{"on the base port", false}, {"as the library's holder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.File("args"));
    fs::remove(dir.File("cobblewisp-tray.lock"));
    fs::remove(lock);
    if (c.holdsLibrary) {
      ASSERT_TRUE(WriteFile(lock, ""));
      ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
      }
    }
    testing::otherUsersServer other(cfg, lib, 65534, c.holdsLibrary ? lock : "");
    if (other.port() == 0) CW_SKIP_OR_FAIL("the tests run a server as user 65534 as root only");
    ASSERT_TRUE(identify(other.port()) && identify(other.port())->Serves(cfg, lib));
    if (c.holdsLibrary) {
      ASSERT_TRUE(WriteFile(lock, Sprintf("{\"pid\":%d,\"command\":\"serve\",\"page\":\"%s\"}\n", other.pid(),
                                          other.page())));
      ASSERT_EQ(app::LibraryHeldBy(lib), (app::LibraryHolder{other.pid(), "serve", other.page()}));
    }
    const int base = c.holdsLibrary ? freePort() : other.port();
    serverChild sc = realChild(base);
    ::testing::internal::CaptureStderr();
    auto p = sc.start();
    const bool answers = p && identify(p->port) && identify(p->port)->Serves(cfg, lib);
    sc.stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string passedOver =
        Sprintf("[tray] 端口 %d 上的 cobblewisp 服务器以另一个用户 nobody 的身份运行，不使用它\n", other.port());
    EXPECT_NE(err.find(passedOver), std::string::npos) << err;
    if (!c.holdsLibrary) {
      // A child of its own on the next port, as beside another program.
      ASSERT_TRUE(p) << p.error().Text() << err;
      EXPECT_EQ(p->from, serverChild::source::Started);
      EXPECT_GT(p->port, base);
      EXPECT_EQ(started(), std::vector<std::string>{argsFor(p->port)});
      EXPECT_TRUE(answers);
      continue;
    }
    // The child's own reason: the lock file is the other user's.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "音效库 " + lib + " 的锁文件 " + lock +
                                    " 属于另一个用户 nobody，cobblewisp 不会使用别的用户的锁文件；请确认那个用户没有在用这个"
                                    "音效库，再删除这个锁文件（删除不了时请那个用户或管理员删除），然后再试");
    EXPECT_EQ(started(), std::vector<std::string>{argsFor(base)});
  }
}

TEST_F(ServerChildTest, StartsOfTheSameSettingsShareOneChildAndTheSurvivorStartsAnother) {
  struct tc {
    const char* name;
    bool baseHeld;  // by a socket that never answers: the child is on a later port
  } cases[] = {{"base port free", false}, {"base port held", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.File("args"));
    std::optional<testing::silentSocket> silent;
    int base = freePort();
    if (c.baseHeld) base = silent.emplace().port();
    // Two supervisors of the same settings: two records, each with its own lock file handle.
    serverChild first = realChild(base), second = realChild(base);
    ::testing::internal::CaptureStderr();
    std::optional<Result<serverChild::started>> a;
    std::thread t([&] { a = first.start(); });
    // The second start begins while the first one's child is starting.
    ASSERT_TRUE(startedCount(1));
    auto b = second.start();
    t.join();
    ASSERT_TRUE(a && *a) << (a ? (*a).error().Text() : "");
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ((*a)->from, serverChild::source::Started);
    EXPECT_EQ(b->from, serverChild::source::Adopted);
    EXPECT_EQ(b->port, (*a)->port);
    EXPECT_EQ(b->heldBase, c.baseHeld ? base : 0);
    EXPECT_FALSE(second.child());
    EXPECT_EQ(started().size(), 1u) << Join(started(), "\n");

    // The first one quits: the second one's next start makes a child of its own.
    first.stop();
    auto again = second.start();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->from, serverChild::source::Started);
    EXPECT_TRUE(second.child());
    EXPECT_EQ(started().size(), 2u);
    EXPECT_TRUE(answersAsOurs(again->port));
    second.stop();
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(ServerChildTest, ANewChildStopsOnAnInterrupt) {
  const int base = freePort();
  serverChild sc = realChild(base);
  ::testing::internal::CaptureStderr();
  auto p = sc.start();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->port, base);
  EXPECT_EQ(p->heldBase, 0);
  const childProcess c = sc.child();
  ASSERT_TRUE(c);
  EXPECT_EQ(started(), std::vector<std::string>{argsFor(base)});
  sc.stop();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sc.child());
  ASSERT_TRUE(c.WaitFor(0s));
  EXPECT_TRUE(c.Wait()) << c.Wait().error().Text();
  EXPECT_FALSE(portListening(base));
}

TEST_F(ServerChildTest, APortTakenAgainAndAgainEndsTheStartAfterThreeChildren) {
  // A child's exit status tells that it could not bind its port, whatever
  // its last line says.
  const std::string taken = "cobblewisp: 无法监听 127.0.0.1:$4: listen tcp 127.0.0.1:$4: bind: Address already in use";
  struct tc {
    const char* name;
    std::string then;
    size_t children;
    std::string last;  // the failure, with %d for the last child's port
  } cases[] = {
      {"the port's exit status", Sprintf("echo \"%s\" >&2; exit %d", taken, kExitPortTaken), 3,
       "无法监听 127.0.0.1:%d: listen tcp 127.0.0.1:%d: bind: Address already in use"},
      {"the port's exit status without a word", Sprintf("exit %d", kExitPortTaken), 3,
       Sprintf("serve 已退出: exit status %d", kExitPortTaken)},
      {"the words alone", "echo \"" + taken + "\" >&2; exit 1", 1,
       "无法监听 127.0.0.1:%d: listen tcp 127.0.0.1:%d: bind: Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.File("args"));
    serverChild sc(fakeExe(c.then), freePort(), "", "");
    ::testing::internal::CaptureStderr();
    auto p = sc.start();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(p);
    const auto args = started();
    ASSERT_EQ(args.size(), c.children);
    std::vector<int> ports;
    for (const auto& a : args) ports.push_back(std::atoi(Split(a, " ")[3].c_str()));
    for (size_t i = 1; i < ports.size(); i++) EXPECT_LT(ports[i - 1], ports[i]);
    EXPECT_EQ(p.error().Text(), c.last.find("%d") == std::string::npos
                                    ? c.last
                                    : Sprintf(c.last, ports.back(), ports.back()));
    EXPECT_FALSE(sc.child());
  }
}

TEST_F(ServerChildTest, AChildThatNeitherAnswersNorEndsIsStoppedAfterTheWait) {
  serverChild sc(fakeExe("echo $$ >" + dir.File("pid") + "; exec sleep 30"), freePort(), "", "");
  sc.setAnswerWait(300ms);
  ::testing::internal::CaptureStderr();
  auto p = sc.start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "serve 在 0.3 秒内没有应答，已停止");
  EXPECT_NE(err.find("[tray] serve 在 0.3 秒内没有应答，已停止\n"), std::string::npos) << err;
  EXPECT_FALSE(sc.child());
  const pid_t pid = std::atoi(ReadFile(dir.File("pid")).value_or("0").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; })) << "the child still runs";
}

TEST_F(ServerChildTest, AChildThatEndsBeforeItAnswersIsTheStartsFailure) {
  struct tc {
    std::string then, reason;
  } cases[] = {
      // The program's own last line, without its label.
      {"echo '[serve] starting' >&2; echo 'cobblewisp: 打开音效库失败: boom' >&2; exit 1", "打开音效库失败: boom"},
      {"echo 'a line without the label' >&2; exit 2", "a line without the label"},
      {"exit 4", "serve 已退出: exit status 4"},
      // A signal cut it short: its last line is whatever it logged before.
      {"echo '[http] GET / -> 200' >&2; kill -KILL $$", "serve 已退出: signal: killed"},
      {"exit 0", "serve 已退出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
    fs::remove(dir.File("args"));
    const int base = freePort();
    serverChild sc(fakeExe(c.then), base, "", "");
    std::atomic<int> stops = 0;
    sc.onStopped([&](const std::string&) { stops++; });
    ::testing::internal::CaptureStderr();
    auto p = sc.start();
    auto again = sc.start();  // nothing answers: a new child, which fails alike
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.reason);
    EXPECT_FALSE(Is(p.error(), ErrCannotRun()));
    EXPECT_FALSE(sc.child());
    EXPECT_EQ(sc.portOf(), base);  // the port stays recorded
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), c.reason);
    EXPECT_EQ(started().size(), 2u);
    EXPECT_EQ(stops, 0) << "a child that never answered was told as stopped";
    if (c.then.starts_with("echo '[serve]")) {
      // Its lines were passed on before our own line about its end.
      EXPECT_NE(err.find("[serve] starting\ncobblewisp: 打开音效库失败: boom\n[tray] serve 已退出: exit status 1\n"),
                std::string::npos)
          << err;
    }
  }
}

TEST_F(ServerChildTest, AChildThatEndsAfterItAnsweredIsReportedAsStopped) {
  serverChild sc = realChild(freePort());
  std::mutex mu;
  std::vector<std::string> reasons;
  sc.onStopped([&](const std::string& r) {
    std::lock_guard lk(mu);
    reasons.push_back(r);
  });
  ::testing::internal::CaptureStderr();
  auto p = sc.start();
  ASSERT_TRUE(p) << p.error().Text();
  const childProcess c = sc.child();
  ASSERT_TRUE(c);
  c.Signal(SIGKILL);
  const bool reported = WaitFor([&] {
    std::lock_guard lk(mu);
    return !reasons.empty();
  });
  EXPECT_FALSE(sc.child());
  // The next start makes a new child.
  auto again = sc.start();
  sc.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reported);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(reasons, std::vector<std::string>{"serve 已退出: signal: killed"});
  }
  EXPECT_NE(err.find("[tray] serve 已退出: signal: killed\n"), std::string::npos) << err;
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->from, serverChild::source::Started);
  EXPECT_EQ(started().size(), 2u);
}

TEST_F(ServerChildTest, AStoppedChildIsNotReported) {
  serverChild sc = realChild(freePort());
  std::atomic<int> reports = 0;
  sc.onStopped([&](const std::string&) { reports++; });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sc.start());
  const childProcess c = sc.child();
  ASSERT_TRUE(c);
  sc.stop();
  ASSERT_TRUE(c.WaitFor(3s));
  // The waiter has run once the child's standard error has ended; give it that long.
  (void)c.LastErrorLine(3s);
  EXPECT_FALSE(WaitFor([&] { return reports != 0; }, 300ms));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ServerChildTest, AStartEndsWhenCancelledOrWhenItsChildIsStopped) {
  struct tc {
    const char* name;
    std::string trap;
    bool byStop;  // else by the cancel signal
    std::string end;
  } cases[] = {
      {"cancelled", "", false, "signal: interrupt"},
      {"stopped", "", true, "signal: interrupt"},
      {"stopped, the interrupt ignored: killed after the grace", "trap '' INT", true, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.File("args"));
    serverChild sc(fakeExe("exec sleep 30", c.trap), freePort(), "", "");
    sc.setStopGrace(200ms);
    Signal cancel;
    std::optional<Result<serverChild::started>> got;
    ::testing::internal::CaptureStderr();
    std::thread t([&] { got = sc.start(&cancel); });
    ASSERT_TRUE(startedCount(1));
    // Recorded once its start returned, which may come after its first line.
    ASSERT_TRUE(WaitFor([&] { return bool(sc.child()); }));
    const childProcess child = sc.child();
    if (c.byStop) sc.stop();
    else cancel.Raise();
    t.join();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(Is((*got).error(), ErrStartCancelled())) << (*got).error().Text();
    EXPECT_FALSE(sc.child());
    ASSERT_TRUE(child);
    ASSERT_TRUE(child.WaitFor(3s));
    EXPECT_EQ(child.Wait().error().Text(), c.end);
  }
}

TEST_F(ServerChildTest, AProgramThatCannotRunFailsTheStart) {
  serverChild sc(dir.File("missing"), freePort(), "", "");
  auto p = sc.start();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "启动 serve 失败: fork/exec " + dir.File("missing") + ": No such file or directory");
  EXPECT_TRUE(Is(p.error(), ErrCannotRun()));
  EXPECT_FALSE(sc.child());
}

}  // namespace
}  // namespace cw::cmd
