#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"

namespace cw {
namespace {

// File calls of a file system without unnamed files, where the temporary
// file has its name while it is written.
struct noUnnamedFiles : FileCalls {
  int OpenUnnamed(const char*, unsigned) override {
    errno = EOPNOTSUPP;
    return -1;
  }
};

class TempDir : public testing::TempDirTest {
 protected:
  std::vector<std::string> Names() const { return dir.Entries(); }
  // A write refused at step with text, after which target alone is left,
  // holding content.
  void ExpectRefused(const WriteStatus& st, WriteStep step, const std::string& text, const fs::path& target,
                     const std::string& content) const {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Step, step);
    EXPECT_EQ(st.error().Err.Text(), text);
    EXPECT_EQ(ReadFile(target.string()).value_or(""), content);
    EXPECT_EQ(Names(), std::vector<std::string>{target.filename().string()});
  }
  fs::path dir_{dir.Path()};
};

TEST_F(TempDir, AtomicReplaceSwapsContentAndLeavesNoTemporary) {
  std::string target = (dir_ / "index.bin").string();
  ASSERT_TRUE(AtomicWriteFile(target, ".index-*.bin.tmp", "old"));
  ASSERT_TRUE(AtomicWriteFile(target, ".index-*.bin.tmp", "new"));
  EXPECT_EQ(*ReadFile(target), "new");
  EXPECT_EQ(Names(), std::vector<std::string>{"index.bin"});

  auto st = AtomicReplace(target, ".index-*.bin.tmp", [](int fd) -> Status {
    CW_TRY(WriteAll(fd, "partial"));
    return Fail("disk full");
  });
  ExpectRefused(st, WriteStep::Write, "disk full", target, "new");
}

// A writer's two steps, in both ways of making the file. The preparation
// runs on the new, still empty file, which starts with the usual mode and
// keeps what it is given; the check before the move runs once the file is
// complete. A refusal in the first is the creation's, in the second the
// move's: the temporary file goes and whatever is at the target stays.
TEST_F(TempDir, AWritersStepsSeeTheNewFileAndTheirRefusalsLeaveTheTarget) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string target = (dir_ / "library.cwz").string();
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    noUnnamedFiles named;
    FileCalls& calls = unnamed ? FileCalls::System() : named;
    ASSERT_TRUE(AtomicWriteFile(target, ".library-*.cwz.tmp", "old"));
    auto write = [](int fd) { return WriteAll(fd, "new"); };
    // Passing: the new file is empty when prepared, and holds everything,
    // under its name, before the rename.
    struct stat first {};
    std::vector<std::string> during;
    std::string temp, whole;
    ReplaceSteps steps{.prepare = [&](int fd) -> Status {
                         EXPECT_EQ(::fstat(fd, &first), 0);
                         if (::fchmod(fd, 0640) != 0) return Fail(ErrnoError("chmod", "", errno));
                         return {};
                       },
                       .beforeMove = [&](const std::string& t) -> Status {
                         during = Names();
                         temp = t;
                         whole = ReadFile(t).value_or("");
                         return {};
                       }};
    auto st = AtomicReplace(target, ".library-*.cwz.tmp", write, steps, calls);
    ASSERT_TRUE(st) << st.error().Err.Text();
    EXPECT_EQ(first.st_size, 0);
    EXPECT_EQ(first.st_mode & 07777, 0666 & ~mask);
    EXPECT_TRUE(fs::path(temp).filename().string().starts_with(".library-")) << temp;
    EXPECT_EQ(fs::path(temp).parent_path(), dir_);
    EXPECT_EQ(during, (std::vector<std::string>{fs::path(temp).filename().string(), "library.cwz"}));
    EXPECT_EQ(whole, "new");
    EXPECT_EQ(*ReadFile(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Refusing to prepare it.
    st = AtomicReplace(target, ".library-*.cwz.tmp", write,
                       ReplaceSteps{.prepare = [](int) -> Status { return Fail("not as its owner would"); }}, calls);
    ExpectRefused(st, WriteStep::Create, "not as its owner would", target, "new");
    // Refusing to move it, after another program put its file at the target.
    st = AtomicReplace(target, ".library-*.cwz.tmp", write, ReplaceSteps{.beforeMove = [&](const std::string&) -> Status {
                         EXPECT_TRUE(WriteFile((dir_ / "other").string(), "theirs"));
                         fs::rename(dir_ / "other", target);
                         return Fail("not the file it read");
                       }},
                       calls);
    ExpectRefused(st, WriteStep::Move, "not the file it read", target, "theirs");
  }
}

// The move commits the write: a directory flush that fails after it (a
// disk fault) is told beside the success, for both ways of moving.
TEST_F(TempDir, ADirectoryFlushThatFailsAfterTheMoveIsToldButNoFailure) {
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "replace");
    const std::string target = (dir_ / (create ? "000001-x.wav" : "index.bin")).string();
    if (!create) {
      ASSERT_TRUE(AtomicWriteFile(target, ".index-*.bin.tmp", "old"));
    }
    auto write = [](int fd) { return WriteAll(fd, "new"); };
    auto run = [&](FileCalls& calls) {
      return create ? AtomicCreate(target, ".index-*.bin.tmp", write, calls)
                    : AtomicReplace(target, ".index-*.bin.tmp", write, calls);
    };
    std::optional<WriteStatus> st;
    (void)testing::WithFault(testing::FailingFileCalls::Fault::SyncDir, dir_.string(), [&](FileCalls& calls) {
      st = run(calls);
      return Status{};
    });
    ASSERT_TRUE(*st) << st->error().Err.Text();
    ASSERT_TRUE((*st)->DirSync);
    EXPECT_EQ((*st)->DirSync->Text(), "sync " + dir_.string() + ": input/output error");
    EXPECT_EQ(*ReadFile(target), "new");
    fs::remove(target);
    auto clean = run(FileCalls::System());
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->DirSync);
    EXPECT_EQ(Names(), std::vector{fs::path(target).filename().string()});
    fs::remove(target);
  }
}

// While the file is written it has no name where the file system allows
// that, so a process killed in the middle leaves nothing behind; elsewhere
// the temporary name is there and goes with the move.
TEST_F(TempDir, TheTemporaryFileHasNoNameWhileItIsWritten) {
  for (bool unnamed : {true, false}) {
    for (bool create : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (create ? " create" : " replace"));
      noUnnamedFiles named;
      FileCalls& calls = unnamed ? FileCalls::System() : named;
      const std::string target = (dir_ / (create ? "000001-x.wav" : "index.bin")).string();
      if (!create) {
        ASSERT_TRUE(AtomicWriteFile(target, ".index-*.bin.tmp", "old"));
      }
      std::vector<std::string> during;
      auto write = [&](int fd) {
        during = Names();
        return WriteAll(fd, "new");
      };
      auto st = create ? AtomicCreate(target, ".index-*.bin.tmp", write, calls)
                       : AtomicReplace(target, ".index-*.bin.tmp", write, calls);
      ASSERT_TRUE(st) << st.error().Err.Text();
      const std::vector<std::string> before = create ? std::vector<std::string>{} : std::vector{fs::path(target).filename().string()};
      if (unnamed) {
        EXPECT_EQ(during, before);
      } else {
        ASSERT_EQ(during.size(), before.size() + 1);
        EXPECT_TRUE(std::any_of(during.begin(), during.end(), [](const std::string& n) { return n.starts_with(".index-"); }));
      }
      EXPECT_EQ(*ReadFile(target), "new");
      struct stat info {};
      ASSERT_EQ(::stat(target.c_str(), &info), 0);
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
      EXPECT_EQ(Names(), std::vector{fs::path(target).filename().string()});
      fs::remove(target);
    }
  }
}

TEST_F(TempDir, AtomicCreateNeverReplaces) {
  std::string target = (dir_ / "000001-x.wav").string();
  ASSERT_TRUE(AtomicWriteFile(target, ".cand-*.wav.tmp", "first"));
  auto st = AtomicCreate(target, ".cand-*.wav.tmp", [](int fd) { return WriteAll(fd, "second"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Step, WriteStep::Move);
  EXPECT_TRUE(IsExist(st.error().Err));
  EXPECT_EQ(st.error().Err.Text().rfind("link(" + dir_.string() + "/.cand-", 0), 0u) << st.error().Err.Text();
  EXPECT_EQ(*ReadFile(target), "first");
  EXPECT_EQ(Names(), std::vector<std::string>{"000001-x.wav"});
}

// Without hard links the file still arrives, and an existing one is still
// refused: by renameat2's no-replace flag, or by a check before the rename
// where the flag is unknown too.
TEST_F(TempDir, AtomicCreateWithoutHardLinks) {
  struct Case {
    bool noRenameFlags;
    std::string call;  // of the clash's error
  };
  for (const auto& c : {Case{false, "renameat2("}, Case{true, "rename("}}) {
    SCOPED_TRACE(c.call);
    testing::NoLinkFileCalls calls(c.noRenameFlags);
    const std::string target = (dir_ / (c.noRenameFlags ? "b.wav" : "a.wav")).string();
    auto write = [](std::string text) { return [text](int fd) { return WriteAll(fd, text); }; };
    ASSERT_TRUE(AtomicCreate(target, ".cand-*.wav.tmp", write("first"), calls));
    EXPECT_EQ(*ReadFile(target), "first");
    auto st = AtomicCreate(target, ".cand-*.wav.tmp", write("second"), calls);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Step, WriteStep::Move);
    EXPECT_TRUE(IsExist(st.error().Err)) << st.error().Err.Text();
    EXPECT_TRUE(st.error().Err.Text().starts_with(c.call + dir_.string() + "/.cand-")) << st.error().Err.Text();
    EXPECT_EQ(*ReadFile(target), "first");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.wav", "b.wav"}));
}

// Each step of both writes fails as the system makes it fail; the error
// names the step, the temporary file goes and the old file stays.
TEST_F(TempDir, AtomicWritesNameTheFailingStep) {
  using Fault = testing::FailingFileCalls::Fault;
  struct Case {
    Fault fault;
    WriteStep step;
    std::string text;  // the system error's text after the temporary path
  };
  const Case cases[] = {
      {Fault::ReadOnlyDir, WriteStep::Create, ": permission denied"},
      {Fault::FullDisk, WriteStep::Write, "write: no space left on device"},
      {Fault::Sync, WriteStep::Sync, ": input/output error"},
      {Fault::Close, WriteStep::Close, ": input/output error"},
      {Fault::Move, WriteStep::Move, "): no space left on device"},
  };
  const std::string target = (dir_ / "config.json").string();
  ASSERT_TRUE(AtomicWriteFile(target, ".config-*.json.tmp", "old"));
  for (bool create : {false, true}) {
    for (const auto& c : cases) {
      if (create && c.step == WriteStep::Move) continue;  // link, not rename: see AtomicCreateNeverReplaces
      SCOPED_TRACE(std::string(testing::FaultName(c.fault)) + (create ? " (create)" : " (replace)"));
      const std::string file = create ? (dir_ / "new.json").string() : target;
      std::optional<WriteFailure> failure;
      (void)testing::WithFault(c.fault, dir_.string(), [&](FileCalls& calls) -> Status {
        auto write = [](int fd) { return WriteAll(fd, "new"); };
        auto st = create ? AtomicCreate(file, ".config-*.json.tmp", write, calls)
                         : AtomicReplace(file, ".config-*.json.tmp", write, calls);
        if (!st) failure = st.error();
        return {};
      });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->Step, c.step) << StepName(failure->Step);
      const std::string& text = failure->Err.Text();
      EXPECT_TRUE(HasSuffix(text, c.text)) << text;
      if (c.step == WriteStep::Sync || c.step == WriteStep::Close) {
        EXPECT_EQ(text.rfind(std::string(StepName(c.step)) + " " + dir_.string() + "/.config-", 0), 0u) << text;
      }
      if (c.step == WriteStep::Move) {
        EXPECT_EQ(text.rfind("rename(" + dir_.string() + "/.config-", 0), 0u) << text;
      }
      EXPECT_EQ(*ReadFile(target), "old");
      EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
    }
  }
}

TEST_F(TempDir, PathsWithNulAreRefused) {
  std::string bad = (dir_ / "a").string() + std::string("\0b", 2);
  EXPECT_FALSE(WriteFile(bad, "x"));
  EXPECT_FALSE(ReadFile(bad));
  EXPECT_FALSE(AtomicWriteFile(bad, ".x-*", "x"));
  EXPECT_FALSE(MkdirAll(bad));
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

TEST_F(TempDir, WriteFileNoFollowRefusesALinkAndSetsTheMode) {
  const std::string victim = (dir_ / "victim").string(), link = (dir_ / "dump").string();
  ASSERT_TRUE(WriteFile(victim, "keep"));
  fs::create_symlink(victim, link);
  auto r = WriteFileNoFollow(link, "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(*ReadFile(victim), "keep");

  const std::string plain = (dir_ / "plain").string();
  ASSERT_TRUE(WriteFileNoFollow(plain, "one", 0600));
  ASSERT_TRUE(WriteFileNoFollow(plain, "two", 0600));  // an existing file is replaced
  EXPECT_EQ(*ReadFile(plain), "two");
  EXPECT_EQ(fs::status(plain).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TempDir, ProbesAndErrors) {
  EXPECT_TRUE(DirWritable(dir_.string(), ".cwzprobe-*"));
  EXPECT_EQ(Names(), std::vector<std::string>{});
  EXPECT_FALSE(DirWritable((dir_ / "missing").string(), ".cwzprobe-*"));
  auto r = ReadFile((dir_ / "missing").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Text(), "open " + (dir_ / "missing").string() + ": no such file or directory");
  ASSERT_TRUE(MkdirAll((dir_ / "a/b/c").string()));
  ASSERT_TRUE(WriteFile((dir_ / "big").string(), std::string(100, 'x')));
  EXPECT_FALSE(ReadFileLimited((dir_ / "big").string(), 99));
  EXPECT_TRUE(ReadFileLimited((dir_ / "big").string(), 100));
  {
    testing::ScopedReadOnlyDir ro(dir_.string());
    EXPECT_FALSE(DirWritable(dir_.string(), ".cwzprobe-*"));
  }
  EXPECT_TRUE(DirWritable(dir_.string(), ".cwzprobe-*"));
}

// Beside the executable when its directory takes the probe, else the
// working directory; the working directory's error only when it is needed.
TEST_F(TempDir, ProgramDirIsBesideTheExecutableElseTheWorkingDirectory) {
  const std::string exe = dir_.string(), cwd = (dir_ / "cwd").string(), missing = (dir_ / "missing").string();
  const Result<std::string> noCwd = Fail("getwd: gone");
  struct Case {
    std::string exeDir;
    const Result<std::string>* cwd;
    bool readOnly;
    std::optional<ProgramDir> want;  // nothing: cwd's error
  };
  const Result<std::string> okCwd = cwd;
  const Case cases[] = {
      {exe, &okCwd, false, ProgramDir{exe, true}},
      {exe, &noCwd, false, ProgramDir{exe, true}},
      {"", &okCwd, false, ProgramDir{cwd, false}},
      {missing, &okCwd, false, ProgramDir{cwd, false}},
      {exe, &okCwd, true, ProgramDir{cwd, false}},
      {missing, &noCwd, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<testing::ScopedReadOnlyDir> ro;
    if (c.readOnly) ro.emplace(exe);
    auto got = ChooseProgramDir(c.exeDir, *c.cwd, ".cwzprobe-*");
    ro.reset();
    if (!c.want) {
      ASSERT_FALSE(got) << c.exeDir;
      EXPECT_EQ(got.error().Text(), "getwd: gone");
      continue;
    }
    ASSERT_TRUE(got) << c.exeDir << ": " << got.error().Text();
    EXPECT_EQ(got->Dir, c.want->Dir) << c.exeDir;
    EXPECT_EQ(got->BesideExe, c.want->BesideExe) << c.exeDir;
  }
  EXPECT_EQ(Names(), std::vector<std::string>{});  // the probes are gone
}

TEST(Crypto, Sha256) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(RandomHex(4).size(), 8u);
}

}  // namespace
}  // namespace cw
