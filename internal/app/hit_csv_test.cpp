// The hit CSV: its fields, the empty log, the directory it makes, a row
// flushed after every hit, a file that starts again, opening errors and a
// write error kept for the end of the run.
#include "internal/app/hit_csv.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/app/hit_csv_internal.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/base/time.h"

namespace cw::app {
namespace {

match::Event hit(std::string id, std::string name, double score, double margin, double level) {
  match::Event e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.Score = score;
  e.Margin = margin;
  e.LevelDBFS = level;
  e.Time = Now();
  return e;
}

constexpr const char* kBOMAndHeader = "\xEF\xBB\xBF时间,条目ID,名称,分数,margin,电平dBFS\n";

class HitCSV : public cw::testing::TempDirTest {
 protected:
  std::string path(const std::string& name) const { return dir.File(name); }
};

TEST(HitCSVText, Fields) {
  EXPECT_EQ(fmtFloat(std::numeric_limits<double>::infinity()), "+inf");
  EXPECT_EQ(fmtFloat(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(fmtFloat(0.5), "0.5000");
  EXPECT_EQ(csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(csvField("say \"x\""), "\"say \"\"x\"\"\"");
  EXPECT_EQ(csvField(" lead"), "\" lead\"");
  EXPECT_EQ(csvField("plain 名"), "plain 名");
}

TEST_F(HitCSV, BlankPathGivesTheEmptyLog) {
  for (const char* path : {"", "   "}) {
    auto log = newHitCSV(path);
    ASSERT_TRUE(log);
    EXPECT_FALSE(bool(*log)) << "'" << path << "'";
    log->Write(hit("e1", "a", 0.9, 0.1, -3));
    EXPECT_TRUE(log->Flush());
  }
}

TEST_F(HitCSV, CreatesItsDirectoryAndFlushesEveryRow) {
  const std::string file = path("new/deeper/hits.csv");
  auto log = newHitCSV(file);
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(ReadFile(file).value(), kBOMAndHeader);
  const auto a = hit("e1", "上扫, 啁啾", 0.912345, std::numeric_limits<double>::infinity(), -12.345);
  const auto b = hit("e2", " 前导空格", 0.5, 0.25, -std::numeric_limits<double>::infinity());
  log->Write(a);
  // Complete on disk after each hit, before any close.
  const std::string afterOne = ReadFile(file).value();
  EXPECT_EQ(afterOne, std::string(kBOMAndHeader) + csvTime(a.Time) + ",e1,\"上扫, 啁啾\",0.9123,+inf,-12.35\n");
  log->Write(b);
  EXPECT_EQ(ReadFile(file).value(), afterOne + csvTime(b.Time) + ",e2,\" 前导空格\",0.5000,0.2500,-inf\n");
  // The live command's log writes the same rows.
  EXPECT_EQ(ReadFile(file).value(), std::string(kBOMAndHeader) + hitCSVRow(a) + hitCSVRow(b));

  log->Close();
  log->Close();
  log->Write(a);  // after the close: nothing
  EXPECT_EQ(ReadFile(file).value(), afterOne + hitCSVRow(b));
}

TEST_F(HitCSV, AnExistingFileStartsAgain) {
  ASSERT_TRUE(WriteFile(path("hits.csv"), "old rows that must go\n"));
  auto log = newHitCSV(path("hits.csv"));
  ASSERT_TRUE(log);
  EXPECT_EQ(ReadFile(path("hits.csv")).value(), kBOMAndHeader);
}

TEST_F(HitCSV, OpeningErrorsAreReturned) {
  ASSERT_TRUE(WriteFile(path("plain"), "x"));
  for (const std::string& path : {path("plain/hits.csv"), path("plain/sub/hits.csv")}) {
    auto log = newHitCSV(path);
    ASSERT_FALSE(log) << path;
    EXPECT_NE(log.error().Text().find("not a directory"), std::string::npos) << log.error().Text();
  }
}

// A full disk: the rows still go on, and Flush reports the first failure.
TEST_F(HitCSV, AWriteErrorIsKeptForFlush) {
  auto log = newHitCSV("/dev/full");
  ASSERT_TRUE(log) << log.error().Text();
  log->Write(hit("e1", "a", 0.9, 0.1, -3));
  auto st = log->Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write /dev/full: no space left on device");
  log->Close();
  EXPECT_FALSE(log->Flush());  // the error stays after the close
}

}  // namespace
}  // namespace cw::app
