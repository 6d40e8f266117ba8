#include "internal/app/library_lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/library/library.h"
#include "internal/library/test_util.h"

namespace cw::app {
namespace {

namespace fs = std::filesystem;
using cw::testing::TempDirTest;

class LibraryLockTest : public TempDirTest {
 protected:
  std::string lib() const { return dir.File("data/library.cwz"); }
};

TEST_F(LibraryLockTest, ASecondWriterIsRefusedWithTheFirstOnesProcessAndPage) {
  auto first = LibraryLock::Take(lib(), "serve");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(first->Warnings(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(dir.File("data")));  // the library's folder is made for it
  EXPECT_TRUE(fs::exists(lib() + ".lock"));
  const int pid = int(::getpid());
  EXPECT_EQ(LibraryHeldBy(lib()), (LibraryHolder{pid, "serve", ""}));

  struct tc {
    const char* name;
    std::string page;  // set by the holder before the second try
    std::string says;
  } cases[] = {
      {"before it listens", "",
       Sprintf("音效库 %s 正由另一个 cobblewisp 进程使用（pid %d，serve）；同一个音效库同时只能由一个进程修改，"
               "请等它结束后再试",
               lib(), pid)},
      {"a server with its page", "http://127.0.0.1:8765/",
       Sprintf("音效库 %s 正由另一个 cobblewisp 进程使用（pid %d，管理界面 http://127.0.0.1:8765/）；"
               "同一个音效库同时只能由一个进程修改，请在那个管理界面里操作，或先退出它",
               lib(), pid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.page.empty()) {
      ASSERT_TRUE(first->SetPage(c.page));
    }
    EXPECT_EQ(LibraryHeldBy(lib()), (LibraryHolder{pid, "serve", c.page}));
    auto second = LibraryLock::Take(lib(), "seed-ruvadidar");
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrLibraryBusy()));
    EXPECT_EQ(second.error().Text(), c.says);
  }

  // Moved about, it is still held; gone, the library is free again.
  std::optional<LibraryLock> moved(std::move(*first));
  *first = LibraryLock();
  EXPECT_FALSE(LibraryLock::Take(lib(), "serve"));
  moved.reset();
  EXPECT_EQ(LibraryHeldBy(lib()), std::nullopt);
  auto again = LibraryLock::Take(lib(), "merge-ruvadidar");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Held());
  EXPECT_EQ(LibraryHeldBy(lib()), (LibraryHolder{pid, "merge-ruvadidar", ""}));
}

TEST_F(LibraryLockTest, EveryNameOfOneLibraryMeetsTheSameLock) {
  fs::create_directories(dir.File("data"));
  ASSERT_TRUE(WriteFile(lib(), "x"));
  fs::create_symlink(lib(), dir.File("link.cwz"));
  auto held = LibraryLock::Take(lib(), "serve");
  ASSERT_TRUE(held && held->Held());
  for (const std::string& other : {dir.File("link.cwz"), dir.File("data/../data/./library.cwz")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(LibraryLockPath(other), lib() + ".lock");
    EXPECT_TRUE(LibraryHeldBy(other));
    auto second = LibraryLock::Take(other, "serve");
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrLibraryBusy()));
  }
}

TEST_F(LibraryLockTest, WhereNoLockCanBeMadeTheWriterGoesOnWithAWarning) {
  fs::create_directories(dir.File("ro"));
  ASSERT_TRUE(WriteFile(dir.File("file"), "x"));
  struct tc {
    const char* name;
    std::string library;
    bool readOnly;  // its folder read-only while the lock is taken
  } cases[] = {
      {"a folder that cannot be written", dir.File("ro/library.cwz"), true},
      {"a folder that cannot be made", dir.File("file/data/library.cwz"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<LibraryLock>> l;
    {
      std::optional<cw::testing::ScopedReadOnlyDir> ro;
      if (c.readOnly) ro.emplace(dir.File("ro"));
      l = LibraryLock::Take(c.library, "serve");
    }
    ASSERT_TRUE(*l) << (*l).error().Text();
    EXPECT_FALSE((*l)->Held());
    const auto w = (*l)->Warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("无法锁定音效库 " + c.library + "（")) << w[0];
    EXPECT_TRUE(w[0].ends_with("）；同时修改它的其它进程可能覆盖这里的修改")) << w[0];
    EXPECT_TRUE((*l)->SetPage("http://127.0.0.1:8765/"));
    EXPECT_EQ(LibraryHeldBy(c.library), std::nullopt);
    // Holding nothing, a save checks nothing.
    EXPECT_TRUE((*l)->SaveCheck({})());
  }
}

TEST_F(LibraryLockTest, TheLockFileIsPrivateAndALockPathThatIsNoPlainFileRefusesTheWriter) {
  fs::create_directories(dir.File("data"));
  // Made private; one left readable by everyone is made private too.
  {
    auto l = LibraryLock::Take(lib(), "serve");
    ASSERT_TRUE(l && l->Held());
    EXPECT_EQ(fs::status(lib() + ".lock").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::permissions(lib() + ".lock", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
  {
    auto l = LibraryLock::Take(lib(), "serve");
    ASSERT_TRUE(l && l->Held());
    EXPECT_EQ(fs::status(lib() + ".lock").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string victim = dir.File("victim.txt");
  struct tc {
    const char* name;
    std::function<void(const std::string& at)> plant;
    std::string problem;
  } cases[] = {
      {"a symbolic link to a file", [&](const std::string& at) { fs::create_symlink(victim, at); },
       "是一个符号链接，cobblewisp 不会跟着它写入"},
      {"a symbolic link to nothing", [&](const std::string& at) { fs::create_symlink(dir.File("none"), at); },
       "是一个符号链接，cobblewisp 不会跟着它写入"},
      {"a hard link", [&](const std::string& at) { fs::create_hard_link(victim, at); },
       "有 2 个硬链接，cobblewisp 不会写入一个还有别的名字的文件"},
      {"a directory", [](const std::string& at) { fs::create_directory(at); }, "不是普通文件"},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(victim, "the user's own file\n"));
    std::error_code ec;
    fs::remove_all(lib() + ".lock", ec);
    c.plant(lib() + ".lock");
    auto l = LibraryLock::Take(lib(), "serve");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "音效库 " + lib() + " 的锁文件 " + lib() + ".lock " + c.problem + "；请删除它后再试");
    EXPECT_EQ(ReadFile(victim).value_or(""), "the user's own file\n");
    EXPECT_FALSE(fs::exists(dir.File("none")));
  }
}

// Another user's name, or "uid N" for a number no account has; uid 0 when
// the tests cannot make a file another user's (they run as root).
std::pair<uid_t, std::string> anotherUser(bool named) {
  if (::geteuid() != 0) return {0, ""};
  for (uid_t uid : named ? std::vector<uid_t>{65534} : std::vector<uid_t>{54321, 54322, 54323}) {
    const passwd* pw = ::getpwuid(uid);
    if (named && pw) return {uid, pw->pw_name};
    if (!named && !pw) return {uid, Sprintf("uid %d", uint64_t(uid))};
  }
  return {0, ""};
}

TEST_F(LibraryLockTest, ALockFileOfAnotherUserIsRefusedNamingThatUser) {
  // Planted in a folder two users can write before the owner's first start,
  // it could be held by the other user's process, and cannot be made private.
  fs::create_directories(dir.File("data"));
  for (bool named : {true, false}) {
    const auto [uid, who] = anotherUser(named);
    if (uid == 0) CW_SKIP_OR_FAIL("the tests make a file another user's as root");
    SCOPED_TRACE(who);
    const std::string lock = lib() + ".lock";
    ASSERT_TRUE(WriteFile(lock, "{\"pid\":1,\"command\":\"serve\"}\n"));
    ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
    ASSERT_EQ(::chown(lock.c_str(), uid, uid), 0);
    auto l = LibraryLock::Take(lib(), "serve");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "音效库 " + lib() + " 的锁文件 " + lock + " 属于另一个用户 " + who +
                                    "，cobblewisp 不会使用别的用户的锁文件；请确认那个用户没有在用这个音效库，再删除这个"
                                    "锁文件（删除不了时请那个用户或管理员删除），然后再试");
    struct stat sb {};
    ASSERT_EQ(::stat(lock.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0666u);
    EXPECT_EQ(sb.st_uid, uid);
    EXPECT_EQ(ReadFile(lock).value_or(""), "{\"pid\":1,\"command\":\"serve\"}\n");
    fs::remove(lock);
  }
}

// Runs body in a forked process of its own mount namespace over a bind
// mount of src at mnt made by bindfs with the given options (a file system
// that reports one owner for every file); body's lines come back, or why it
// could not run ("cannot: ...").
std::vector<std::string> inBindfsMount(const std::string& src, const std::string& mnt,
                                       const std::vector<std::string>& options,
                                       const std::function<std::vector<std::string>()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {"cannot: pipe"};
  UniqueFd from(p[0]), to(p[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return {"cannot: fork"};
  if (pid == 0) {
    from.Reset();
    auto say = [&](const std::vector<std::string>& lines) {
      std::string out;
      for (const auto& l : lines) out += l + "\n";
      (void)WriteAll(to.Get(), out);
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      say({std::string("cannot: a mount namespace of its own: ") + std::strerror(errno)});
      ::_exit(0);
    }
    // Nothing mounted here may reach the machine's namespace. In a chroot
    // "/" is no mount point; there it goes on where no mount it shows is
    // shared with another namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        (errno != EINVAL || ReadFile("/proc/self/mountinfo").value_or(" shared:").find(" shared:") != std::string::npos)) {
      say({std::string("cannot: the mounts cannot be made private: ") + std::strerror(errno)});
      ::_exit(0);
    }
    const pid_t fuse = ::fork();
    if (fuse == 0) {
      // Gone with the test's process, and with it the namespace and its mount.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<std::string> args = {"bindfs", "-f"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(src);
      args.push_back(mnt);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("bindfs", argv.data());
      ::_exit(127);
    }
    struct stat s {}, m {};
    const bool mounted = cw::testing::WaitFor([&] {
      return ::stat(src.c_str(), &s) == 0 && ::stat(mnt.c_str(), &m) == 0 && s.st_dev != m.st_dev;
    });
    if (!mounted) {
      say({"cannot: bindfs did not mount " + mnt});
    } else {
      say(body());
      ::umount2(mnt.c_str(), MNT_DETACH);
    }
    ::kill(fuse, SIGTERM);
    ::waitpid(fuse, nullptr, 0);
    ::_exit(0);
  }
  to.Reset();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(from.Get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::waitpid(pid, nullptr, 0);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

// A file system that reports one fixed owner for every file (vfat or exfat
// mounted with uid=, sshfs without idmap, squashed NFS; here bindfs
// --force-user in the test's own mount namespace): the lock file a writer
// made is its own, and so is the one an earlier writer left, so every start
// takes the lock and saves through it go on.
TEST_F(LibraryLockTest, OnAFileSystemThatForcesTheOwnerEveryStartTakesTheLock) {
  if (::geteuid() != 0) CW_SKIP_OR_FAIL("a FUSE mount in a mount namespace of the test's own takes root");
  CW_REQUIRE_TOOL("bindfs");
  fs::create_directories(dir.File("src"));
  fs::create_directories(dir.File("mnt"));
  const std::string library = dir.File("mnt/library.cwz");
  auto lines = inBindfsMount(dir.File("src"), dir.File("mnt"), {"--force-user=nobody", "--force-group=nogroup"}, [&] {
    std::vector<std::string> out;
    for (int start = 1; start <= 2; start++) {
      auto l = LibraryLock::Take(library, "serve");
      if (!l || !l->Held()) {
        out.push_back(Sprintf("start %d: %s", start, l ? "no lock: " + Join(l->Warnings(), "; ") : l.error().Text()));
        continue;
      }
      struct stat sb {};
      ::stat((library + ".lock").c_str(), &sb);
      auto st = library::Open(library);
      if (!st) {
        out.push_back(Sprintf("start %d: open: %s", start, st.error().Text()));
        continue;
      }
      (*st)->SetSaveCheck(l->SaveCheck({}));
      library::Item it;
      it.Name = Sprintf("第 %d 次", start);
      auto saved = (*st)->AddItem(&it, "", {});
      if (saved) saved = (*st)->Save();
      out.push_back(Sprintf("start %d: lock owned by %s, %s", start, UserName(sb.st_uid),
                            saved ? Sprintf("%d items saved", (*st)->Len()) : saved.error().Text()));
    }
    return out;
  });
  if (!lines.empty() && lines[0].starts_with("cannot: ")) CW_SKIP_OR_FAIL(lines[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"start 1: lock owned by nobody, 1 items saved",
                                             "start 2: lock owned by nobody, 2 items saved"}));
}

TEST_F(LibraryLockTest, ALibraryFileWithOtherNamesIsWarnedAbout) {
  fs::create_directories(dir.File("data"));
  ASSERT_TRUE(WriteFile(lib(), "x"));
  fs::create_hard_link(lib(), dir.File("other.cwz"));
  auto l = LibraryLock::Take(lib(), "serve");
  ASSERT_TRUE(l && l->Held());
  EXPECT_EQ(l->Warnings(), std::vector<std::string>{"音效库文件 " + lib() +
                                                   " 还有 1 个别的名字（硬链接）；每次保存都在这个名字下写入一个新文件，"
                                                   "别的名字仍是旧的内容，锁也只管这个名字"});
}

// A store saving under the lock, as a writer holds it.
class LibraryLockSaves : public LibraryLockTest {
 protected:
  void SetUp() override {
    auto l = LibraryLock::Take(lib(), "serve");
    ASSERT_TRUE(l && l->Held());
    lock_ = std::move(*l);
    ASSERT_TRUE(lock_.SetPage("http://127.0.0.1:8765/"));
    store_ = library::New(lib(), "测试库");
    ASSERT_TRUE(store_->Save());
    store_->SetSaveCheck(lock_.SaveCheck([this](const std::string& note) { notes_.push_back(note); }));
  }
  // A change and its save.
  Status change(const std::string& name) {
    library::Item it;
    it.Name = name;
    it.Samples.resize(1);
    CW_TRY(store_->AddItem(&it, "", {library::testing::wavBytes(std::vector<int16_t>(4800, 100))}));
    return store_->Save();
  }
  std::string lock() const { return lib() + ".lock"; }
  LibraryHolder me() const { return {int(::getpid()), "serve", "http://127.0.0.1:8765/"}; }
  LibraryLock lock_;
  std::shared_ptr<library::Store> store_;
  std::vector<std::string> notes_;
};

TEST_F(LibraryLockSaves, ALockFileTakenAwayIsTakenAgainWhereNobodyElseHoldsOrHeldIt) {
  ASSERT_TRUE(change("一"));
  EXPECT_EQ(notes_, std::vector<std::string>{});
  struct tc {
    const char* name;
    std::function<void()> takeAway;
    std::string note;
  } cases[] = {
      {"deleted", [&] { ASSERT_TRUE(fs::remove(lock())); },
       "音效库 " + lib() + " 的锁文件 " + lock() + " 不见了（被删除了？），已重新创建并锁定"},
      {"replaced by an empty file",
       [&] {
         ASSERT_TRUE(fs::remove(lock()));
         ASSERT_TRUE(WriteFile(lock(), ""));
       },
       "音效库 " + lib() + " 的锁文件 " + lock() + " 被换成了别的文件，已重新锁定"},
      {"replaced by a copy of itself",
       [&] {
         ASSERT_TRUE(WriteFile(dir.File("copy"), ReadFile(lock()).value_or("")));
         fs::rename(dir.File("copy"), lock());
       },
       "音效库 " + lib() + " 的锁文件 " + lock() + " 被换成了别的文件，已重新锁定"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notes_.clear();
    c.takeAway();
    EXPECT_EQ(LibraryHeldBy(lib()), std::nullopt);
    ASSERT_TRUE(change(c.name)) << "the save";
    EXPECT_EQ(notes_, std::vector<std::string>{c.note});
    // Held again, with the record a second writer is told.
    EXPECT_EQ(LibraryHeldBy(lib()), me());
    auto second = LibraryLock::Take(lib(), "seed-ruvadidar");
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrLibraryBusy()));
    EXPECT_EQ(fs::status(lock()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Nothing more to take again.
    notes_.clear();
    ASSERT_TRUE(change(std::string(c.name) + " again"));
    EXPECT_EQ(notes_, std::vector<std::string>{});
  }
  auto saved = library::Open(lib());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->Len(), 7);
}

TEST_F(LibraryLockSaves, ASaveIsRefusedWhileAnotherWriterHoldsOrHeldTheNewLockFile) {
  ASSERT_TRUE(change("一"));
  const std::string before = ReadFile(lib()).value_or("");
  auto refused = [&](const std::string& name, const std::string& why, bool busy) {
    SCOPED_TRACE(name);
    auto s = change(name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), why);
    EXPECT_EQ(Is(s.error(), ErrLibraryBusy()), busy);
    EXPECT_EQ(Is(s.error(), library::ErrSaveRefused()), !busy) << "no refusal of a save";
    EXPECT_EQ(ReadFile(lib()).value_or(""), before) << "the file changed";
    EXPECT_EQ(notes_, std::vector<std::string>{});
  };
  // Deleted, and another writer took the new lock file.
  ASSERT_TRUE(fs::remove(lock()));
  {
    auto other = LibraryLock::Take(lib(), "merge-ruvadidar");
    ASSERT_TRUE(other && other->Held());
    refused("held", Sprintf("音效库 %s 的锁文件被删除或替换过，现在由另一个 cobblewisp 进程（pid %d，merge-ruvadidar）"
                            "持有；这次修改没有写入音效库文件。同一个音效库同时只能由一个进程修改：请在那个进程里修改，"
                            "或等它结束后重新启动这个进程",
                            lib(), ::getpid()),
            true);
  }
  // It has ended; another process's record says it held the file.
  ASSERT_TRUE(WriteFile(lock(), "{\"pid\":1,\"command\":\"serve\",\"page\":\"http://127.0.0.1:8770/\"}\n"));
  refused("held meanwhile",
          Sprintf("音效库 %s 的锁文件被删除或替换过，另一个 cobblewisp 进程（pid 1，管理界面 http://127.0.0.1:8770/）在这期间"
                  "持有过它，可能已经改过音效库文件；为了不覆盖那些修改，这次修改没有写入音效库文件。请重新启动这个进程，"
                  "它会重新读入音效库",
                  lib()),
          true);
  // A link planted at the name is never followed.
  ASSERT_TRUE(fs::remove(lock()));
  ASSERT_TRUE(WriteFile(dir.File("victim.txt"), "mine\n"));
  fs::create_symlink(dir.File("victim.txt"), lock());
  refused("a link", "音效库 " + lib() + " 的锁文件 " + lock() +
                        " 是一个符号链接，cobblewisp 不会跟着它写入；这次修改没有写入音效库文件，请删除它后再保存",
          false);
  EXPECT_EQ(ReadFile(dir.File("victim.txt")).value_or(""), "mine\n");
  // Removed: the next save takes the lock again.
  ASSERT_TRUE(fs::remove(lock()));
  ASSERT_TRUE(change("二"));
  EXPECT_EQ(LibraryHeldBy(lib()), me());
}

TEST_F(LibraryLockSaves, ALockFileReplacedByAnotherUsersRefusesTheSave) {
  ASSERT_TRUE(change("一"));
  const auto [uid, who] = anotherUser(true);
  if (uid == 0) CW_SKIP_OR_FAIL("the tests make a file another user's as root");
  const std::string before = ReadFile(lib()).value_or("");
  ASSERT_TRUE(fs::remove(lock()));
  ASSERT_TRUE(WriteFile(lock(), ""));
  ASSERT_EQ(::chown(lock().c_str(), uid, uid), 0);
  auto s = change("二");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "音效库 " + lib() + " 的锁文件 " + lock() + " 属于另一个用户 " + who +
                                  "，cobblewisp 不会使用别的用户的锁文件；这次修改没有写入音效库文件。请确认那个用户没有在用"
                                  "这个音效库，再删除这个锁文件（删除不了时请那个用户或管理员删除），然后再保存");
  EXPECT_TRUE(Is(s.error(), library::ErrSaveRefused()));
  EXPECT_EQ(ReadFile(lib()).value_or(""), before);
  // Removed, the next save takes the lock again.
  ASSERT_TRUE(fs::remove(lock()));
  ASSERT_TRUE(change("三"));
  EXPECT_EQ(LibraryHeldBy(lib()), me());
}

TEST_F(LibraryLockSaves, AfterAnotherWriterSavedNoSaveGoesOnHoweverOftenTheLockFileIsRemoved) {
  ASSERT_TRUE(change("一"));
  // Removed, and another writer (a seed, in a process of its own) takes the
  // library meanwhile, saves it and ends.
  ASSERT_TRUE(fs::remove(lock()));
  const pid_t seed = ::fork();
  ASSERT_GE(seed, 0);
  if (seed == 0) {
    auto l = LibraryLock::Take(lib(), "seed-ruvadidar");
    if (!l || !l->Held()) ::_exit(2);
    auto st = library::Open(lib());
    if (!st) ::_exit(3);
    (*st)->SetSaveCheck(l->SaveCheck({}));
    for (const char* name : {"甲", "乙"}) {
      library::Item it;
      it.Name = name;
      if (!(*st)->AddItem(&it, "", {})) ::_exit(4);
    }
    ::_exit((*st)->Save() ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(seed, &status, 0), seed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string seeds = ReadFile(lib()).value_or("");
  // Its record in the lock file refuses the next save.
  auto held = change("二");
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), ErrLibraryBusy())) << held.error().Text();
  // Removed again, as one clears a stale lock: the lock is taken again, and
  // the save is refused all the same, since the file is the seed's, which
  // this store never read; so are the saves after it.
  ASSERT_TRUE(fs::remove(lock()));
  const std::string replaced = "音效库文件 " + lib() +
                               " 在本进程读入或上次保存之后被另一个程序替换了；为了不覆盖那个程序写入的内容，这次修改没有"
                               "写入音效库文件。请重新启动这个进程，它会重新读入音效库";
  for (const char* name : {"三", "四"}) {
    SCOPED_TRACE(name);
    notes_.clear();
    auto s = change(name);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), library::ErrLibraryReplaced()));
    EXPECT_EQ(s.error().Text(), replaced);
    EXPECT_EQ(ReadFile(lib()).value_or(""), seeds) << "the seed's work is gone";
  }
  EXPECT_EQ(LibraryHeldBy(lib()), me());
  auto now = library::Open(lib());
  ASSERT_TRUE(now);
  std::vector<std::string> names;
  for (const auto& id : (*now)->Order()) names.push_back((*now)->Get(id)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"一", "甲", "乙"}));
}

}  // namespace
}  // namespace cw::app
