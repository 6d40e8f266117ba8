// The serve command as a program: the banner, the port rule with a taken
// port, --strict-port, --open (a stand-in xdg-open records its arguments
// and session), the interface on the bound port, and the shutdown on an
// interrupt or terminate signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "cmd/cobblewisp/testutil.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "internal/library/library.h"

extern char** environ;

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::serving;

class ServeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_ + "/config.json";
    library_ = dir_ + "/lib/library.cwz";
    // Recall off, so that these servers stay off the shared audio server and
    // display; its directory in the test's own, should a test turn it on.
    ASSERT_TRUE(WriteFile(config_, "{\"recall\":{\"enabled\":false,\"dir\":" + json::Quote(dir_ + "/cand") + "}}"));
  }
  std::vector<std::string> args(int port, std::vector<std::string> more = {}) {
    std::vector<std::string> a{"serve", "--port", std::to_string(port), "--config", config_, "--library", library_};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // A port that was free a moment ago.
  static int freePort() {
    auto l = http::Listen("127.0.0.1", 0);
    return l ? l->Port() : 0;
  }
  // Whether a server answers on port within the start's limit.
  static bool answers(int port) {
    return cw::testing::WaitFor([&] {
      http::testing::Client probe(port);
      auto r = probe.Do("GET", "/api/identity");
      return r && r->status == 200;
    }, serving::kLimit);
  }
  // A new item named name through the page's interface on port: its status
  // and body ("error" names why it was not saved).
  std::pair<int, std::string> addItem(int port, const std::string& name) {
    http::testing::Client c(port);
    http::testing::Multipart form;
    form.Field("name", name).File("audio", "tone.wav", testing::toneWAV(700, 24000), "audio/wav");
    auto r = c.Do("POST", "/api/items", {{"Content-Type", form.ContentType()}}, form.Body());
    if (!r) return {0, ""};
    return {r->status, r->body};
  }
  // The "error" of an answer's body, or the body when it has none.
  static std::string errorOf(const std::string& body) {
    auto doc = json::Parse(body);
    const json::Value* e = doc ? doc->Find("error") : nullptr;
    return e && e->IsString() ? e->AsString() : body;
  }
  // The names of the items in the library file at path, in order.
  static std::vector<std::string> itemNames(const std::string& path) {
    auto st = library::Open(path);
    EXPECT_TRUE(st) << st.error().Text();
    std::vector<std::string> names;
    if (st)
      for (const auto& i : (*st)->Order()) names.push_back((*st)->Get(i)->Name);
    return names;
  }
  // The message of another writer refused beside the serve of pid on port.
  std::string busyLine(const std::string& library, pid_t pid, int port) const {
    return Sprintf(
        "cobblewisp: 音效库 %s 正由另一个 cobblewisp 进程使用（pid %d，管理界面 http://127.0.0.1:%d/）；"
        "同一个音效库同时只能由一个进程修改，请在那个管理界面里操作，或先退出它\n",
        library, pid, port);
  }
  ::cw::testing::TempDir tmp_{"cw-serve"};
  const std::string dir_ = tmp_.Path();
  std::string config_, library_;
};

TEST_F(ServeCommand, ServesUntilInterrupted) {
  const int port = freePort();
  serving s(args(port));
  ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out << s.err;
  const std::string url = Sprintf("http://127.0.0.1:%d/", port);
  for (const std::string& line : {
           std::string("[serve] cobblewisp P1 音效库管理端\n"),
           Sprintf("[serve] 监听地址   : 127.0.0.1:%d（仅本机，不对外网开放）\n", port),
           "[serve] 管理界面   : " + url + "\n",
           "[serve] API 前缀   : " + url + "api/\n",
           "[serve] 库文件     : " + library_ + "\n",
           std::string("[serve] 库名称     : 未命名音效库\n"),
           std::string("[serve] 现有条目   : 0 个，样本 0 个，文件 "),
           "[serve] 配置文件   : " + config_ + "（来源 flag）\n",
           std::string("[serve] 悬浮窗     : 未开启（加 --overlay 打开原生弹窗）\n"),
       })
    EXPECT_NE(s.out.find(line), std::string::npos) << line << "\n---\n" << s.out;
  EXPECT_TRUE(fs::exists(library_));  // a new library is created at once

  http::testing::Client c(port);
  auto r = c.Do("GET", "/api/library");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(s.waitFor("[http] GET /api/library -> 200", true)) << s.err;
  EXPECT_TRUE(std::regex_search(s.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[http\] GET /api/library)")));

  EXPECT_EQ(s.stop(SIGINT), 0) << s.err;
  EXPECT_NE(s.out.find("\n[serve] 收到退出信号，正在关闭…\n[serve] 已停止，库文件未受影响: " + library_ + "\n"),
            std::string::npos)
      << s.out;
  EXPECT_TRUE(c.ClosedByPeer(2s));  // the idle keep-alive client was let go
}

TEST_F(ServeCommand, ATakenPortMovesToTheNextUnlessStrict) {
  auto held = http::Listen("127.0.0.1", 0);
  ASSERT_TRUE(held);
  const int p = held->Port();
  if (p >= 65535) GTEST_SKIP() << "no port above " << p;
  {
    serving s(args(p, {"--quiet"}));
    ASSERT_TRUE(s.waitFor(Sprintf("[serve] 端口 %d 已被占用，改用 ", p), true)) << s.err;
    std::smatch m;
    std::regex re(Sprintf(R"(\[serve\] 端口 %d 已被占用，改用 (\d+))", p));
    ASSERT_TRUE(std::regex_search(s.err, m, re));
    const int next = std::stoi(m[1]);
    EXPECT_GT(next, p);
    http::testing::Client c(next);
    auto r = c.Do("GET", "/api/library");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(s.stop(SIGTERM), 0);
    EXPECT_EQ(s.out.find("[serve] 监听地址"), std::string::npos);  // --quiet: no banner
  }
  // A status of its own, by which a supervisor knows to try a later port.
  auto strict = testing::RunProgram(args(p, {"--strict-port"}));
  EXPECT_EQ(strict.status, 3);
  EXPECT_EQ(strict.err, Sprintf("cobblewisp: 无法监听 127.0.0.1:%d: listen tcp 127.0.0.1:%d: bind: Address "
                                "already in use\n",
                                p, p));
}

TEST_F(ServeCommand, WithoutADisplayTheOverlayFailsAndTheTrayIsOnlyLogged) {
  auto overlay = testing::RunProgram(args(freePort(), {"--overlay"}), {"DISPLAY="});
  EXPECT_EQ(overlay.status, 1);
  EXPECT_TRUE(overlay.err.starts_with("cobblewisp: 创建悬浮窗失败: XOpenDisplay() 失败: ")) << overlay.err;
  const int port = freePort();
  serving s(args(port, {"--tray", "--quiet"}), {"DISPLAY="});
  EXPECT_TRUE(s.waitFor("[serve] 托盘图标未能创建：XOpenDisplay() 失败: ", true)) << s.err;
  http::testing::Client c(port);
  auto r = c.Do("GET", "/api/library");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(s.stop(SIGINT), 0);
  EXPECT_EQ(s.out.find("托盘图标   : 已创建"), std::string::npos) << s.out;
}

TEST_F(ServeCommand, AnOpenEventStreamDoesNotHoldTheShutdown) {
  const int port = freePort();
  serving s(args(port));
  ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out << s.err;
  http::testing::Client stream(port);
  ASSERT_TRUE(stream.Send(http::testing::Client::Build(port, "GET", "/api/live/stream")));
  std::string got;
  ASSERT_TRUE(stream.ReadUntil("event: hello", &got)) << got;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stop(SIGINT), 0) << s.err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);  // one 5 s shutdown deadline, and the release
  EXPECT_NE(s.out.find("[serve] 已停止，库文件未受影响: "), std::string::npos) << s.out;
}

TEST_F(ServeCommand, RefusesABadPortBeforeAnything) {
  for (const char* bad : {"0", "70000"}) {
    auto r = testing::RunProgram({"serve", "--port", bad, "--config", config_, "--library", library_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Sprintf("cobblewisp: --port 无效: %s（应在 1-65535 之间）\n", bad));
  }
  EXPECT_FALSE(fs::exists(library_));
}

TEST_F(ServeCommand, OpenStartsTheBrowserInItsOwnSession) {
  // A stand-in xdg-open that reports its arguments, its pid and its
  // session on the output it inherits.
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  ASSERT_TRUE(WriteFile(bin + "/xdg-open",
                        "#!/bin/sh\necho \"OPENED $*|$$|$(cut -d' ' -f6 /proc/$$/stat)|\"\n"));
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  const int port = freePort();
  const char* path = std::getenv("PATH");
  serving s(args(port, {"--open", "--quiet"}), {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  ASSERT_TRUE(s.waitFor("|\n")) << s.out << s.err;
  EXPECT_EQ(s.stop(SIGINT), 0);
  const std::string line = s.out.substr(s.out.find("OPENED "));
  auto parts = Split(line.substr(7, line.find('\n') - 7), "|");
  ASSERT_EQ(parts.size(), 4u) << line;
  EXPECT_EQ(parts[0], Sprintf("http://127.0.0.1:%d/", port));
  EXPECT_EQ(parts[1], parts[2]);  // a session leader: started in a session of its own
}

TEST_F(ServeCommand, OneWriterPerLibraryAndNoChangeIsLost) {
  ASSERT_TRUE(WriteFile(dir_ + "/tone.wav", testing::toneWAV(700, 24000)));
  const int first = freePort();
  auto one = std::make_unique<serving>(args(first, {"--quiet"}));
  ASSERT_TRUE(cw::testing::WaitFor([&] {
    http::testing::Client probe(first);
    auto r = probe.Do("GET", "/api/identity");
    return r && r->status == 200;
  }, 60s)) << one->err;
  EXPECT_TRUE(fs::exists(library_ + ".lock"));
  http::testing::Client c1(first);
  // A change through the first server.
  http::testing::Multipart form;
  form.Field("name", "第一个").File("audio", "tone.wav", ReadFile(dir_ + "/tone.wav").value_or(""), "audio/wav");
  auto made = c1.Do("POST", "/api/items", {{"Content-Type", form.ContentType()}}, form.Body());
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  const std::string id = json::Parse(made->body)->Find("id")->AsString();

  // Every other writer refuses at start, naming the first one; a reader works beside it.
  const std::string busy = Sprintf(
      "cobblewisp: 音效库 %s 正由另一个 cobblewisp 进程使用（pid %d，管理界面 http://127.0.0.1:%d/）；"
      "同一个音效库同时只能由一个进程修改，请在那个管理界面里操作，或先退出它\n",
      library_, one->pid(), first);
  {
    serving two(args(freePort()));
    EXPECT_TRUE(two.waitFor("cobblewisp: 音效库 ", true)) << "a second serve of the library runs";
    EXPECT_EQ(two.stop(0), 1) << two.err;
    EXPECT_EQ(two.err, busy);
  }
  for (const std::vector<std::string>& writer :
       {std::vector<std::string>{"seed-ruvadidar", "--library", library_},
        std::vector<std::string>{"merge-ruvadidar", "--library", library_, "--icons", ""}}) {
    auto r = testing::RunProgram(writer);
    EXPECT_EQ(r.status, 1) << writer[0] << ": " << r.out << r.err;
    EXPECT_EQ(r.err, busy) << writer[0];
  }
  auto index = testing::RunProgram({"index", "rebuild", "--library", library_, "--out", dir_ + "/index.bin", "--config", config_});
  EXPECT_EQ(index.status, 0) << index.err;
  EXPECT_NE(index.out.find("[index] 条目数     : 1\n"), std::string::npos) << index.out;

  // Killed outright, the first lets go of the library: the next serve is its
  // writer, and a change through it lands beside the first one's.
  ASSERT_EQ(kill(one->pid(), SIGKILL), 0);
  EXPECT_EQ(one->finish(), -1);
  one.reset();
  const int second = freePort();
  serving three(args(second, {"--quiet"}));
  ASSERT_TRUE(cw::testing::WaitFor([&] {
    http::testing::Client probe(second);
    auto r = probe.Do("GET", "/api/identity");
    return r && r->status == 200;
  }, 60s)) << three.err;
  http::testing::Client c3(second);
  auto renamed = c3.Do("PATCH", "/api/items/" + id, {{"Content-Type", "application/json"}}, "{\"name\":\"改过的名字\"}");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 200) << renamed->body;
  http::testing::Multipart more;
  more.Field("name", "第二个").File("audio", "tone.wav", ReadFile(dir_ + "/tone.wav").value_or(""), "audio/wav");
  auto added = c3.Do("POST", "/api/items", {{"Content-Type", more.ContentType()}}, more.Body());
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201) << added->body;
  EXPECT_EQ(three.stop(SIGINT), 0) << three.err;
  auto st = library::Open(library_);
  ASSERT_TRUE(st) << st.error().Text();
  std::vector<std::string> names;
  for (const auto& i : (*st)->Order()) names.push_back((*st)->Get(i)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"改过的名字", "第二个"}));
}

TEST_F(ServeCommand, ALibraryThroughASymbolicLinkIsSavedWhereItLeadsAndTheLinkStays) {
  // The library kept on another disk, reached through a link beside the settings.
  fs::create_directories(dir_ + "/disk");
  fs::create_directories(dir_ + "/home");
  const std::string real = dir_ + "/disk/real.cwz", link = dir_ + "/home/link.cwz";
  ASSERT_TRUE(library::New(real, "另一块盘上的库")->Save());
  fs::create_symlink("../disk/real.cwz", link);
  library_ = link;
  const int port = freePort();
  serving s(args(port));
  ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out << s.err;
  EXPECT_NE(s.out.find("[serve] 库文件     : " + real + "\n"), std::string::npos) << s.out;
  for (const char* name : {"第一个", "第二个"}) {
    const auto [status, body] = addItem(port, name);
    ASSERT_EQ(status, 201) << body;
  }
  EXPECT_TRUE(fs::is_symlink(link)) << "a save replaced the link";
  EXPECT_EQ(fs::read_symlink(link), "../disk/real.cwz");
  EXPECT_EQ(itemNames(real), (std::vector<std::string>{"第一个", "第二个"}));
  // Every name of the library meets the server's lock, after its saves too.
  for (const std::string& name : {link, real}) {
    auto r = testing::RunProgram({"seed-ruvadidar", "--library", name});
    EXPECT_EQ(r.status, 1) << name << ": " << r.out << r.err;
    EXPECT_EQ(r.err, busyLine(real, s.pid(), port)) << name;
  }
  EXPECT_FALSE(fs::exists(link + ".lock"));
  EXPECT_EQ(s.stop(SIGINT), 0) << s.err;
  EXPECT_EQ(itemNames(link).size(), 2u);
}

TEST_F(ServeCommand, ALockFileTakenAwayUnderAServerLosesNoChangeWithoutAnError) {
  const std::string lock = library_ + ".lock";
  const int firstPort = freePort();
  serving first(args(firstPort, {"--quiet"}));
  ASSERT_TRUE(answers(firstPort)) << first.err;
  // Deleted, as a user cleaning up a "stale" lock does: the next save takes
  // it again and says so, and a second writer is refused as before.
  ASSERT_TRUE(fs::remove(lock));
  EXPECT_EQ(addItem(firstPort, "甲").first, 201);
  EXPECT_TRUE(first.waitFor(Sprintf("[serve] 音效库 %s 的锁文件 %s 不见了（被删除了？），已重新创建并锁定\n", library_,
                                    lock),
                            true))
      << first.err;
  auto seed = testing::RunProgram({"seed-ruvadidar", "--library", library_});
  EXPECT_EQ(seed.status, 1) << seed.out;
  EXPECT_EQ(seed.err, busyLine(library_, first.pid(), firstPort));

  // Deleted again, and a second server starts on the library meanwhile:
  // the first one's changes are refused with the second one named, the
  // second one's are saved.
  ASSERT_TRUE(fs::remove(lock));
  const int secondPort = freePort();
  auto second = std::make_unique<serving>(args(secondPort, {"--quiet"}));
  ASSERT_TRUE(answers(secondPort)) << second->err;
  const std::string takenOver = Sprintf(
      "写库失败: 音效库 %s 的锁文件被删除或替换过，现在由另一个 cobblewisp 进程（pid %d，管理界面 "
      "http://127.0.0.1:%d/）持有；这次修改没有写入音效库文件。同一个音效库同时只能由一个进程修改：请在那个进程里"
      "修改，或等它结束后重新启动这个进程",
      library_, second->pid(), secondPort);
  const auto [refused, why] = addItem(firstPort, "乙");
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(errorOf(why), takenOver);
  EXPECT_EQ(addItem(secondPort, "丙").first, 201);
  // The second one gone, the first one's saves stay refused: the second
  // may have saved what the first would undo.
  const pid_t secondPid = second->pid();
  EXPECT_EQ(second->stop(SIGINT), 0) << second->err;
  second.reset();
  const auto [still, stillWhy] = addItem(firstPort, "丁");
  EXPECT_EQ(still, 409);
  EXPECT_EQ(errorOf(stillWhy),
            Sprintf("写库失败: 音效库 %s 的锁文件被删除或替换过，另一个 cobblewisp 进程（pid %d，管理界面 "
                    "http://127.0.0.1:%d/）在这期间持有过它，可能已经改过音效库文件；为了不覆盖那些修改，这次修改没有"
                    "写入音效库文件。请重新启动这个进程，它会重新读入音效库",
                    library_, secondPid, secondPort));
  // Removed once more, as one clears a stale lock: the first one takes it
  // again, and its save is still refused, since the library file is the
  // second one's, which it never read.
  ASSERT_TRUE(fs::remove(lock));
  const auto [again, againWhy] = addItem(firstPort, "戊");
  EXPECT_EQ(again, 409);
  EXPECT_EQ(errorOf(againWhy), "写库失败: 音效库文件 " + library_ +
                                   " 在本进程读入或上次保存之后被另一个程序替换了；为了不覆盖那个程序写入的内容，这次修改"
                                   "没有写入音效库文件。请重新启动这个进程，它会重新读入音效库");
  EXPECT_EQ(first.stop(SIGINT), 0) << first.err;
  EXPECT_EQ(itemNames(library_), (std::vector<std::string>{"甲", "丙"}));
}

TEST_F(ServeCommand, AHeldLockFileTheNextWriterCannotOpenRefusesIt) {
  // As a user: the tests run as root, whom file modes do not stop.
  std::string exe = CW_EXE;
  std::vector<std::string> asUser;
  const std::string data = dir_ + "/user";
  fs::create_directories(data);
  if (::geteuid() == 0) {
    exe = cw::testing::ShellOutput("command -v setpriv");
    while (!exe.empty() && exe.back() == '\n') exe.pop_back();
    if (exe.empty()) CW_SKIP_OR_FAIL("setpriv (util-linux) is needed to run a writer as a user");
    asUser = {"--reuid=65534", "--regid=65534", "--clear-groups", CW_EXE};
    auto probe = testing::RunProgram({"--reuid=65534", "--regid=65534", "--clear-groups", CW_EXE, "version"}, {}, exe);
    if (probe.status != 0) CW_SKIP_OR_FAIL("cannot run the program as user 65534 here: " + probe.err);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  }
  auto as = [&](std::vector<std::string> a) {
    a.insert(a.begin(), asUser.begin(), asUser.end());
    return a;
  };
  const std::string lib = data + "/lib.cwz", lock = lib + ".lock";
  const int port = freePort();
  serving holder(as({"serve", "--port", std::to_string(port), "--config", config_, "--library", lib, "--quiet"}), {},
                 exe);
  ASSERT_TRUE(answers(port)) << holder.err;
  struct stat sb {};
  ASSERT_EQ(::stat(lock.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u) << "whoever may read the lock file could hold it";
  const std::string before = ReadFile(lib).value_or("");
  ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
  const std::string refused = Sprintf(
      "cobblewisp: 音效库 %s 的锁文件 %s 打不开（open %s: permission denied）；请把它改成运行 cobblewisp 的用户所有、"
      "可以读写（chmod 600），或确认没有别的 cobblewisp 进程在用这个音效库后删除它，再试一次\n",
      lib, lock, lock);
  auto seed = testing::RunProgram(as({"seed-ruvadidar", "--library", lib}), {}, exe);
  EXPECT_EQ(seed.status, 1) << seed.out;
  EXPECT_EQ(seed.err, refused);
  {
    serving second(as({"serve", "--port", std::to_string(freePort()), "--config", config_, "--library", lib, "--quiet"}),
                   {}, exe);
    // One that goes on would serve until stopped.
    const bool stopped = second.waitFor(refused, true);
    EXPECT_EQ(second.stop(stopped ? 0 : SIGKILL), 1) << second.err;
    EXPECT_EQ(second.err, refused);
  }
  EXPECT_EQ(ReadFile(lib).value_or(""), before) << "the library changed under its server";
  ::chmod(lock.c_str(), 0600);
  EXPECT_EQ(holder.stop(SIGINT), 0) << holder.err;
}

}  // namespace
}  // namespace cw::cmd
