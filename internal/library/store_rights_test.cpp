// A save replaces the library file as its owner would: the new file keeps
// the old one's mode, owner and group, or the save is refused before it
// writes; and once the new file has the name the save is done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/library/library.h"
#include "internal/library/store_internal.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using ::testing::ElementsAre;
using namespace cw::library::testing;

// Ids of no account (so messages name them "uid N", "gid N"), and nobody.
constexpr uid_t kSaver = 54321;
constexpr gid_t kTeam = 54322;
constexpr uid_t kNobody = 65534;

class StoreRights : public TempDirTest {
 protected:
  // A library of one item at file, opened, with a change not yet saved.
  std::shared_ptr<Store> changed(const std::string& file) {
    fixtureLibrary(file, {{"aaaaaaaa", 1}});
    auto st = Open(file);
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return nullptr;
    EXPECT_TRUE((*st)->Update("aaaaaaaa", [](Item& it) -> Status {
      it.Name = "changed";
      return {};
    }));
    return *st;
  }
  static std::string nameIn(const std::string& file) {
    auto st = Open(file);
    return st && (*st)->Get("aaaaaaaa") ? (*st)->Get("aaaaaaaa")->Name : "";
  }
};

struct rights {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const rights&) const = default;
};
std::ostream& operator<<(std::ostream& o, const rights& r) {
  return o << Sprintf("%04o %d:%d", uint64_t(r.mode), uint64_t(r.uid), uint64_t(r.gid));
}
rights rightsOf(const std::string& file) {
  struct stat sb {};
  EXPECT_EQ(::stat(file.c_str(), &sb), 0) << file;
  return {sb.st_mode & 07777, sb.st_uid, sb.st_gid};
}
void give(const std::string& file, const rights& r) {
  ASSERT_EQ(::chown(file.c_str(), r.uid, r.gid), 0) << file;
  ASSERT_EQ(::chmod(file.c_str(), r.mode), 0) << file;
}

TEST_F(StoreRights, ASaveKeepsTheFilesModeOwnerAndGroup) {
  // What the umask would give a new file is never what these files have.
  const mode_t mask = ::umask(022);
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  const gid_t mine = ::getegid();
  // Root may give the new file any owner and group; a user only its own.
  const rights cases[] = {
      {0600, me, mine},
      {0660, me, mine},
      {0444, me, mine},
      {0640, me, root ? kTeam : mine},
      {0664, root ? kNobody : me, root ? kTeam : mine},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(::testing::PrintToString(r));
    const std::string file = path("lib.cwz");
    auto st = changed(file);
    ASSERT_TRUE(st);
    give(file, r);
    std::vector<std::string> notes;
    st->SetSaveNotes([&](const std::string& n) { notes.push_back(n); });
    ASSERT_TRUE(st->Save());
    EXPECT_EQ(rightsOf(file), r);
    EXPECT_EQ(nameIn(file), "changed");
    EXPECT_THAT(notes, ::testing::IsEmpty());
    EXPECT_THAT(listDir(dir_), ElementsAre("lib.cwz"));
    fs::remove(file);
  }
  ::umask(mask);
}

// A saver of its own: a forked process with another user's ids and groups
// saves the store as it is at the fork.
struct saver {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
struct saveResult {
  std::string err;  // "" for a save that went through
  bool refused = false;  // ErrSaveRefused
  std::vector<std::string> notes;
};
std::optional<saveResult> saveAs(Store& st, const saver& who) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd from(p[0]), to(p[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    from.Reset();
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)
      ::_exit(2);
    std::string out;
    st.SetSaveNotes([&](const std::string& n) { out += "note " + n + "\n"; });
    auto s = st.Save();
    out += s ? std::string("saved\n") : (Is(s.error(), ErrSaveRefused()) ? "refused " : "failed ") + s.error().Text() + "\n";
    ::_exit(WriteAll(to.Get(), out) ? 0 : 3);
  }
  to.Reset();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(from.Get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  saveResult r;
  for (std::string_view rest = out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("note ")) r.notes.emplace_back(line.substr(5));
    if (line.starts_with("refused ")) r.err = line.substr(8), r.refused = true;
    if (line.starts_with("failed ")) r.err = line.substr(7);
  }
  return r;
}

TEST_F(StoreRights, ASaveThatCannotKeepTheOwnerIsRefusedBeforeItWritesAndAGroupOnlyWhereTheUserIsIn) {
  if (::geteuid() != 0) CW_SKIP_OR_FAIL("the tests save as other users as root");
  const mode_t mask = ::umask(022);
  const std::string refusedEnd = "；这次修改没有写入音效库文件。请以 nobody 的身份运行 cobblewisp，或把音效库复制到自己的"
                                 "文件夹里再打开";
  struct tc {
    const char* name;
    mode_t folder;
    rights before;
    std::vector<gid_t> groups;  // the saver's
    std::string refusal;        // after the file's path; "" for a save
    rights after = {};          // of the saved file
    std::vector<std::string> notes = {};
  } cases[] = {
      {"another user's file in a sticky folder", 01777, {0644, kNobody, kNobody}, {},
       " 属于另一个用户 nobody，它所在的文件夹 " + path("shared") + " 设了粘滞位（sticky），只有文件或文件夹的主人才能替换它" +
           refusedEnd},
      {"another user's file", 0777, {0666, kNobody, kNobody}, {},
       " 属于另一个用户 nobody，保存会把它换成属于 uid 54321 的新文件，它就不再属于 nobody 了" + refusedEnd},
      {"the user's file of a group it is in", 0777, {0660, kSaver, kTeam}, {kTeam}, "", {0660, kSaver, kTeam}},
      {"the user's file of a group it is not in", 0777, {0664, kSaver, kTeam}, {}, "", {0604, kSaver, kSaver},
       {"音效库文件 " + path("shared/lib.cwz") + " 原来属于组 gid 54322，本用户不在这个组里，保存后的文件只能属于组 gid "
        "54321；组 gid 54322 的权限没有交给它，文件的权限现在是 0604（原来是 0664）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MkdirAll(path("shared")));
    ASSERT_EQ(::chmod(path("shared").c_str(), c.folder), 0);
    const std::string file = path("shared/lib.cwz");
    auto st = changed(file);
    ASSERT_TRUE(st);
    give(file, c.before);
    const std::string bytes = ReadFile(file).value_or("");
    auto r = saveAs(*st, {kSaver, kSaver, c.groups});
    ASSERT_TRUE(r) << "the saver did not run";
    if (!c.refusal.empty()) {
      EXPECT_TRUE(r->refused) << r->err;
      EXPECT_EQ(r->err, "音效库文件 " + file + c.refusal);
      EXPECT_EQ(ReadFile(file).value_or(""), bytes);
      EXPECT_EQ(rightsOf(file), c.before);
    } else {
      EXPECT_EQ(r->err, "");
      EXPECT_EQ(rightsOf(file), c.after);
      EXPECT_EQ(nameIn(file), "changed");
    }
    EXPECT_EQ(r->notes, c.notes);
    EXPECT_THAT(listDir(path("shared")), ElementsAre("lib.cwz")) << "a temporary file was left";
    fs::remove_all(path("shared"));
  }
  ::umask(mask);
}

// The rename is the commit point: a folder flush that fails after it (a
// disk fault) is told, the new file is the one the store knows, and the
// saves after it go on.
TEST_F(StoreRights, AFolderFlushThatFailsAfterTheRenameIsToldAndLaterSavesGoOn) {
  const std::string file = path("lib.cwz");
  auto st = changed(file);
  ASSERT_TRUE(st);
  std::vector<std::string> notes;
  st->SetSaveNotes([&](const std::string& n) { notes.push_back(n); });
  auto s = cw::testing::WithFault(cw::testing::FailingFileCalls::Fault::SyncDir, dir_,
                                  [&](FileCalls& calls) { return StoreAccess::Save(*st, calls); });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_THAT(notes, ElementsAre("修改已写入音效库文件 " + file + "，但同步它所在的文件夹失败（sync " + dir_ +
                                 ": input/output error）；断电或系统崩溃后，它可能回到上次保存的内容"));
  EXPECT_EQ(nameIn(file), "changed");
  notes.clear();
  for (const char* name : {"again", "once more"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(st->Update("aaaaaaaa", [&](Item& it) -> Status {
      it.Name = name;
      return {};
    }));
    auto later = st->Save();
    ASSERT_TRUE(later) << later.error().Text();
    EXPECT_EQ(nameIn(file), name);
  }
  EXPECT_THAT(notes, ::testing::IsEmpty());
  EXPECT_THAT(listDir(dir_), ElementsAre("lib.cwz"));
}

}  // namespace
}  // namespace cw::library
