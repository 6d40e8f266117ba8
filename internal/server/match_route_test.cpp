// The offline match against a real server: uploaded recordings ranked
// against the index of the open library or of another existing library
// file, the answer's facts, the cut to ten items and the refusals.
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/server/live_testing.h"

namespace cw::server {
namespace {

using namespace testing;

// A mono WAV at the rate of the test signals. The library items below are built with it as well,
// so uploads and samples share one format.
std::string recordingBytes(const std::vector<float>& x) { return index::testlib::wavBytes(x, kRate, 1); }

class MatchTest : public LiveTest {
 protected:
  // Posts the bytes as the form's "audio" file. The query is appended to the path as it stands, so
  // a caller brings its own "?" and escapes.
  std::optional<Reply> upload(const std::string& bytes, const std::string& name = "clip.wav",
                              const std::string& query = "") {
    Multipart m;
    m.File("audio", name, bytes, "audio/wav");
    return postForm("/api/match" + query, m);
  }
};

TEST_F(MatchTest, AnUploadedRecordingListsItsEffectFirst) {
  // 0.2 s of silence, 24000 samples (0.5 s) and 0.3 s of silence make exactly one second, which
  // input.seconds is checked against. The chirp starts at 200 ms, hence the bound of 150 on atMs
  // further down.
  const std::string clip = recordingBytes(concat({silence(0.2), chirp(24000), silence(0.3)}));
  // A name with a Windows path in front: input.file must come back as the bare chirp.wav.
  auto r = upload(clip, "C:\\fakepath\\chirp.wav");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = parse(*r);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.Members()) keys.push_back(k);
  // The whole list is compared, so a field added to the answer or dropped from it fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"elapsedMs", "frames", "index", "input", "top", "windows"}));

  const auto& top = at(v, "top").Items();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(at(top[0], "id").AsString(), "aaaaaaaa");
  EXPECT_EQ(at(top[0], "name").AsString(), "鸣叫");
  EXPECT_GT(at(top[0], "score").AsDouble(), 0.9);
  EXPECT_GT(at(top[0], "score").AsDouble(), at(top[1], "score").AsDouble());
  EXPECT_EQ(at(top[0], "sample").AsString(), "samples/0001.wav");
  EXPECT_GT(at(top[0], "atMs").AsDouble(), 150);

  const auto& ix = at(v, "index");
  EXPECT_EQ(at(ix, "algorithm").AsString(), "mel-goertzel-v2");
  EXPECT_EQ(at(ix, "items").Raw(), "2");
  EXPECT_EQ(at(ix, "templates").Raw(), "2");
  EXPECT_EQ(at(ix, "dim").Raw(), "2048");
  // 2 templates times 2048 dimensions.
  EXPECT_EQ(at(ix, "bytes").Raw(), "4096");
  EXPECT_EQ(at(ix, "totalRanked").Raw(), "2");
  EXPECT_EQ(at(ix, "library").AsString(), store_->Path());
  EXPECT_EQ(at(ix, "path").AsString(), dir_ + "/data/index.bin");
  // The first match finds no index file and has to build one. The raw upload further down then
  // finds it current and reports no reason.
  EXPECT_TRUE(at(ix, "rebuilt").AsBool());
  EXPECT_EQ(at(ix, "rebuildWhy").AsString(), "索引文件不存在");
  EXPECT_EQ(at(ix, "fingerprint").AsString(), dsp::DefaultParams().Fingerprint().value());

  const auto& in = at(v, "input");
  EXPECT_EQ(at(in, "file").AsString(), "chirp.wav");
  EXPECT_EQ(at(in, "channels").Raw(), "1");
  EXPECT_EQ(at(in, "sampleRate").Raw(), "48000");
  EXPECT_EQ(at(in, "seconds").Raw(), "1");
  EXPECT_LT(at(in, "levelDbfs").AsDouble(), 0);
  EXPECT_GT(at(v, "windows").AsDouble(), 0);
  // A window spans several frames, so a recording yields fewer windows than frames.
  EXPECT_GT(at(v, "frames").AsDouble(), at(v, "windows").AsDouble());

  // The same recording as a raw body: the index is current now.
  auto raw = send("POST", "/api/match", clip, {{"Content-Type", "audio/wav"}});
  ASSERT_TRUE(raw && raw->status == 200) << (raw ? raw->body : "");
  auto rv = parse(*raw);
  EXPECT_EQ(at(at(rv, "input"), "file").AsString(), "audio");
  EXPECT_FALSE(at(at(rv, "index"), "rebuilt").AsBool());
  EXPECT_EQ(at(at(rv, "index"), "rebuildWhy").AsString(), "");
  // Compares the JSON text itself: the reused index must give the same hits, scores and positions
  // as the freshly built one.
  EXPECT_EQ(at(rv, "top").Raw(), at(v, "top").Raw());
  EXPECT_FALSE(srv_->live().runningNow());  // the live session is not touched

  // Digital silence has no level.
  auto quiet = upload(recordingBytes(silence(0.5)));
  // Silence long enough to be analysed is not refused; it gets a normal answer whose level is
  // null.
  ASSERT_TRUE(quiet && quiet->status == 200) << (quiet ? quiet->body : "");
  EXPECT_TRUE(at(at(parse(*quiet), "input"), "levelDbfs").IsNull());
  // The upload's own format is reported: 44.1 kHz stereo here.
  std::vector<float> stereo;
  // Each sample goes in twice, which makes interleaved stereo with equal channels. The sample
  // count doubles while the duration stays the same.
  for (float s : concat({silence(0.1), chirp(22050), silence(0.1)})) stereo.insert(stereo.end(), {s, s});
  auto other = upload(index::testlib::wavBytes(stereo, 44100, 2), "stereo.wav");
  ASSERT_TRUE(other && other->status == 200) << (other ? other->body : "");
  EXPECT_EQ(at(at(parse(*other), "input"), "channels").Raw(), "2");
  EXPECT_EQ(at(at(parse(*other), "input"), "sampleRate").Raw(), "44100");
  EXPECT_EQ(at(at(parse(*other), "top").Items()[0], "id").AsString(), "aaaaaaaa");
}

TEST_F(MatchTest, TheRankingIsCutToTen) {
  std::vector<index::testlib::ItemSpec> items;
  // Fourteen items, four more than the answer holds, with tones from 300 up to 5630 in steps of
  // 410. The decay takes each one from 1 to exp(-1.5), about 0.22, over its 12000 samples (0.25
  // s). The ids run from 00000010 to 0000001d.
  for (int i = 0; i < 14; i++) {
    auto x = index::testlib::tone(300 + 410 * i, 12000);
    for (size_t k = 0; k < x.size(); k++) x[k] *= float(std::exp(-6.0 * double(k) / kRate));
    items.push_back({Sprintf("%08x", 0x10 + i), Sprintf("音%d", i), {recordingBytes(x)}});
  }
  const std::string many = dir_ + "/many.cwz";
  index::testlib::makeLibrary(many, items);
  // The tone of 710 is that of item 1 (300 + 410). The %20 on both sides of the path checks the
  // trimming, since the answer must name the library without them.
  auto r = upload(recordingBytes(concat({silence(0.2), index::testlib::tone(710, 12000), silence(0.2)})), "t.wav",
                  "?library=%20" + many + "%20");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  auto v = parse(*r);
  EXPECT_EQ(at(at(v, "index"), "totalRanked").Raw(), "14");
  EXPECT_EQ(at(at(v, "index"), "library").AsString(), many);
  // The index lies beside its library file: this library is directly in dir_, while the open one
  // has its index under data.
  EXPECT_EQ(at(at(v, "index"), "path").AsString(), dir_ + "/index.bin");
  const auto& top = at(v, "top").Items();
  ASSERT_EQ(top.size(), 10u);
  // Neighbours may tie, so the order is checked as not rising.
  for (size_t i = 1; i < top.size(); i++) EXPECT_GE(at(top[i - 1], "score").AsDouble(), at(top[i], "score").AsDouble());
}

TEST_F(MatchTest, Refusals) {
  const std::string clip = recordingBytes(concat({silence(0.2), chirp(24000)}));
  const std::string missing = dir_ + "/nowhere/lib.cwz";
  const std::string empty = dir_ + "/empty.cwz";
  // A real library file without items: it opens, so the refusal comes from the ranking (400) and
  // not from the index preparation (500).
  ASSERT_TRUE(library::New(empty, "空库")->Save());
  // A form lacking the audio part and one whose audio part is empty must get different messages.
  Multipart noAudio;
  noAudio.Field("name", "x");
  Multipart emptyAudio;
  emptyAudio.File("audio", "e.wav", "");
  // One request and its expected refusal. The multipart row has no boundary in its content type,
  // so the form cannot be parsed. The 0.05 s recording gives 6 frames where 32 are needed. The
  // rows with a query send a good clip, so that only the library can be at fault.
  struct Case {
    std::string contentType, body, query;
    int status;
    std::string error;
  } cases[] = {
      {noAudio.ContentType(), noAudio.Body(), "", 400, "缺少必填字段 audio（wav 或 mp3 文件）"},
      {emptyAudio.ContentType(), emptyAudio.Body(), "", 400, "上传的音频文件为空"},
      {"multipart/form-data", "x", "", 400, "无法解析 multipart 表单: "},
      {"audio/wav", "", "", 400, "请求体为空（请上传 wav / mp3）"},
      {"text/plain", "just words", "", 400, "不支持的音频格式"},
      {"audio/wav", recordingBytes(silence(0.05)), "", 400, "live: 录音太短，只有 6 帧（需要至少 32 帧 = 0.187 秒）"},
      {"audio/wav", clip, "?library=" + missing, 500,
       "准备索引失败: 音效库文件 " + missing + " 不存在（不会新建库文件）"},
      {"audio/wav", clip, "?library=" + dir_, 500, "准备索引失败: 音效库 " + dir_ + " 不是普通文件"},
      {"audio/wav", clip, "?library=" + empty, 400, "live: 索引里一个模板都没有（先往库里加音效样本）"},
  };
  for (const auto& k : cases) {
    auto r = send("POST", "/api/match" + k.query, k.body, {{"Content-Type", k.contentType}});
    ASSERT_TRUE(r) << k.error;
    EXPECT_EQ(r->status, k.status) << k.error << ": " << r->body;
    // Compared as a prefix, because some messages end in details from the parser or converter.
    EXPECT_TRUE(HasPrefix(errorOf(*r), k.error)) << errorOf(*r);
  }
  EXPECT_FALSE(FileExists(dir_ + "/nowhere"));  // never created
}

}  // namespace
}  // namespace cw::server
