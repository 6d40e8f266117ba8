// The supervisor's server record with stand-in programs for the serve
// child: the argument list, adoption of whatever answers on the base port,
// the port probe and pick, a child that ends by itself, and the stop by
// interrupt with the kill after the grace. Also the child processes
// themselves: exit texts, a program that cannot run, and a child that
// outlives the thread that asked for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/cobblewisp/child_process.h"
#include "cmd/cobblewisp/server_child.h"
#include "internal/base/chan.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/http/listener.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cw::testing::TempDirTest;
using cw::testing::WaitFor;

// A port that was free a moment ago.
int freePort() {
  auto l = http::Listen("127.0.0.1", 0);
  return l ? l->Port() : 0;
}

TEST(ChildProcess, ExitTextsAndAProgramThatCannotRun) {
  struct tc {
    const char* script;
    std::string want;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = startChild("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(p) << p.error().Text();
    Status s = p->Wait();
    EXPECT_EQ(s ? "" : s.error().Text(), c.want);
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
  // Never --open: the supervisor opens the page once it answers.
  struct tc {
    std::string cfg, lib;
    std::vector<std::string> want;
  } cases[] = {
      {"/d/config.json", "", {"serve", "--overlay", "--port", "8766", "--config", "/d/config.json"}},
      {"/d/config.json",
       "/d/lib.cwz",
       {"serve", "--overlay", "--port", "8766", "--config", "/d/config.json", "--library", "/d/lib.cwz"}},
      {"", "", {"serve", "--overlay", "--port", "8766"}},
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

// A stand-in for the program: sets its interrupt trap, writes its arguments
// to a file and then runs the given shell lines. The trap comes first so that
// an interrupt sent once the arguments are seen always meets it.
class ServerChildTest : public TempDirTest {
 protected:
  std::string fakeExe(const std::string& then, const std::string& trap = "") {
    const std::string exe = dir.File("cobblewisp");
    EXPECT_TRUE(WriteFile(
        exe, "#!/bin/sh\n" + trap + "\necho \"$*\" >>" + dir.File("args") + "\n" + then + "\n"));
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }
  std::vector<std::string> started() {
    auto lines = Split(ReadFile(dir.File("args")).value_or(""), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  bool startedCount(size_t n) {
    return WaitFor([&] { return started().size() == n; });
  }
};

TEST_F(ServerChildTest, WhateverAnswersOnTheBasePortIsReused) {
  auto held = http::Listen("127.0.0.1", 0);
  ASSERT_TRUE(held);
  serverChild sc(fakeExe("exec sleep 30"), held->Port(), dir.File("config.json"), "");
  EXPECT_EQ(sc.portOf(), 0);
  auto p = sc.start();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, held->Port());
  EXPECT_EQ(sc.portOf(), held->Port());
  EXPECT_FALSE(sc.child());
  EXPECT_TRUE(started().empty());
  sc.stop();  // nothing to stop
}

TEST_F(ServerChildTest, ANewChildOnTheFirstSilentPortStopsOnAnInterrupt) {
  const int base = freePort();
  serverChild sc(fakeExe("while :; do sleep 0.05; done", "trap 'exit 0' INT"), base, "/d/config.json", "");
  auto p = sc.start();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, base);
  const childProcess c = sc.child();
  ASSERT_TRUE(c);
  ASSERT_TRUE(startedCount(1));
  EXPECT_EQ(started()[0], Sprintf("serve --overlay --port %d --config /d/config.json", base));

  // The running child's port, without a second child.
  EXPECT_EQ(sc.start().value_or(0), base);
  EXPECT_EQ(sc.child(), c);

  sc.stop();
  EXPECT_FALSE(sc.child());
  ASSERT_TRUE(c.WaitFor(3s));
  EXPECT_TRUE(c.Wait()) << c.Wait().error().Text();
  EXPECT_EQ(started().size(), 1u);
}

TEST_F(ServerChildTest, AChildThatIgnoresTheInterruptIsKilledAfterTheGrace) {
  serverChild sc(fakeExe("exec sleep 30", "trap '' INT"), freePort(), "", "");
  sc.setStopGrace(200ms);
  ASSERT_TRUE(sc.start());
  const childProcess c = sc.child();
  ASSERT_TRUE(startedCount(1));
  sc.stop();
  ASSERT_TRUE(c.WaitFor(3s));
  EXPECT_EQ(c.Wait().error().Text(), "signal: killed");
}

TEST_F(ServerChildTest, AChildThatEndsIsForgottenAndTheNextStartMakesANewOne) {
  const int base = freePort();
  serverChild sc(fakeExe("exit 3"), base, "", "");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sc.start());
  const bool forgotten = WaitFor([&] { return !sc.child(); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(forgotten);
  // (An earlier test's child may report its end here too.)
  EXPECT_NE(err.find("[tray] serve 已退出: exit status 3\n"), std::string::npos) << err;
  EXPECT_EQ(sc.portOf(), base);  // the port stays recorded

  // Nothing answers on the recorded port: a new child.
  ASSERT_TRUE(sc.start());
  EXPECT_TRUE(startedCount(2));
  EXPECT_TRUE(WaitFor([&] { return !sc.child(); }));
}

TEST_F(ServerChildTest, AChildThatEndsByItselfIsReportedWithItsReason) {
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
    serverChild sc(fakeExe(c.then), freePort(), "", "");
    std::mutex mu;
    std::vector<std::string> reasons;
    sc.onUnaskedEnd([&](const std::string& r) {
      std::lock_guard lk(mu);
      reasons.push_back(r);
    });
    ::testing::internal::CaptureStderr();
    auto p = sc.start();
    const bool reported = WaitFor([&] {
      std::lock_guard lk(mu);
      return !reasons.empty();
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE(reported);
    std::lock_guard lk(mu);
    EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
    EXPECT_FALSE(sc.child());
    // Nothing answers: waiting for the page gives the same reason at once.
    auto a = sc.awaitAnswer(*p);
    EXPECT_EQ(a ? "" : a.error().Text(), c.reason);
    if (c.then.starts_with("echo 'cobblewisp")) {
      // Its lines were passed on before our own line about its end.
      EXPECT_NE(err.find("[serve] starting\ncobblewisp: 打开音效库失败: boom\n[tray] serve 已退出: exit status 1\n"),
                std::string::npos)
          << err;
    }
  }
}

TEST_F(ServerChildTest, AStoppedChildIsNotReported) {
  serverChild sc(fakeExe("while :; do sleep 0.05; done", "trap 'exit 0' INT"), freePort(), "", "");
  std::atomic<int> reports = 0;
  sc.onUnaskedEnd([&](const std::string&) { reports++; });
  ASSERT_TRUE(sc.start());
  const childProcess c = sc.child();
  ASSERT_TRUE(startedCount(1));
  sc.stop();
  ASSERT_TRUE(c.WaitFor(3s));
  // The waiter has run once the child's standard error has ended; give it that long.
  (void)c.LastErrorLine(3s);
  EXPECT_FALSE(WaitFor([&] { return reports != 0; }, 300ms));
}

TEST_F(ServerChildTest, TheWaitForThePageEndsWhenItAnswersTheChildEndsOrItIsCancelled) {
  const int port = freePort();
  // A child that is slow to listen: the test listens on its port for it.
  serverChild sc(fakeExe("exec sleep 30"), port, "", "");
  auto p = sc.start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(startedCount(1));
  Signal cancel;
  std::optional<Status> cancelled;
  std::thread w([&] { cancelled = sc.awaitAnswer(port, &cancel); });
  cancel.Raise();
  w.join();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled ? "" : cancelled->error().Text(), "已取消");

  Status answered;
  std::atomic<bool> done = false;
  std::thread a([&] {
    answered = sc.awaitAnswer(port);
    done = true;
  });
  EXPECT_FALSE(WaitFor([&] { return done.load(); }, 300ms)) << "answered before anything listened";
  auto l = http::Listen("127.0.0.1", port);
  EXPECT_TRUE(l) << l.error().Text();
  if (!l) sc.stop();  // the wait then ends with the child
  a.join();
  EXPECT_TRUE(answered) << answered.error().Text();
  sc.stop();
}

TEST_F(ServerChildTest, AProgramThatCannotRunFailsTheStart) {
  serverChild sc(dir.File("missing"), freePort(), "", "");
  auto p = sc.start();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "启动 serve 失败: fork/exec " + dir.File("missing") + ": No such file or directory");
  EXPECT_FALSE(sc.child());
}

}  // namespace
}  // namespace cw::cmd
