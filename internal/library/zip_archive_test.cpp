#include "internal/library/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/library/zip_test_util.h"

namespace cw::library {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using namespace cw::library::testing;

// Content no compressor shrinks and that holds no record signature by chance.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng() & 0x7F);
  return s;
}

// ---- files and other readers ----

class ZipTest : public cw::testing::TempDirTest {
 protected:
  std::string write(const std::string& name, std::string_view bytes) {
    const std::string p = dir.File(name);
    EXPECT_TRUE(WriteFile(p, bytes));
    return p;
  }

  struct Opened {
    UniqueFd fd;
    std::unique_ptr<ZipReader> zip;
  };
  Result<Opened> open(const std::string& path) {
    Opened o;
    o.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!o.fd.Valid()) return Fail(ErrnoError("open", path, errno));
    struct stat sb {};
    ::fstat(o.fd.Get(), &sb);
    auto z = ZipReader::Open(o.fd.Get(), sb.st_size);
    if (!z) return Fail(z.error());
    o.zip = std::move(*z);
    return o;
  }

  // Every entry's content, or its error's text.
  static std::vector<std::pair<std::string, std::string>> readAll(ZipReader& z) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : z.Entries()) {
      auto got = z.Read(e, int64_t(1) << 30);
      out.emplace_back(e.name, got ? *got : "error: " + got.error().Text());
    }
    return out;
  }

  // Runs a Python script with the arguments; its exit status and output.
  std::pair<int, std::string> python(const std::string& script, const std::string& args) {
    const std::string file = dir.File("script.py");
    EXPECT_TRUE(WriteFile(file, script));
    return shell("python3 '" + file + "' " + args);
  }
  static std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, ""};
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = ::pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
  }
  // What Python's zipfile makes of an archive: every name, then what
  // testzip says ("ok", or the first bad entry).
  std::pair<int, std::string> pythonCheck(const std::string& zip) {
    return python(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for n in z.namelist(): print(n)\n"
        "bad = z.testzip()\n"
        "print('ok' if bad is None else 'bad ' + bad)\n",
        "'" + zip + "'");
  }
  static std::string lines(const std::vector<std::string>& names, const std::string& last) {
    std::string s;
    for (const auto& n : names) s += n + "\n";
    return s + last + "\n";
  }

  // An archive of our own writer's with the given entries.
  std::string writeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string p = dir.File(name);
    UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto w = ZipWriter::Create(fd.Get());
    EXPECT_TRUE(w);
    for (const auto& [n, d] : entries) EXPECT_TRUE((*w)->Add(n, d));
    EXPECT_TRUE((*w)->Close());
    return p;
  }
};

const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"manifest.json", R"({"items":["aaaaaaaa","bbbbbbbb"]})"},
    {"items/aaaaaaaa/samples/0001.wav", noise(5000, 1)},
    {"items/bbbbbbbb/meta.json", R"({"name":"鼓"})"},
    {"items/bbbbbbbb/samples/0001.wav", noise(7000, 2)},
};

std::vector<std::pair<std::string, std::string>> contentOf(const std::vector<RawRecord>& hs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : hs) out.emplace_back(h.name, h.stored);
  return out;
}

// An entry copied as a save copies a kept one: length bytes from its
// local header, checked against their CRC, then its record, which points
// where they landed.
Result<uint64_t> copyEntry(ZipWriter& w, int src, const std::string& name, const std::string& record, uint64_t at,
                           uint64_t length, uint32_t crc) {
  auto to = w.CopyBytes(src, at, length, crc, name);
  if (!to) return Fail(to.error());
  if (auto r = w.AddRecord(record, *to, name); !r) return Fail(r.error());
  return *to;
}

// ---------------------------------------------------------------- reader

using ZipReaderTest = ZipTest;

TEST_F(ZipReaderTest, ReadsWhatPythonWrites) {
  // Python gives the local header ZIP64 sizes when asked (force_zip64; which
  // of the two forms depends on its release, so the forms themselves are
  // tested on archives made by hand below), and the archive a ZIP64 end
  // record once it holds more than 65,535 entries.
  struct Case {
    const char* what;
    const char* make;  // Python making z (a ZipFile) and the list `want` of (name, content)
  };
  const Case cases[] = {
      {"local ZIP64 sizes",
       "want = [('a.wav', b'x' * 401), ('b.json', b'{}'), ('empty', b'')]\n"
       "for n, d in want:\n"
       "    with z.open(n, 'w', force_zip64=True) as f: f.write(d)\n"},
      {"70,000 entries: a ZIP64 end record",
       "want = [('e/%d' % i, str(i).encode()) for i in range(70000)]\n"
       "for n, d in want: z.writestr(n, d)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip = dir.File("py.zip"), want = dir.File("want.txt");
    auto [rc, out] = python(std::string("import io, sys, zipfile\n"
                                        "buf = io.BytesIO()\n"
                                        "z = zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED)\n") +
                                c.make +
                                "z.close()\n"
                                "open(sys.argv[1], 'wb').write(buf.getvalue())\n"
                                "open(sys.argv[2], 'w').write(''.join('%s\\n%d\\n' % (n, len(d)) for n, d in want))\n",
                            "'" + zip + "' '" + want + "'");
    ASSERT_EQ(rc, 0) << out;
    auto o = open(zip);
    ASSERT_TRUE(o) << o.error().Text();
    ZipReader& z = *o->zip;
    std::string listed;
    for (const auto& [n, d] : readAll(z)) listed += n + "\n" + std::to_string(d.size()) + "\n";
    EXPECT_EQ(listed, *ReadFile(want));
    EXPECT_EQ(z.DeclaredCount(), z.Entries().size());
    EXPECT_THAT(z.Warnings(), IsEmpty());
  }
}

TEST_F(ZipReaderTest, ReadsBothFormsOfLocalZip64Sizes) {
  // The sizes the reader checks against the central record are the 32-bit
  // fields where they hold a value, and the block's where they are full: a
  // changed byte there is a damaged entry in either form, while a block
  // beside fields that hold the sizes is not consulted (as zipfile does).
  using Form = RawRecord::Zip64;
  struct Case {
    const char* what;
    Form form;
    int byteToBreak;  // offset in the local header (past the name: in the block's values); -1: none
    const char* error;
  };
  constexpr int kBlockValues = 30 + 5 + 4;  // header, the name "a.wav", the block's id and length
  const Case cases[] = {
      {"full fields", Form::FullFields, -1, nullptr},
      {"full fields, the block's size changed", Form::FullFields, kBlockValues, "zip: not a valid zip file"},
      {"full fields, the block's compressed size changed", Form::FullFields, kBlockValues + 8,
       "zip: not a valid zip file"},
      {"real sizes beside the block", Form::RealFields, -1, nullptr},
      {"real sizes, the size field changed", Form::RealFields, 22, "zip: not a valid zip file"},
      {"real sizes, the compressed size field changed", Form::RealFields, 18, "zip: not a valid zip file"},
      {"real sizes, the block's size changed", Form::RealFields, kBlockValues, nullptr},
  };
  const RawRecord a{.name = "a.wav", .stored = noise(401, 7)};
  const RawRecord b{.name = "b.json", .stored = "{}"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawRecord za = a, zb = b;
    za.localZip64 = zb.localZip64 = c.form;
    Built built = build({za, zb});
    ASSERT_EQ(getLe(built.zip, 18, 4), c.form == Form::FullFields ? 0xFFFFFFFFu : 401u);
    if (c.byteToBreak < 0) {
      // An archive another reader takes too.
      const std::string whole = write("whole.zip", built.zip);
      EXPECT_EQ(pythonCheck(whole), std::make_pair(0, lines({"a.wav", "b.json"}, "ok")));
    } else {
      built.zip[size_t(c.byteToBreak)] ^= 1;
    }
    auto o = open(write("hand.zip", built.zip));
    ASSERT_TRUE(o) << o.error().Text();
    const auto got = readAll(*o->zip);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, c.error ? "error: 打开 a.wav: " + std::string(c.error) : a.stored);
    EXPECT_EQ(got[1].second, b.stored);
  }
}

TEST_F(ZipReaderTest, CentralZip64BlocksGiveOnlyTheFullFields) {
  // A 401-byte entry behind one 200 bytes long; the block after each name
  // is of the given form.
  struct Case {
    const char* what;
    bool fullFields;                 // the sizes and offset fields read 0xFFFFFFFF
    std::vector<uint64_t> block;     // for the second entry
    const char* openError;  // given the second record's offset
  };
  const RawRecord a{.name = "a.bin", .stored = noise(200, 3)};
  const uint64_t bAt = localPart(a).size();
  const Case cases[] = {
      {"sizes and offset in the block", true, {401, 401, bAt}, nullptr},
      // Zip64-always writers add a block whatever the fields hold.
      {"a block no field needs", false, {0, 0, 0}, nullptr},
      {"a block too short for the offset", true, {401, 401},
       "中央目录第 2 个记录（偏移 %d）的 ZIP64 扩展字段缺少本地头位置：它的字段已满，值应在块里，块却只有 16 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawRecord b{.name = "manifest.json", .stored = noise(401, 4), .centralExtra = zip64Block(c.block)};
    if (c.fullFields) b.centralSize = 0xFFFFFFFF, b.centralOffset = 0xFFFFFFFF;
    Built built = build({a, b});
    if (c.fullFields) {
      // The compressed size too: at 20 in the second record.
      const size_t rec = built.dirAt + centralRecord(a, 0).size();
      putLe(built.zip, rec + 20, 0xFFFFFFFF, 4);
    }
    const std::string zip = write("hand.zip", built.zip);
    auto o = open(zip);
    if (c.openError) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Text(), Sprintf(c.openError, built.dirAt + centralRecord(a, 0).size()));
      continue;
    }
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->zip->Entries().at(1).localHeader, bAt);
    EXPECT_EQ(readAll(*o->zip), contentOf({a, b}));
    // The fixture is an archive another reader takes too.
    EXPECT_EQ(pythonCheck(zip), std::make_pair(0, lines({"a.bin", "manifest.json"}, "ok")));
  }
}

TEST_F(ZipReaderTest, FindsTheEndRecord) {
  const std::string made = *ReadFile(writeZip("base.zip", kEntries));
  struct Case {
    const char* what;
    std::string comment;  // given the end record
    size_t cut;           // bytes cut off the file's end
  };
  // A comment that holds an end record's signature with a bogus record after it.
  std::string fake = "PK\x05\x06" + std::string(18, '\x07') + "tail";
  const Case cases[] = {
      {"a comment of 65,535 bytes", noise(65535, 5), 0},
      {"an end record's signature inside the comment", "note " + fake, 0},
      {"the comment length's last byte lost", "", 1},
      {"the whole comment length lost", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = made;
    putLe(bytes, bytes.size() - 2, c.comment.size(), 2);
    bytes += c.comment;
    bytes.resize(bytes.size() - c.cut);
    auto o = open(write("end.zip", bytes));
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(readAll(*o->zip), kEntries);
    EXPECT_THAT(o->zip->Warnings(), IsEmpty());
  }
}

TEST_F(ZipReaderTest, ACutCopyLacksItsDirectory) {
  const std::string made = *ReadFile(writeZip("base.zip", kEntries));
  for (int percent : {30, 60, 95}) {
    SCOPED_TRACE(percent);
    auto o = open(write("cut.zip", made.substr(0, made.size() * size_t(percent) / 100)));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), "文件末尾的中央目录缺失（文件可能不完整）");
  }
}

TEST_F(ZipReaderTest, ArchivesWhoseDirectoryCannotBeReadAreRefused) {
  const Built two = build({{.name = "a", .stored = "first"}, {.name = "b", .stored = "second"}});
  const size_t end = two.zip.size() - 22, second = two.dirAt + centralRecord({.name = "a", .stored = "first"}, 0).size();
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string error;
  };
  const Case cases[] = {
      {"not an archive", [](std::string& z) { z = "this is not a zip file"; },
       "文件末尾的中央目录缺失（文件可能不完整）"},
      {"an end record that counts more entries",
       [&](std::string& z) { putLe(z, end + 8, 3, 2), putLe(z, end + 10, 3, 2); },
       "中央目录里只有 2 个条目，结尾记录记有 3 个"},
      {"a directory larger than what lies before the end record",
       [&](std::string& z) { putLe(z, end + 12, end + 1, 4); },
       Sprintf("ZIP 结尾记录（偏移 %d）记有的中央目录大小（%d 字节）超过了它之前的全部字节（%d）", end, end + 1, end)},
      {"a record running past the directory", [&](std::string& z) { putLe(z, second + 32, 1, 2); },
       Sprintf("中央目录第 2 个记录（偏移 %d）的文件名/扩展字段/注释长度（1/0/1 字节）超出目录：记录之后只余 47 字节",
               second)},
      {"another signature inside the directory", [&](std::string& z) { z[second + 3] = 3; },
       Sprintf("中央目录第 2 个记录（偏移 %d）的签名不对（也可能是第 1 个记录（偏移 %d）的文件名/扩展字段/注释长度不对，"
               "使它错了位）",
               second, two.dirAt)},
      {"an archive split over disks", [&](std::string& z) { putLe(z, end + 4, 1, 2); },
       Sprintf("ZIP 结尾记录（偏移 %d）记有分卷（本卷编号 1，中央目录所在卷编号 0）：分卷的压缩文件不能读取", end)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = two.zip;
    c.damage(zip);
    auto o = open(write("bad.zip", zip));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

TEST_F(ZipReaderTest, ADirectoryOffsetThatDisagreesIsReadWhereTheDirectoryLies) {
  const std::string made = *ReadFile(writeZip("base.zip", kEntries));
  const size_t end = made.size() - 22;
  const uint64_t dirAt = getLe(made, end + 16, 4), dirSize = getLe(made, end + 12, 4);
  std::vector<uint64_t> headers;
  {
    auto o = open(dir.File("base.zip"));
    ASSERT_TRUE(o);
    for (const auto& e : o->zip->Entries()) headers.push_back(e.localHeader);
  }
  auto warning = [](uint64_t declared, uint64_t real) {
    return Sprintf("ZIP 结尾记录里的中央目录位置（%d）与它实际所在的位置（%d）不符，已按实际位置读取", declared, real);
  };
  struct Case {
    std::string what;
    std::string prefix;      // bytes before the archive (its offsets not counting them)
    int64_t offsetChange;    // to the end record's directory offset
    int64_t sizeChange;      // to its directory size
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases;
  for (int64_t d = 1; d <= 8; d++) {
    cases.push_back({Sprintf("offset %d too small", d), "", -d, 0, {warning(dirAt - uint64_t(d), dirAt)}});
    cases.push_back({Sprintf("offset %d too large", d), "", d, 0, {warning(dirAt + uint64_t(d), dirAt)}});
  }
  for (size_t n : {1, 8, 4096})
    cases.push_back({Sprintf("%d bytes before the archive", n), noise(n, 6), 0, 0, {}});
  // The offset right, the size not: the directory is where the offset says.
  cases.push_back({"size 5 too large", "", 0, 5, {warning(dirAt - 5, dirAt)}});
  cases.push_back({"size 5 too small", "", 0, -5, {warning(dirAt + 5, dirAt)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = made;
    putLe(bytes, end + 16, uint64_t(int64_t(dirAt) + c.offsetChange), 4);
    putLe(bytes, end + 12, uint64_t(int64_t(dirSize) + c.sizeChange), 4);
    auto o = open(write("moved.zip", c.prefix + bytes));
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->zip->Warnings(), c.warnings);
    EXPECT_EQ(o->zip->DirectoryStart(), dirAt + c.prefix.size());
    std::vector<uint64_t> want;
    for (uint64_t h : headers) want.push_back(h + c.prefix.size());
    std::vector<uint64_t> got;
    for (const auto& e : o->zip->Entries()) got.push_back(e.localHeader);
    EXPECT_EQ(got, want);
    EXPECT_EQ(readAll(*o->zip), kEntries);
  }
}

TEST_F(ZipReaderTest, StoredBytesHeldByAnotherEntryAreRefused) {
  // b's local header and bytes lie inside a's stored bytes: read as two
  // entries, one file's bytes would count twice.
  const RawRecord b{.name = "b.wav", .stored = noise(300, 7)};
  const RawRecord a{.name = "a.wav", .stored = "head" + localPart(b) + "tail"};
  const uint64_t bAt = localPart(a).size() - localPart(b).size() - 4;
  const RawRecord inner{.name = "b.wav", .stored = b.stored, .localAt = bAt};
  struct Case {
    const char* what;
    std::vector<size_t> order;  // records: 0 = a, 1 = b
    std::vector<std::string> results;
  };
  const std::string overlap = "error: 打开 %s: zip: entry overlaps another entry";
  const Case cases[] = {
      {"the outer entry first", {0, 1}, {a.stored, Sprintf(overlap, "b.wav")}},
      {"the inner entry first", {1, 0}, {b.stored, Sprintf(overlap, "a.wav")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = open(write("overlap.zip", build({a, inner}, c.order).zip));
    ASSERT_TRUE(o) << o.error().Text();
    std::vector<std::string> results;
    for (const auto& [n, d] : readAll(*o->zip)) results.push_back(d);
    EXPECT_EQ(results, c.results);
    // An entry located once more (as reading after opening does) keeps its bytes.
    const auto& first = o->zip->Entries()[0];
    EXPECT_TRUE(o->zip->Locate(first));
    EXPECT_TRUE(o->zip->Read(first, 1 << 20));
  }
}

TEST_F(ZipReaderTest, EntriesAreCheckedAsTheyAreOpened) {
  struct Case {
    const char* what;
    RawRecord entry;
    const char* error;
    std::function<void(std::string&)> damage = [](std::string&) {};
  };
  const std::string data = noise(100, 8);
  const Case cases[] = {
      {"another signature", RawRecord{.name = "x.wav", .stored = data}, "zip: not a valid zip file",
       [](std::string& zip) { zip[3] = '\x05'; }},
      {"another method", RawRecord{.name = "x.wav", .stored = data}, "zip: not a valid zip file",
       [](std::string& zip) { zip[8] = 8; }},
      {"another size", RawRecord{.name = "x.wav", .stored = data}, "zip: not a valid zip file",
       [](std::string& zip) { zip[22] ^= 1; }},
      {"another compressed size", RawRecord{.name = "x.wav", .stored = data}, "zip: not a valid zip file",
       [](std::string& zip) { zip[18] ^= 1; }},
      {"encrypted", RawRecord{.name = "x.wav", .stored = data}, "zip: encrypted entry",
       [](std::string& zip) { zip[zip.find("PK\x01\x02") + 8] = 1; }},
      {"compressed with bzip2", RawRecord{.name = "x.wav", .stored = data}, "zip: unsupported compression algorithm",
       [](std::string& zip) { zip[8] = zip[zip.find("PK\x01\x02") + 10] = 12; }},
      {"another CRC behind a data descriptor", RawRecord{.name = "x.wav", .stored = data, .localCrc = 0}, nullptr,
       [](std::string& zip) {
         zip[6] = 8;
         zip[zip.find("PK\x01\x02") + 8] = 8;
       }},
      {"another CRC", RawRecord{.name = "x.wav", .stored = data, .localCrc = crcOf(data) ^ 1}, "zip: not a valid zip file"},
      {"another name length", RawRecord{.name = "x.wav", .stored = data, .localNameLen = 4}, "zip: not a valid zip file"},
      {"a header past the directory", RawRecord{.name = "x.wav", .stored = data, .centralOffset = 1000},
       "zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = build({c.entry}).zip;
    c.damage(zip);
    auto o = open(write("bad.zip", zip));
    ASSERT_TRUE(o) << o.error().Text();
    auto got = o->zip->Read(o->zip->Entries()[0], 1 << 20);
    if (!c.error) {
      EXPECT_EQ(got.value_or("?"), data);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), std::string("打开 x.wav: ") + c.error);
  }
}

TEST_F(ZipReaderTest, AVerbatimEntryClaimsAsFarAsEitherOfItsHeadersDeclares) {
  // Records out of file order, two sharing a local header, one whose
  // header would lie at the directory, and entries whose local and central
  // sizes disagree: a repair that scans local headers follows the local
  // size, this reader the central one.
  const RawRecord a{.name = "a", .stored = noise(100, 9)}, b{.name = "b", .stored = noise(200, 10)},
      c{.name = "c", .stored = noise(300, 11)};
  const RawRecord central{.name = "central", .stored = noise(50, 12), .centralCompressed = 50 + 700};
  const RawRecord local{.name = "local", .stored = noise(60, 13)};  // its local size made 500 more below
  const RawRecord wide{.name = "wide", .stored = noise(70, 14), .localZip64 = RawRecord::Zip64::FullFields};
  std::vector<RawRecord> rs = {a, b, c, central, local, wide};
  const Built plain = build(rs);
  const uint64_t dirAt = plain.dirAt;
  rs.push_back({.name = "a-again", .stored = a.stored, .localAt = 0});
  rs.push_back({.name = "lost", .stored = "", .localAt = dirAt});
  rs.push_back({.name = "in-data", .stored = "", .localAt = plain.at[1] + 40});
  Built built = build(rs, {2, 7, 0, 6, 1, 3, 4, 5, 8});
  ASSERT_EQ(built.dirAt, dirAt);
  putLe(built.zip, built.at[4] + 18, local.stored.size() + 500, 4);
  auto o = open(write("claims.zip", built.zip));
  ASSERT_TRUE(o) << o.error().Text();
  // Where its stored bytes start, by its local header.
  auto data = [&](size_t k) { return built.at[k] + 30 + rs[k].name.size() + (k == 5 ? 20 : 0); };
  const std::map<std::string, std::pair<uint64_t, uint64_t>> want = {  // at, declared end
      {"a", {0, data(0) + 100}},
      {"a-again", {0, data(0) + 100}},
      {"b", {built.at[1], data(1) + 200}},
      {"c", {built.at[2], data(2) + 300}},
      {"central", {built.at[3], data(3) + 750}},
      {"local", {built.at[4], data(4) + 560}},
      {"wide", {built.at[5], data(5) + 70}},
      {"in-data", {built.at[1] + 40, built.at[1] + 40}}};
  for (const auto& e : o->zip->Entries()) {
    SCOPED_TRACE(e.name);
    auto v = o->zip->Verbatim(e);
    if (e.name == "lost") {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), Sprintf("条目 lost 的数据不在文件里（本地头位置 %d）", dirAt));
      continue;
    }
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->name, e.name);
    EXPECT_EQ(v->at, want.at(e.name).first);
    EXPECT_EQ(v->declaredEnd, want.at(e.name).second);
    EXPECT_EQ(v->record, built.zip.substr(e.record, e.recordLength));
    EXPECT_TRUE(v->record.starts_with("PK\x01\x02"));
  }
}

// ---------------------------------------------------------------- writer

using ZipWriterTest = ZipTest;

TEST_F(ZipWriterTest, OtherReadersTakeWhatItWrites) {
  const std::string big = noise(3 << 20, 12);  // more than one write buffer
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"manifest.json", R"({"items":["aaaaaaaa"]})"},
      {"items/aaaaaaaa/名字.wav", big},
      {"items/aaaaaaaa/empty", ""},
      {"items/aaaaaaaa/stored.bin", "stored content"},
  };
  const std::string zip = dir.File("out.zip");
  {
    UniqueFd fd(::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto w = ZipWriter::Create(fd.Get());
    ASSERT_TRUE(w);
    for (size_t i = 0; i < 3; i++) ASSERT_TRUE((*w)->Add(entries[i].first, entries[i].second));
    auto c = Compress(entries[3].first, entries[3].second);
    ASSERT_TRUE(c);
    c->facts.dosTime = (uint32_t(44) << 25 | 3u << 21 | 9u << 16) | (13u << 11 | 30u << 5 | 10u);  // 2024-03-09 13:30:20
    auto at = (*w)->AddStored(entries[3].first, c->facts, c->data);
    ASSERT_TRUE(at);
    ASSERT_TRUE((*w)->Close());
    EXPECT_EQ(ReadFile(zip)->substr(*at, c->data.size()), c->data);
  }
  auto [rc, out] = shell("unzip -tq '" + zip + "'");
  EXPECT_EQ(rc, 0) << out;
  auto py = python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.testzip())\n"
      "for i in z.infolist():\n"
      "    print(i.filename, len(z.read(i)), i.create_system, oct(i.external_attr >> 16), i.flag_bits & 0x800,"
      " i.compress_type)\n"
      "print(z.infolist()[3].date_time)\n",
      "'" + zip + "'");
  EXPECT_EQ(py, std::make_pair(0, std::string("None\n"
                                              "manifest.json 22 3 0o100644 0 8\n"
                                              "items/aaaaaaaa/名字.wav 3145728 3 0o100644 2048 8\n"
                                              "items/aaaaaaaa/empty 0 3 0o100644 0 8\n"
                                              "items/aaaaaaaa/stored.bin 14 3 0o100644 0 8\n"
                                              "(2024, 3, 9, 13, 30, 20)\n")));
  auto o = open(zip);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(readAll(*o->zip), entries);
}

TEST_F(ZipWriterTest, AFullDiskFailsTheWriteThatMeetsIt) {
  // /dev/full refuses every write as a full disk does; what is buffered
  // meets it when the buffer fills or at the close.
  struct Case {
    const char* what;
    std::string data;
    std::string addError, closeError;
  };
  const Case cases[] = {
      {"an entry larger than the buffer", noise(3 << 20, 15), "写入 big.wav: write: no space left on device",
       "write: no space left on device"},
      {"an entry the buffer holds", "small", "", "write: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    auto w = ZipWriter::Create(fd.Get());
    ASSERT_TRUE(w);
    auto added = (*w)->Add("big.wav", c.data);
    EXPECT_EQ(added ? "" : added.error().Text(), c.addError);
    auto closed = (*w)->Close();
    EXPECT_EQ(closed ? "" : closed.error().Text(), c.closeError);
  }
}

TEST_F(ZipWriterTest, ManyEntriesGetAZip64EndRecord) {
  const std::string zip = dir.File("many.zip");
  const size_t n = 70000;
  {
    UniqueFd fd(::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto w = ZipWriter::Create(fd.Get());
    auto c = Compress("x", "x");
    ASSERT_TRUE(w && c);
    for (size_t i = 0; i < n; i++) ASSERT_TRUE((*w)->AddStored(Sprintf("e/%d", i), c->facts, c->data));
    ASSERT_TRUE((*w)->Close());
  }
  auto py = python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "names = z.namelist()\n"
      "print(len(names), names[-1], z.read(names[-1]), z.testzip())\n",
      "'" + zip + "'");
  EXPECT_EQ(py, std::make_pair(0, std::string("70000 e/69999 b'x' None\n")));
  // Bytes before the archive shift the ZIP64 end record's offset too.
  const std::string made = *ReadFile(zip);
  for (std::string prefix : {"", "#!/bin/sh\nexit 0\n"}) {
    SCOPED_TRACE(prefix.size());
    auto o = open(write("prefixed.zip", prefix + made));
    ASSERT_TRUE(o) << o.error().Text();
    ASSERT_EQ(o->zip->Entries().size(), n);
    EXPECT_EQ(o->zip->DeclaredCount(), n);
    EXPECT_THAT(o->zip->Warnings(), IsEmpty());
    EXPECT_EQ(o->zip->Entries().front().localHeader, prefix.size());
    EXPECT_EQ(o->zip->Read(o->zip->Entries().back(), 10).value_or("?"), "x");
  }
}

TEST_F(ZipWriterTest, VerbatimCopiesKeepDamagedEntriesByteForByte) {
  const std::string data = noise(500, 13);
  std::vector<RawRecord> hs = {
      {.name = "good.txt", .stored = "fine"},
      {.name = "crc.wav", .stored = data, .localCrc = crcOf(data) ^ 0x80000000u},
      {.name = "name.wav", .stored = data, .localNameLen = 9},
      {.name = "size.wav", .stored = data, .centralSize = 0xFFFFFFFF},
  };
  const Built src = build(hs);
  const std::string srcPath = write("src.zip", src.zip);
  auto in = open(srcPath);
  ASSERT_TRUE(in) << in.error().Text();
  // Each damaged entry's bytes, from its local header to the next one's.
  struct copy {
    VerbatimEntry v;
    uint64_t length;
  };
  std::vector<copy> copies;
  for (size_t i = 1; i < hs.size(); i++) {
    const auto& e = in->zip->Entries()[i];
    EXPECT_FALSE(in->zip->Locate(e)) << e.name;  // the fixture is damaged as meant
    auto v = in->zip->Verbatim(e);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->at, src.at[i]);
    copies.push_back({*v, (i + 1 < hs.size() ? src.at[i + 1] : src.dirAt) - src.at[i]});
  }

  const std::string outPath = dir.File("out.zip");
  std::vector<uint64_t> landed;
  {
    UniqueFd fd(::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto w = ZipWriter::Create(fd.Get());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Add("new/first.json", "{}"));
    for (const auto& [v, length] : copies) {
      auto at = copyEntry(**w, in->fd.Get(), v.name, v.record, v.at, length, crcOf(src.zip.substr(v.at, length)));
      ASSERT_TRUE(at) << at.error().Text();
      landed.push_back(*at);
    }
    ASSERT_TRUE((*w)->Add("new/last.bin", "last"));
    ASSERT_TRUE((*w)->Close());
  }
  const std::string out = *ReadFile(outPath);
  auto o = open(outPath);
  ASSERT_TRUE(o) << o.error().Text();
  const auto& es = o->zip->Entries();
  ASSERT_EQ(es.size(), copies.size() + 2);
  for (size_t i = 0; i < copies.size(); i++) {
    const auto& [v, length] = copies[i];
    const auto& e = es[i + 1];
    SCOPED_TRACE(v.name);
    EXPECT_EQ(e.localHeader, landed[i]);
    EXPECT_EQ(out.substr(landed[i], length), src.zip.substr(v.at, length));
    std::string want = v.record;
    putLe(want, 42, landed[i], 4);
    EXPECT_EQ(out.substr(e.record, e.recordLength), want);
  }
  EXPECT_EQ(o->zip->Read(es.front(), 100).value_or("?"), "{}");
  EXPECT_EQ(o->zip->Read(es.back(), 100).value_or("?"), "last");
  auto py = python("import sys, zipfile\nprint('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))\n",
                   "'" + outPath + "'");
  EXPECT_EQ(py, std::make_pair(0, lines({"new/first.json", "crc.wav", "name.wav", "size.wav"}, "new/last.bin")));
}

TEST_F(ZipWriterTest, AVerbatimRecordGetsItsNewOffsetWhereItsFieldsSayIt) {
  // Records made by hand, each for a valid stored entry, copied behind a
  // first entry so that the offset is not 0.
  const std::string data = noise(300, 14);
  const std::string timestamp = std::string("UT\x05\x00\x01", 5) + "abcd";  // another block first
  // A ZIP64 block of 8-byte values and a disk number.
  auto withDisk = [](std::vector<uint64_t> values) {
    std::string b = zip64Block(values);
    putLe(b, 2, 8 * values.size() + 4, 2);
    return b + std::string("\x02\0\0\0", 4);
  };
  struct Case {
    const char* what;
    std::optional<uint32_t> sizeField;            // the size field; default: the size
    std::string stored;                           // the record's extra field as stored (offset 7 where it holds one)
    std::function<std::string(uint64_t)> copied;  // and as copied, given the new offset
    bool offsetField64;                           // the offset field reads 0xFFFFFFFF
    bool diskField64 = false;                     // and the disk field 0xFFFF
  };
  const uint64_t size = data.size();
  const Case cases[] = {
      {"in the field", std::nullopt, "", [](uint64_t) { return std::string(); }, false},
      {"in the block, after a full size", 0xFFFFFFFF, timestamp + zip64Block({size, 7}),
       [&](uint64_t at) { return timestamp + zip64Block({size, at}); }, true},
      {"in the block, before the disk", std::nullopt, withDisk({7}), [&](uint64_t at) { return withDisk({at}); },
       true, true},
      // Where the block lacks the offset's place, it is made or grown.
      {"a block added", std::nullopt, "", [](uint64_t at) { return zip64Block({at}); }, true},
      {"a block grown", 0xFFFFFFFF, timestamp + zip64Block({size}),
       [&](uint64_t at) { return timestamp + zip64Block({size, at}); }, true},
      {"a block grown between the size and the disk", 0xFFFFFFFF, withDisk({size}),
       [&](uint64_t at) { return withDisk({size, at}); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawRecord h{.name = "copied.wav", .stored = data};
    const std::string srcPath = write("src.bin", localPart(h));
    UniqueFd src(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
    auto record = [&](uint64_t offset, const std::string& extra) {
      RawRecord r = h;
      r.centralSize = c.sizeField;
      r.centralExtra = extra;
      r.centralOffset = c.offsetField64 ? 0xFFFFFFFF : offset;
      std::string rec = centralRecord(r, 0, "a comment");
      if (c.diskField64) putLe(rec, 34, 0xFFFF, 2);
      return rec;
    };
    const std::string stored = record(7, c.stored);

    const std::string outPath = dir.File("out.zip");
    uint64_t at = 0;
    {
      UniqueFd fd(::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      auto w = ZipWriter::Create(fd.Get());
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->Add("first", "first"));
      auto got = copyEntry(**w, src.Get(), h.name, stored, 0, localPart(h).size(), crcOf(localPart(h)));
      ASSERT_TRUE(got) << got.error().Text();
      at = *got;
      ASSERT_TRUE((*w)->Close());
    }
    ASSERT_GT(at, 0u);
    auto o = open(outPath);
    ASSERT_TRUE(o) << o.error().Text();
    const auto& e = o->zip->Entries().at(1);
    EXPECT_EQ(ReadFile(outPath)->substr(e.record, e.recordLength), record(at, c.copied(at)));
    EXPECT_EQ(o->zip->Read(e, 1 << 20).value_or("?"), data);
    // Python goes by the record's offset to the local header, and checks it.
    auto py = python("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint(z.testzip())\n",
                     "'" + outPath + "'");
    EXPECT_EQ(py, std::make_pair(0, std::string("None\n")));
  }
}

TEST_F(ZipWriterTest, ACopyOfBytesThatChangedFails) {
  const std::string srcPath = writeZip("src.zip", kEntries);
  struct Case {
    const char* what;
    std::function<void(std::string&, uint64_t at, uint64_t length)> change;
  };
  const Case cases[] = {
      {"a byte changed", [](std::string& b, uint64_t at, uint64_t length) { b[at + length / 2] ^= 1; }},
      {"the file cut short", [](std::string& b, uint64_t at, uint64_t length) { b.resize(at + length - 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = write("copy.zip", *ReadFile(srcPath));
    auto in = open(copy);
    ASSERT_TRUE(in);
    // The second entry, up to the third's local header.
    const auto& e = in->zip->Entries()[1];
    const uint64_t at = e.localHeader, length = in->zip->Entries()[2].localHeader - at;
    std::string bytes = *ReadFile(copy);
    const uint32_t crc = crcOf(bytes.substr(at, length));
    c.change(bytes, at, length);
    // Over the same file, which the reader keeps open.
    UniqueFd rw(::open(copy.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(WriteAll(rw.Get(), bytes));
    UniqueFd fd(::open(dir.File("out.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto w = ZipWriter::Create(fd.Get());
    ASSERT_TRUE(w);
    auto copied = (*w)->CopyBytes(in->fd.Get(), at, length, crc, e.name);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().Text(), "写入 items/aaaaaaaa/samples/0001.wav: 库文件在打开之后被改动过");
  }
}

TEST_F(ZipReaderTest, ALocalNameThatDiffersInItsBytesIsHandedOn) {
  // A name of the same length is no refusal: which of the two is right is
  // for the caller to judge, so the local one comes with the entry.
  const RawRecord h{.name = "items/aaaaaaaa/samples/0001.wav", .stored = noise(300, 9)};
  const size_t digit = h.name.size() - 5;
  enum class Flip { None, Local, Central };
  const struct {
    const char* what;
    Flip flip;
    std::string localName;
  } cases[] = {
      {"the same name", Flip::None, ""},
      {"a bit of the local name", Flip::Local, "items/aaaaaaaa/samples/0003.wav"},
      {"a bit of the central name", Flip::Central, h.name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = build({h});
    if (c.flip != Flip::None) b.zip[(c.flip == Flip::Local ? 30 : b.dirAt + 46) + digit] ^= 0x02;
    auto o = open(write("names.zip", b.zip));
    ASSERT_TRUE(o) << o.error().Text();
    const auto& e = o->zip->Entries()[0];
    ZipReader::Located at;
    auto got = o->zip->Read(e, 1 << 20, nullptr, &at);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, h.stored);
    EXPECT_EQ(at.localName, c.localName);
  }
}

TEST_F(ZipReaderTest, ALocalHeaderAtTheEndOfAReadAheadIsCheckedOnItsOwnBytes) {
  // Locate reads 8 KiB ahead from a local header (kReadWindow) for the
  // next ones; a header that lies at the end of that read, its ZIP64 block
  // past it, was checked on the bytes read after the block.
  constexpr size_t kReadAhead = size_t(8) << 10;
  const RawRecord b{.name = "b.wav", .stored = noise(kReadAhead + 100, 11), .localZip64 = RawRecord::Zip64::FullFields};
  for (size_t back : {size_t(20), size_t(30), size_t(33), size_t(40), size_t(54)}) {
    SCOPED_TRACE(back);  // b's header lies this many bytes before the read's end
    const RawRecord a{.name = "a.wav", .stored = noise(kReadAhead - back - 35, 10)};
    const Built built = build({a, b});
    ASSERT_EQ(built.at[1], kReadAhead - back);
    auto o = open(write("ahead.zip", built.zip));
    ASSERT_TRUE(o) << o.error().Text();
    const auto got = readAll(*o->zip);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; i++)  // the content is long: its start, or the error
      EXPECT_TRUE(got[i].second == (i == 0 ? a : b).stored) << got[i].first << ": " << got[i].second.substr(0, 60);
  }
}

// ---------------------------------------------------------------- damage

using ZipDamageTest = ZipTest;

TEST_F(ZipDamageTest, RefusalsNameTheDamagedRecordAndWhatIsWrongInIt) {
  const std::string made = *ReadFile(writeZip("base.zip", kEntries));
  std::vector<uint64_t> rec, headers;
  {
    auto o = open(dir.File("base.zip"));
    ASSERT_TRUE(o) << o.error().Text();
    for (const auto& e : o->zip->Entries()) rec.push_back(e.record), headers.push_back(e.localHeader);
  }
  ASSERT_EQ(rec.size(), kEntries.size());
  const size_t end = made.size() - 22;
  // The second record's size fields full, its block holding one of them.
  const RawRecord a{.name = "a.bin", .stored = noise(200, 3)};
  const RawRecord b{.name = "b.bin", .stored = noise(401, 4), .centralSize = 0xFFFFFFFF, .centralExtra = zip64Block({401})};
  Built short64 = build({a, b});
  const size_t bRec = short64.dirAt + centralRecord(a, 0).size();
  putLe(short64.zip, bRec + 20, 0xFFFFFFFF, 4);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string error;  // what the refusal says
  };
  const Case cases[] = {
      {"the first record's signature flipped", [&](std::string& z) { z[rec[0] + 1] ^= 1; },
       Sprintf("中央目录第 1 个记录（偏移 %d）的签名不对", rec[0])},
      {"a record's name length one too long",
       [&](std::string& z) { putLe(z, rec[1] + 28, getLe(z, rec[1] + 28, 2) + 1, 2); },
       Sprintf("中央目录第 3 个记录（偏移 %d）的签名不对（也可能是第 2 个记录（偏移 %d）的文件名/扩展字段/注释长度不对",
               rec[2] + 1, rec[1])},
      {"the last record's extra length running past the directory",
       [&](std::string& z) { putLe(z, rec[3] + 30, 1, 2); },
       Sprintf("中央目录第 4 个记录（偏移 %d）的文件名/扩展字段/注释长度（%d/1/0 字节）超出目录", rec[3],
               kEntries[3].first.size())},
      {"a signature flipped", [&](std::string& z) { z[rec[2] + 2] ^= 1; },
       Sprintf("中央目录第 3 个记录（偏移 %d）的签名不对", rec[2])},
      {"a record cut short by the directory's end",
       [&](std::string& z) {
         z.insert(end, std::string("PK\x01\x02", 4) + std::string(6, '\0'));
         putLe(z, end + 10 + 12, getLe(z, end + 10 + 12, 4) + 10, 4);
       },
       Sprintf("中央目录第 5 个记录（偏移 %d）不完整：目录从它起只余 10 字节，不够记录固定的 46 字节", end)},
      {"a zeroed block", [&](std::string& z) { std::fill_n(z.begin() + ptrdiff_t(rec[1]), 64, '\0'); },
       Sprintf("中央目录第 2 个记录（偏移 %d）的签名不对", rec[1])},
      {"a ZIP64 block too short for its full fields", [&](std::string& z) { z = short64.zip; },
       Sprintf("中央目录第 2 个记录（偏移 %d）的 ZIP64 扩展字段缺少压缩后大小", bRec)},
      {"a directory larger than what lies before the end record",
       [&](std::string& z) { putLe(z, end + 12, end + 1, 4); },
       Sprintf("ZIP 结尾记录（偏移 %d）记有的中央目录大小（%d 字节）超过了它之前的全部字节（%d）", end, end + 1, end)},
      {"an archive split over disks", [&](std::string& z) { putLe(z, end + 4, 1, 2); },
       Sprintf("ZIP 结尾记录（偏移 %d）记有分卷（本卷编号 1，中央目录所在卷编号 0）：分卷的压缩文件不能读取", end)},
      {"the directory on another disk", [&](std::string& z) { putLe(z, end + 6, 2, 2); },
       Sprintf("ZIP 结尾记录（偏移 %d）记有分卷（本卷编号 0，中央目录所在卷编号 2）", end)},
      {"counts that disagree, both above the directory's",
       [&](std::string& z) { putLe(z, end + 8, 5, 2), putLe(z, end + 10, 6, 2); },
       Sprintf("ZIP 结尾记录（偏移 %d）的两个条目数不一致（本卷 5 个，共 6 个），中央目录里的 4 个条目与两者都不符", end)},
      {"the directory before the entries",
       [&](std::string& z) {
         std::string dir = z.substr(rec[0], end - rec[0]), tail = z.substr(end);
         for (size_t k = 0; k < rec.size(); k++) putLe(dir, rec[k] - rec[0] + 42, headers[k] + dir.size(), 4);
         putLe(tail, 16, 0, 4);
         z = dir + z.substr(0, rec[0]) + tail;
       },
       Sprintf("中央目录（偏移 0）在它记录的条目之前：4 个记录所指的本地头都在它之后（第一个在偏移 %d）", end - rec[0])},
      {"counts that disagree on either side of the directory's",
       [&](std::string& z) { putLe(z, end + 8, 3, 2), putLe(z, end + 10, 5, 2); },
       "的两个条目数不一致（本卷 3 个，共 5 个），中央目录里的 4 个条目与两者都不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = made;
    c.damage(zip);
    auto o = open(write("bad.zip", zip));
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error().Text(), ::testing::HasSubstr(c.error));
    EXPECT_TRUE(Is(o.error(), ZipReader::ErrDamaged()));
  }
  // What is no archive, or one a directory lacks entries of, is not a damaged directory.
  for (std::string other : {std::string("no archive here"), made.substr(0, end) + endRecord(5, getLe(made, end + 12, 4),
                                                                                          getLe(made, end + 16, 4))}) {
    auto o = open(write("other.zip", other));
    ASSERT_FALSE(o);
    EXPECT_FALSE(Is(o.error(), ZipReader::ErrDamaged())) << o.error().Text();
  }
}

TEST_F(ZipDamageTest, EndRecordCountsThatDisagreeAreReadWhenTheDirectoryIsWhole) {
  // The writer's 4 entries; one count of the two off, in the end record or
  // in a ZIP64 end record placed before it.
  const std::string made = *ReadFile(writeZip("base.zip", kEntries));
  const size_t end = made.size() - 22;
  const uint64_t dirSize = getLe(made, end + 12, 4), dirAt = getLe(made, end + 16, 4);
  auto zip64End = [&](uint64_t onDisk, uint64_t inAll) {
    std::string r = "PK\x06\x06";
    appendLe(r, 44, 8), appendLe(r, 0x31E, 2), appendLe(r, 45, 2), appendLe(r, 0, 4), appendLe(r, 0, 4);
    appendLe(r, onDisk, 8), appendLe(r, inAll, 8), appendLe(r, dirSize, 8), appendLe(r, dirAt, 8);
    r += "PK\x06\x07";
    appendLe(r, 0, 4), appendLe(r, end, 8), appendLe(r, 1, 4);
    return r;
  };
  struct Case {
    uint64_t onDisk, inAll;
    bool zip64;
    uint64_t declared;  // what the reader takes as the count
  };
  const Case cases[] = {
      {3, 4, false, 4}, {4, 3, false, 4}, {5, 4, false, 4}, {4, 5, false, 4},
      {2, 3, false, 3},  // both below the directory's: all of it is read
      {3, 4, true, 4},   {4, 70000, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d on this disk, %d in all%s", c.onDisk, c.inAll, c.zip64 ? ", ZIP64" : ""));
    std::string zip = made;
    if (c.zip64) {
      zip.insert(end, zip64End(c.onDisk, c.inAll));
    } else {
      putLe(zip, end + 8, c.onDisk, 2), putLe(zip, end + 10, c.inAll, 2);
    }
    auto o = open(write("counts.zip", zip));
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->zip->Warnings(), std::vector<std::string>{Sprintf(
                                      "ZIP 结尾记录的两个条目数不一致（本卷 %d 个，共 %d 个），中央目录完整，已读取其中的 4 个条目",
                                      c.onDisk, c.inAll)});
    EXPECT_EQ(o->zip->DeclaredCount(), c.declared);
    EXPECT_EQ(readAll(*o->zip), kEntries);
  }
}

TEST_F(ZipDamageTest, AMovedOffsetFollowsTheValuesOfTheFullSizeFields) {
  // Records made by hand whose offset must go into a ZIP64 block (its field
  // full, as a record moved past 4 GiB has it) while their size fields are
  // full too: the block gives those values first, and a new one made
  // with the offset alone would be read as the size.
  const std::string data = noise(300, 16);
  const RawRecord h{.name = "copied.wav", .stored = data};
  const std::string srcPath = write("src.bin", localPart(h));
  UniqueFd src(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
  constexpr uint64_t kFull = 0xFFFFFFFF;
  struct Case {
    const char* what;
    bool sizeFull, compressedFull;
    std::string stored;  // the record's extra field
    std::function<std::string(uint64_t)> copied;  // as copied to the offset; nullptr: the copy fails
    uint64_t size, compressed;  // as the copy is read
    std::string error = {};
  };
  const std::string timestamp = std::string("UT\x05\x00\x01", 5) + "abcd";
  const Case cases[] = {
      // Without a block a full field is its own value, as every reader takes it.
      {"both sizes full, no block", true, true, "", [](uint64_t at) { return zip64Block({kFull, kFull, at}); }, kFull,
       kFull},
      {"the size full, no block", true, false, "", [](uint64_t at) { return zip64Block({kFull, at}); }, kFull, 300},
      {"the compressed size full, another block", false, true, timestamp,
       [&](uint64_t at) { return zip64Block({kFull, at}) + timestamp; }, 300, kFull},
      {"both sizes in the block", true, true, zip64Block({300, 300}),
       [](uint64_t at) { return zip64Block({300, 300, at}); }, 300, 300},
      {"a block that lacks the compressed size", true, true, zip64Block({300}), nullptr, 0, 0,
       "写入 copied.wav: 中央目录记录的 ZIP64 扩展字段缺少压缩后大小（块只有 8 字节），本地头位置无处可写"},
      {"a block that lacks both sizes", true, true, zip64Block({}), nullptr, 0, 0,
       "写入 copied.wav: 中央目录记录的 ZIP64 扩展字段缺少原始大小（块只有 0 字节），本地头位置无处可写"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = [&](const std::string& extra) {
      RawRecord r = h;
      r.centralExtra = extra;
      r.centralOffset = kFull;
      if (c.sizeFull) r.centralSize = kFull;
      std::string rec = centralRecord(r, 0, "a comment");
      if (c.compressedFull) putLe(rec, 20, kFull, 4);
      return rec;
    };
    const std::string outPath = dir.File("out.zip");
    UniqueFd fd(::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto w = ZipWriter::Create(fd.Get());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Add("first", "first"));
    auto at = copyEntry(**w, src.Get(), h.name, record(c.stored), 0, localPart(h).size(), crcOf(localPart(h)));
    if (!c.copied) {
      ASSERT_FALSE(at);
      EXPECT_EQ(at.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(at) << at.error().Text();
    ASSERT_TRUE((*w)->Close());
    auto o = open(outPath);
    ASSERT_TRUE(o) << o.error().Text();
    const auto& e = o->zip->Entries().at(1);
    EXPECT_EQ(ReadFile(outPath)->substr(e.record, e.recordLength), record(c.copied(*at)));
    EXPECT_EQ(e.localHeader, *at);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.compressedSize, c.compressed);
    if (c.size == 300 && c.compressed == 300) {
      EXPECT_EQ(o->zip->Read(e, 1 << 20).value_or("?"), data);
    }
  }
}

}  // namespace
}  // namespace cw::library
