// Promotion of a candidate to a new item or an extra sample, against a real
// server over a real library and candidate store.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/library/pictures.h"
#include "internal/server/candidates_internal.h"
#include "internal/server/recall_testing.h"

namespace cw::server {
namespace {

using namespace testing;

// Runs with the ordinary recall parts installed; a test that needs a failing or slow sink changes
// some of them and installs again.
class PromoteTest : public RecallTest {
 protected:
  void SetUp() override {
    RecallTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before its state is used.
    if (HasFatalFailure()) return;
    install(parts());
  }
  std::optional<Reply> promoteJSON(const std::string& id, const std::string& body) {
    return send("POST", "/api/candidates/" + id + "/promote", body, {{"Content-Type", "application/json"}});
  }
  std::optional<Reply> promoteForm(const std::string& id, const Multipart& m) {
    return postForm("/api/candidates/" + id + "/promote", m);
  }
  // The stored item of a successful answer.
  library::Item itemOf(const Reply& r) {
    // EXPECT is used because ASSERT cannot return a value from this function. On failure the
    // caller gets an empty item and its own checks fail as well.
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value v = parse(r);
    const json::Value* id = v.Find("id");
    auto it = id ? store_->Get(id->AsString()) : std::nullopt;
    EXPECT_TRUE(it) << r.body;
    return it ? *it : library::Item();
  }
  // Both the record and the audio file must remain; losing either one counts as consumed.
  bool stillThere(const recall::Candidate& c) { return bool(cands_->Get(c.ID)) && FileExists(c.File); }
};

TEST_F(PromoteTest, AnEmptyRequestCreatesAnItemFromTheCandidateAndConsumesIt) {
  const auto cand = addCandidate(sine(24000));
  // Read now, since a successful promotion deletes the file.
  auto original = ReadFile(cand.File);
  ASSERT_TRUE(original);
  auto r = promoteJSON(cand.ID, "{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json::Value v = parse(*r);
  const std::string id = v.Find("id")->AsString();
  const std::string name = defaultCandidateName(cand);
  EXPECT_TRUE(HasPrefix(name, "候选项 20")) << name;
  // The prefix pins the order and text of the fields up to the item's id. The rest of the item is
  // checked through the store.
  EXPECT_TRUE(HasPrefix(r->body, Sprintf("{\"ok\":true,\"action\":\"created\",\"id\":\"%s\",\"candidateId\":\"%s\","
                                         "\"candidateConsumed\":true,\"message\":\"已创建条目「%s」（id=%s），样本 1 个\","
                                         "\"item\":{\"id\":\"%s\"",
                                         id, cand.ID, name, id, id)))
      << r->body;
  EXPECT_EQ(v.Find("item")->Find("samples")->Items().size(), 1u);

  const library::Item it = itemOf(*r);
  EXPECT_EQ(it.Name, name);
  EXPECT_EQ(it.Threshold, 0.72);
  EXPECT_EQ(it.CooldownMs, 400);
  EXPECT_EQ(it.Profile, "default");
  EXPECT_TRUE(it.Tags.empty());
  EXPECT_TRUE(it.DisplayHints.empty());
  EXPECT_EQ(it.IconPNG(), library::PlaceholderIcon());
  ASSERT_EQ(it.Samples.size(), 1u);
  const library::Sample& s = it.Samples[0];
  EXPECT_EQ(s.Source, "recall");
  // 24000 frames at 48000 Hz.
  EXPECT_EQ(s.LenS, 0.5);
  EXPECT_EQ(s.Frames, 24000);
  EXPECT_EQ(s.Origin.FileName, cand.ID + ".wav");
  EXPECT_EQ(s.Origin.Container, "wav");
  EXPECT_EQ(s.Origin.SampleRate, 48000);
  EXPECT_FALSE(s.Origin.Resampled);
  EXPECT_FALSE(s.Origin.Downmixed);
  // The candidate's own audio, stored as it was recorded.
  EXPECT_EQ(it.SampleWAV(0).str(), *original);

  EXPECT_FALSE(stillThere(cand));
  EXPECT_FALSE(FileExists(candDir_ + "/" + cand.ID + ".json"));
  // Opens the saved file anew, which shows that the item reached the disk and not just the open
  // library.
  auto saved = reopen();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Get(id));
  EXPECT_TRUE(logged(Sprintf("[api] POST /api/candidates/%s/promote -> 新条目 id=%s name=%q samples=1 wav=%d B"
                             "（候选项已消费=true）",
                             cand.ID, id, name, int64_t(original->size()))))
      << logText();
}

TEST_F(PromoteTest, NumbersAreClampedAndTagsCleaned) {
  // One request and the stored result. Rows with JSON show null against 0 and the clamping at both
  // ends. Form rows show "450.9" cut to 450, "abc" falling back to 0.72 and "1e9" held at 600000.
  // The last row has two tags fields: "a, b；a" and " c " are split, trimmed and merged to a, b, c.
  struct tc {
    std::string json;  // empty: the form below
    std::vector<std::pair<std::string, std::string>> form;
    double threshold;
    int64_t cooldown;
    std::vector<std::string> tags;
  } cases[] = {
      {"{\"threshold\":1.5}", {}, 1, 400, {}},
      {"{\"threshold\":-0.2,\"cooldownMs\":-5}", {}, 0, 0, {}},
      {"{\"threshold\":0,\"cooldownMs\":0}", {}, 0, 0, {}},
      {"{\"threshold\":null,\"cooldownMs\":900000}", {}, 0.72, 600000, {}},
      {"{\"tags\":[\" boss \",\"\",\"boss\",\"枪声 \"]}", {}, 0.72, 400, {"boss", "枪声"}},
      {"", {{"threshold", "0.5"}, {"cooldownMs", "450.9"}}, 0.5, 450, {}},
      {"", {{"threshold", "abc"}, {"cooldownMs", "1e9"}}, 0.72, 600000, {}},
      {"", {{"threshold", ""}, {"tags", "a, b；a"}, {"tags", " c "}}, 0.72, 400, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    // A fresh candidate for each row, because a successful promotion uses it up.
    const auto cand = addCandidate(sine(4800));
    std::optional<Reply> r;
    if (!c.json.empty()) {
      r = promoteJSON(cand.ID, c.json);
    } else {
      Multipart m;
      for (const auto& [k, val] : c.form) m.Field(k, val);
      r = promoteForm(cand.ID, m);
    }
    ASSERT_TRUE(r);
    const library::Item it = itemOf(*r);
    EXPECT_EQ(it.Threshold, c.threshold) << c.json << r->body;
    EXPECT_EQ(it.CooldownMs, c.cooldown) << c.json;
    EXPECT_EQ(it.Tags, c.tags) << c.json;
  }
}

TEST_F(PromoteTest, ATargetItemGetsTheAudioAsAnotherSample) {
  // The item comes with one sample of its own, so the promoted audio must be number 2 in the
  // message and index 1 in the list.
  const std::string target = createItem("脚步声");
  ASSERT_FALSE(target.empty());
  const auto cand = addCandidate(sine(9600));
  auto original = ReadFile(cand.File);
  Multipart m;
  // The other fields and pictures of the request are read but not used.
  m.Field("promote", "{\"targetItemId\":\"  " + target + "  \",\"name\":\"别的名字\"}")
      .File("hintIcon0", "a.png", pngBytes(32, 32));
  auto r = promoteForm(cand.ID, m);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The target id was sent with spaces around it; the answer must carry the trimmed id.
  const json::Value v = parse(*r);
  EXPECT_EQ(v.Find("action")->AsString(), "appended");
  EXPECT_EQ(v.Find("id")->AsString(), target);
  EXPECT_TRUE(v.Find("candidateConsumed")->AsBool());
  EXPECT_EQ(v.Find("message")->AsString(), "已把候选项追加为「脚步声」的第 2 个样本");
  EXPECT_EQ(v.Find("item")->Find("samples")->Items().size(), 2u);
  auto it = store_->Get(target);
  ASSERT_TRUE(it);
  // The name in the request must not rename the target.
  EXPECT_EQ(it->Name, "脚步声");
  ASSERT_EQ(it->Samples.size(), 2u);
  EXPECT_EQ(it->Samples[1].Source, "recall");
  EXPECT_EQ(it->SampleWAV(1).str(), *original);
  EXPECT_FALSE(stillThere(cand));
  // The second sample has to be in the saved file too.
  EXPECT_EQ(reopen()->Get(target)->Samples.size(), 2u);
  EXPECT_TRUE(logged(Sprintf("[api] POST /api/candidates/%s/promote -> 追加到 %s，样本数 2（候选项已消费=true）", cand.ID,
                             target)));

  // An item that does not exist: the candidate stays.
  const auto other = addCandidate(sine(4800));
  r = promoteJSON(other.ID, "{\"targetItemId\":\"zzzzzzzz\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(errorOf(*r), "targetItemId 指向的条目不存在: zzzzzzzz");
  EXPECT_TRUE(stillThere(other));
}

TEST_F(PromoteTest, HintPicturesAttachOnlyToHintsTheItemHas) {
  auto cand = addCandidate(sine(4800));
  Multipart m;
  // Three hints, of which "2X2" must be stored in lower case as "2x2".
  m.Field("name", "宝箱").Field("displayHints", R"([{"grid":"3x2","name":"左"},{"grid":"2X2","name":"中"},{"grid":"1x1","name":"右"}])");
  // Five pictures for three hints, each in a different shade (0, 40, 80 and so on), so that a
  // picture attached to the wrong hint can be told apart.
  for (int i = 0; i < 5; i++) m.File("hintIcon" + std::to_string(i), "h.png", pngBytes(40, 40, uint8_t(40 * i)));
  auto r = promoteForm(cand.ID, m);
  ASSERT_TRUE(r);
  const library::Item it = itemOf(*r);
  ASSERT_EQ(it.DisplayHints.size(), 3u);
  EXPECT_EQ(it.DisplayHints[1].Grid, "2x2");
  for (int i = 0; i < 3; i++) EXPECT_FALSE(it.HintIcon(i).empty()) << i;
  EXPECT_NE(it.HintIcon(0).str(), it.HintIcon(1).str());
  // The fourth and fifth pictures have no hint to go to. They are dropped without failing the
  // request.
  EXPECT_TRUE(it.HintIcon(3).empty());

  cand = addCandidate(sine(4800));
  Multipart bare;
  // A picture with no hints at all: the item is created and the picture ignored.
  bare.Field("name", "无格子").File("hintIcon0", "h.png", pngBytes(40, 40));
  r = promoteForm(cand.ID, bare);
  ASSERT_TRUE(r);
  const library::Item plain = itemOf(*r);
  EXPECT_TRUE(plain.DisplayHints.empty());
  EXPECT_TRUE(plain.HintIcon(0).empty());
}

TEST_F(PromoteTest, TheIconComesFromAnUploadOrFromANamedItem) {
  Multipart withIcon;
  withIcon.File("icon", "blue.png", pngBytes(64, 64, 10));
  const std::string donor = createItem("有图标", withIcon);
  ASSERT_FALSE(donor.empty());
  const std::string donorIcon = store_->Get(donor)->IconPNG();
  // If the donor had the placeholder, the comparison below would pass even when no icon was
  // copied.
  ASSERT_NE(donorIcon, library::PlaceholderIcon());

  auto cand = addCandidate(sine(4800));
  // The spaces around the id check that it is trimmed before the lookup.
  auto r = promoteJSON(cand.ID, "{\"icon\":\" " + donor + " \"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(itemOf(*r).IconPNG(), donorIcon);

  // An uploaded icon wins over the named item.
  const std::string upload = pngBytes(80, 60, 250);
  // The server stores the scaled picture, not the uploaded bytes, so the expected value goes
  // through the same function.
  auto scaled = library::ScaleIconNamed(upload, "red.png");
  ASSERT_TRUE(scaled);
  cand = addCandidate(sine(4800));
  Multipart m;
  // A text field and a file part share the name "icon" in one form.
  m.Field("icon", donor).File("icon", "red.png", upload);
  r = promoteForm(cand.ID, m);
  ASSERT_TRUE(r);
  EXPECT_EQ(itemOf(*r).IconPNG(), *scaled);

  cand = addCandidate(sine(4800));
  r = promoteJSON(cand.ID, "{\"icon\":\"nobody00\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "icon 指向的条目不存在: nobody00");
  // A mistyped icon id must not cost the user the candidate.
  EXPECT_TRUE(stillThere(cand));
}

TEST_F(PromoteTest, BadBodiesAreRefusedAndChangeNothing) {
  const std::string target = createItem("目标");
  ASSERT_FALSE(target.empty());
  const int64_t items = store_->Len();
  // Keeps the body with its content type, as the boundary named in the type has to match the one
  // used in the body.
  auto form = [](Multipart m) { return std::make_pair(m.Body(), m.ContentType()); };
  // The expected status is 400 unless a row says otherwise, as the JSON body over 1 MiB does with
  // 413. The large icon is 8388609 bytes, one more than its limit. hintIcon2 is reported as
  // picture 3 because the message counts from one. The row with a target shows that a bad icon
  // also refuses an append.
  struct tc {
    std::string name;
    std::pair<std::string, std::string> body;  // body, content type
    std::string errPrefix;
    int status = 400;
  } cases[] = {
      {"broken JSON", {"{", "application/json"}, "JSON 解析失败: "},
      {"wrong type", {"{\"threshold\":\"high\"}", ""}, "JSON 解析失败: json: cannot unmarshal string"},
      {"not an object", {"[1]", "text/plain"}, "JSON 解析失败: "},
      {"over 1 MiB", {"{\"note\":\"" + std::string((1 << 20) + 10, 'n') + "\"}", "application/json"},
       "读取请求体失败: 文件超过上限 1048576 字节", 413},
      {"promote field", form(Multipart().Field("promote", "{bad")), "promote 字段不是合法 JSON: "},
      {"icon not a picture (appending too)",
       form(Multipart().Field("targetItemId", target).File("icon", "x.png", "not a picture")),
       "x.png: 无法解析图标文件（仅支持 PNG / JPEG）"},
      {"icon too large", form(Multipart().File("icon", "big.png", std::string((8 << 20) + 1, 'p'))),
       "图标读取失败: 文件超过上限 8388608 字节"},
      {"bad hint picture", form(Multipart().File("hintIcon2", "h.webp", "RIFF\x10\0\0\0WEBPVP8 ")), "对照图 3"},
  };
  for (const auto& c : cases) {
    const auto cand = addCandidate(sine(4800));
    std::vector<std::pair<std::string, std::string>> h;
    // An empty type means that no header is sent, and the body must then be read as JSON.
    if (!c.body.second.empty()) h.emplace_back("Content-Type", c.body.second);
    auto r = send("POST", "/api/candidates/" + cand.ID + "/promote", c.body.first, h);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_TRUE(HasPrefix(errorOf(*r), c.errPrefix)) << c.name << ": " << errorOf(*r);
    // Checked for each row, since a refused request must leave the candidate for another try.
    EXPECT_TRUE(stillThere(cand)) << c.name;
  }
  // A form cut short.
  const auto cand = addCandidate(sine(4800));
  Multipart m;
  m.Field("name", "x");
  auto r = send("POST", "/api/candidates/" + cand.ID + "/promote", m.Unterminated(), {{"Content-Type", m.ContentType()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(HasPrefix(errorOf(*r), "无法解析 multipart 表单: ")) << errorOf(*r);
  EXPECT_TRUE(stillThere(cand));
  // Taken after the whole series: none of the refused requests may have added an item, or a sample
  // to the target.
  EXPECT_EQ(store_->Len(), items);
  EXPECT_EQ(store_->Get(target)->Samples.size(), 1u);
}

TEST_F(PromoteTest, TheCandidateAndItsAudioMustBeThere) {
  auto r = promoteJSON("000999-20261201-101010", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(errorOf(*r), "候选项不存在: 000999-20261201-101010");

  const auto gone = addCandidate(sine(4800));
  // Only the audio goes, the record stays. The answer is still a 404, but its text says that the
  // audio file is missing.
  ASSERT_TRUE(fs::remove(gone.File));
  r = promoteJSON(gone.ID, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(errorOf(*r), "候选项不存在: " + gone.ID + "（音频文件缺失）");

  const auto broken = addCandidate(sine(4800));
  // The file exists but cannot be decoded, which is a 400 from the conversion and not a 404.
  ASSERT_TRUE(WriteFile(broken.File, "this is no recording"));
  r = promoteJSON(broken.ID, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(HasPrefix(errorOf(*r), "候选项音频无法入库: ")) << errorOf(*r);
  EXPECT_TRUE(stillThere(broken));
  // None of the three failures may leave a half-made item in the library.
  EXPECT_EQ(store_->Len(), 0);
}

TEST_F(PromoteTest, TheCandidateStaysWhenTheLibraryIsNotSaved) {
  const auto cand = addCandidate(sine(4800));
  // A file where the library's directory was: the library cannot be written.
  fs::remove_all(dir_ + "/data");
  // With a plain file in the directory's place the save fails with 500, after the candidate was
  // read and converted normally.
  ASSERT_TRUE(WriteFile(dir_ + "/data", "not a directory"));
  auto r = promoteJSON(cand.ID, "{\"name\":\"存不下\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(HasPrefix(errorOf(*r), "写库失败: ")) << errorOf(*r);
  EXPECT_TRUE(stillThere(cand));
}

TEST_F(PromoteTest, AFailedDeletionIsReportedAndLeavesTheCandidate) {
  const auto cand = addCandidate(sine(4800));
  RecallSinkParts p = parts();
  // Just the deletion is replaced; reading the candidate and its audio still works, so the
  // promotion gets as far as its last step.
  p.deleteFn = [](const std::string& id) -> Status { return Fail("删除候选项 " + id + " 失败: 设备忙"); };
  install(p);
  auto r = promoteJSON(cand.ID, "{\"name\":\"留下\"}");
  ASSERT_TRUE(r);
  // The library was saved before the deletion failed, so the request counts as a success and the
  // flag tells the rest.
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(parse(*r).Find("candidateConsumed")->AsBool());
  EXPECT_TRUE(stillThere(cand));
  EXPECT_TRUE(logged("[api] 候选项 " + cand.ID + " 已入库但删除失败: 删除候选项 " + cand.ID + " 失败: 设备忙"));
  EXPECT_TRUE(logged("（候选项已消费=false）"));
}

TEST_F(PromoteTest, ConcurrentPromotionsOfOneCandidateAddItsAudioOnce) {
  const std::string target = createItem("目标");
  ASSERT_FALSE(target.empty());
  // Runs once for appending and once for creating, as the two take different paths after the
  // shared claim.
  for (const std::string& body : {"{\"targetItemId\":\"" + target + "\"}", std::string("{\"name\":\"只一次\"}")}) {
    const auto cand = addCandidate(sine(4800));
    // The first promotion to fetch the audio waits a moment for a second one
    // to have read the candidate as well: without a claim on the candidate
    // both would then go on to store it.
    std::mutex mu;
    std::condition_variable cv;
    // Counts candidate lookups under mu. The callbacks hold mu, cv and reads by reference, so the
    // requests of a round must finish before the round ends; the join below sees to that.
    int reads = 0;
    RecallSinkParts p = parts();
    p.getFn = [&, c = cands_](const std::string& id) {
      {
        std::lock_guard lk(mu);
        reads++;
      }
      // Wakes an audio fetch that is waiting for a second lookup.
      cv.notify_all();
      return c->Get(id);
    };
    p.wavFn = [&, c = cands_](const std::string& id) {
      std::unique_lock lk(mu);
      // With the claim held no second lookup arrives, so the wait runs out after 300 ms and the
      // promotion goes on. Without it two requests would meet here and both would store the audio.
      // The time limit keeps a correct server from hanging.
      cv.wait_for(lk, 300ms, [&] { return reads >= 2; });
      return c->Open(id);
    };
    install(p);
    // Taken anew in each round, because the target and the library keep what earlier rounds added.
    const size_t samplesBefore = store_->Get(target)->Samples.size();
    const int64_t itemsBefore = store_->Len();

    constexpr int kRequests = 4;
    std::vector<std::optional<Reply>> replies(kRequests);
    std::vector<std::thread> ts;
    // Each thread writes its own slot of a vector sized beforehand, so the replies need no lock.
    for (int i = 0; i < kRequests; i++) ts.emplace_back([&, i] { replies[size_t(i)] = promoteJSON(cand.ID, body); });
    // Joined before the first ASSERT: that returns on failure, and destroying a thread still
    // joinable ends the program.
    for (auto& t : ts) t.join();
    int ok = 0;
    for (const auto& r : replies) {
      ASSERT_TRUE(r);
      if (r->status == 200) {
        ok++;
      } else {
        // The losers waited for the claim and then found the candidate deleted, so 404 is the one
        // refusal accepted.
        EXPECT_EQ(r->status, 404) << r->body;
        EXPECT_EQ(errorOf(*r), "候选项不存在: " + cand.ID);
      }
    }
    EXPECT_EQ(ok, 1) << body;
    const bool appending = body.find("targetItemId") != std::string::npos;
    // Appending adds one sample and no item; creating adds one item and leaves the target's
    // samples alone.
    EXPECT_EQ(store_->Get(target)->Samples.size(), samplesBefore + (appending ? 1 : 0)) << body;
    EXPECT_EQ(store_->Len(), itemsBefore + (appending ? 0 : 1)) << body;
    EXPECT_FALSE(stillThere(cand));
  }
}

}  // namespace
}  // namespace cw::server
