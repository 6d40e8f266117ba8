/*
 * Drives the sample and picture routes of the management server over HTTP and checks status,
 * headers, body, log text and the store behind them. The fixture first creates one item with one
 * sample, and each test starts from that state. Paths number samples from 1, while the store's
 * lists and the hint pictures count from 0, so sample 1 in a path is wav(0) here. The upload tests
 * send many requests on one connection on purpose: a later answer that fits its request shows that
 * the earlier body was consumed in full.
 */
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/http/content.h"
#include "internal/server/server_testing.h"

namespace cw::server {
namespace {

using namespace testing;

class SamplesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    id_ = createItem("x");
    // A fatal failure in SetUp keeps the test body from running, so no test builds its paths from
    // an empty id.
    ASSERT_FALSE(id_.empty());
  }
  // An empty offset leaves the offsetS field out of the form altogether; it is not sent as an
  // empty field. The result is empty when no answer came, so callers assert it before they look at
  // the status.
  std::optional<Reply> addSample(const std::string& id, const std::string& wav, const std::string& offset = "") {
    Multipart m;
    if (!offset.empty()) m.Field("offsetS", offset);
    m.File("audio", "more.wav", wav, "audio/wav");
    return postForm("/api/items/" + id + "/samples", m);
  }
  // Takes the store's 0-based index and returns the bytes by value, so a copy taken before a
  // deletion can still be compared after it.
  std::string wav(int64_t i) { return store_->Get(id_)->SampleWAV(i).str(); }
  std::string id_;
};

TEST_F(SamplesTest, ServedWithRangesAndConditionalRequests) {
  const std::string whole = wav(0);
  auto r = get("/api/items/" + id_ + "/samples/1.wav");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, whole);
  EXPECT_EQ(r->Header("Content-Type"), "audio/wav");
  EXPECT_EQ(r->Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r->Header("Last-Modified"), http::FormatHTTPDate(store_->Get(id_)->UpdatedAt));

  auto head = get("/api/items/" + id_ + "/samples/1.wav", {{"Range", "bytes=0-43"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->body, whole.substr(0, 44));
  EXPECT_EQ(head->body.substr(0, 4), "RIFF");
  EXPECT_EQ(head->Header("Content-Range"), Sprintf("bytes 0-43/%d", whole.size()));

  // The date the server just sent must count as not modified; a comparison finer than the whole
  // seconds of an HTTP date could answer 200 here.
  auto same = get("/api/items/" + id_ + "/samples/1.wav", {{"If-Modified-Since", r->Header("Last-Modified")}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");

  // Two ranges in one request give a multipart body: bytes 0-3 are RIFF and bytes 8-11 are WAVE.
  // The searched text also fixes Content-Type as the last header of each part, right before the
  // blank line.
  auto multi = get("/api/items/" + id_ + "/samples/1.WAV", {{"Range", "bytes=0-3,8-11"}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_TRUE(HasPrefix(multi->Header("Content-Type"), "multipart/byteranges; boundary="));
  EXPECT_NE(multi->body.find("Content-Type: audio/wav\r\n\r\nRIFF\r\n"), std::string::npos);
  EXPECT_NE(multi->body.find("Content-Type: audio/wav\r\n\r\nWAVE\r\n"), std::string::npos);

  // The last valid offset is size - 1, so a range that starts at size selects nothing and is 416,
  // with the size alone in Content-Range.
  auto beyond = get("/api/items/" + id_ + "/samples/1.wav", {{"Range", Sprintf("bytes=%d-", whole.size())}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->Header("Content-Range"), Sprintf("bytes */%d", whole.size()));

  Client c(port_);
  auto h = c.Do("HEAD", "/api/items/" + id_ + "/samples/1.wav");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), std::to_string(whole.size()));
}

TEST_F(SamplesTest, NumbersInSamplePaths) {
  ASSERT_TRUE(addSample(id_, realWAV()));
  ASSERT_TRUE(addSample(id_, realWAV()));
  // The endings .wav and .WAV are cut off before the number is read, so 1.Wav is quoted whole
  // while 0.wav is quoted as 0. A number past the end is 404 for GET, which names it as in the
  // path (4), and 400 for DELETE, which names the 0-based index (5 becomes 4).
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string error;  // empty: not an error
  } cases[] = {
      {"GET", "samples/1.wav", 200, ""},
      {"GET", "samples/1.WAV", 200, ""},
      {"GET", "samples/1.Wav", 400, "样本序号必须是正整数: 1.Wav"},
      {"GET", "samples/0.wav", 400, "样本序号必须是正整数: 0"},
      {"GET", "samples/abc.wav", 400, "样本序号必须是正整数: abc"},
      {"GET", "samples/4.wav", 404, Sprintf("条目 %s 只有 3 个样本，请求的是第 4 个", id_)},
      {"DELETE", "samples/5", 400, "样本序号 4 超出范围（共 3 个）"},
      {"DELETE", "samples/abc", 400, "样本序号必须是正整数: abc"},
      {"DELETE", "samples/0", 400, "样本序号必须是正整数: 0"},
  };
  for (const auto& k : cases) {
    auto r = send(k.method, "/api/items/" + id_ + "/" + k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.path << ": " << r->body;
    if (!k.error.empty()) {
      EXPECT_EQ(errorOf(*r), k.error) << k.path;
    }
  }
  auto gone = get("/api/items/zzzzzzzz/samples/1.wav");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(errorOf(*gone), "条目不存在: zzzzzzzz");
}

TEST_F(SamplesTest, AddAndDelete) {
  auto added = addSample(id_, testdata("audio/sox_16k_float32.wav"), "1.25");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 201) << added->body;
  json::Value v = parse(*added);
  EXPECT_EQ(v.Find("sampleCount")->Raw(), "2");
  const json::Value& second = v.Find("samples")->Items()[1];
  EXPECT_EQ(second.Find("index")->Raw(), "2");
  EXPECT_EQ(second.Find("offsetS")->Raw(), "1.25");
  EXPECT_EQ(second.Find("origin")->Find("formatTag")->AsString(), "IEEE float");
  EXPECT_EQ(second.Find("origin")->Find("sampleRate")->Raw(), "16000");
  EXPECT_TRUE(logged("[api] POST /api/items/" + id_ + "/samples ok samples=2"));
  EXPECT_EQ(reopen()->Get(id_)->Samples.size(), 2u);

  // Kept before the deletion, since index 1 is gone once sample 1 is removed and the second sample
  // takes its place.
  const std::string secondWAV = wav(1);
  auto del = send("DELETE", "/api/items/" + id_ + "/samples/1");
  ASSERT_TRUE(del);
  ASSERT_EQ(del->status, 200) << del->body;
  EXPECT_EQ(parse(*del).Find("sampleCount")->Raw(), "1");
  EXPECT_EQ(wav(0), secondWAV);  // the later sample moved up
  EXPECT_TRUE(logged("[api] DELETE /api/items/" + id_ + "/samples/1 ok"));
  // The same path again: the remaining sample has become number 1. Deleting the last sample is
  // allowed and leaves the item with an empty list, written as [] and not left out.
  auto last = send("DELETE", "/api/items/" + id_ + "/samples/1");
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status, 200);
  json::Value empty = parse(*last);
  EXPECT_EQ(empty.Find("sampleCount")->Raw(), "0");
  EXPECT_EQ(empty.Find("samples")->Raw(), "[]");
  EXPECT_EQ(reopen()->Get(id_)->Samples.size(), 0u);
}

TEST_F(SamplesTest, UploadRefusals) {
  Client c(port_, std::chrono::seconds(60));  // streams 128 MiB; slow under a loaded sanitizer build
  // An item that does not exist is refused before its upload is read; the
  // connection still serves the next request.
  Multipart m;
  m.File("audio", "a.wav", realWAV());
  auto none = c.Do("POST", "/api/items/zzzzzzzz/samples", {{"Content-Type", m.ContentType()}}, m.Body());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(errorOf(*none), "条目不存在: zzzzzzzz");

  Multipart zero;
  zero.File("audio", "a.wav", "");
  auto empty = c.Do("POST", "/api/items/" + id_ + "/samples", {{"Content-Type", zero.ContentType()}}, zero.Body());
  ASSERT_TRUE(empty);
  EXPECT_EQ(errorOf(*empty), "上传的音频文件为空");
  Multipart noAudio;
  noAudio.Field("offsetS", "1");
  auto missing = c.Do("POST", "/api/items/" + id_ + "/samples", {{"Content-Type", noAudio.ContentType()}},
                      noAudio.Body());
  ASSERT_TRUE(missing);
  EXPECT_EQ(errorOf(*missing), "缺少必填字段 audio（wav 或 mp3 文件）");

  // One byte over the limit: refused by the bounded read, and the
  // connection goes on. The upload is streamed from one small buffer.
  const std::string head =
      "--cwbound\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"big.wav\"\r\n\r\n";
  const std::string tail = "\r\n--cwbound--\r\n";
  // 128 MiB is 134217728 bytes, so n is 134217729. Head, file and tail together stay under the
  // form's own limit of 129 MiB, which leaves the field limit as the one that is passed.
  const size_t n = size_t(kAudioLimit) + 1;
  ASSERT_TRUE(c.Send(Client::Build(port_, "POST", "/api/items/" + id_ + "/samples",
                                   {{"Content-Type", "multipart/form-data; boundary=cwbound"},
                                    {"Content-Length", std::to_string(head.size() + n + tail.size())}})));
  ASSERT_TRUE(c.Send(head));
  const std::string chunk(1 << 20, 'R');
  // 128 full chunks are sent first; then n - sent is 1, so the last pass sends a single byte.
  for (size_t sent = 0; sent < n; sent += chunk.size())
    ASSERT_TRUE(c.Send(std::string_view(chunk).substr(0, std::min(chunk.size(), n - sent))));
  ASSERT_TRUE(c.Send(tail));
  auto over = c.Read();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(errorOf(*over), "音频读取失败: 文件超过上限 134217728 字节");
  auto next = c.Do("GET", "/api/items/" + id_);
  ASSERT_TRUE(next);
  EXPECT_EQ(parse(*next).Find("sampleCount")->Raw(), "1");
}

// One recording too large for the audio field gets that field's answer from
// both upload routes, also when it is larger than the whole form a route
// takes (129 MiB for a sample, 265 MiB for a new item with its pictures);
// the fields after it are still read. Each upload is streamed from one
// small buffer.
TEST_F(SamplesTest, AnOverLimitRecordingGetsTheAudioFieldsAnswerOnBothUploadRoutes) {
  // 200000000 bytes is over the audio limit (134217728) and over the sample form's 129 MiB, but
  // under the 265 MiB of a new item; 300000000 is over that too. Each stays under kFormReadLimit
  // (1 GiB), so the body is read to its end and answered in the field's words.
  struct Case {
    std::string path;
    size_t bytes;
  } cases[] = {
      {"/api/items/" + id_ + "/samples", 200'000'000},
      {"/api/items", 200'000'000},
      {"/api/items", 300'000'000},
  };
  Client c(port_, std::chrono::seconds(120));  // slow under a loaded sanitizer build
  const std::string chunk(1 << 20, 'R');
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + std::to_string(k.bytes));
    const std::string head =
        "--cwbound\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"big.wav\"\r\n\r\n";
    const std::string tail = "\r\n--cwbound\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nbig\r\n--cwbound--\r\n";
    ASSERT_TRUE(c.Send(Client::Build(port_, "POST", k.path,
                                     {{"Content-Type", "multipart/form-data; boundary=cwbound"},
                                      {"Content-Length", std::to_string(head.size() + k.bytes + tail.size())}})));
    ASSERT_TRUE(c.Send(head));
    for (size_t sent = 0; sent < k.bytes; sent += chunk.size())
      ASSERT_TRUE(c.Send(std::string_view(chunk).substr(0, std::min(chunk.size(), k.bytes - sent))));
    ASSERT_TRUE(c.Send(tail));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(errorOf(*r), "音频读取失败: 文件超过上限 134217728 字节");
  }
  // Nothing was added, and the connection still serves.
  auto item = c.Do("GET", "/api/items/" + id_);
  ASSERT_TRUE(item);
  EXPECT_EQ(parse(*item).Find("sampleCount")->Raw(), "1");
  EXPECT_EQ(store_->Len(), 1);
}

TEST_F(SamplesTest, IconsAndHintPictures) {
  // Two hints but one picture: hintIcon1 belongs to the second hint, because hint numbers count
  // from 0.
  Multipart m;
  m.Field("displayHints", R"([{"grid":"1x1","name":"A"},{"grid":"2x1","name":"B"}])")
      .File("hintIcon1", "b.png", pngBytes(10, 10));
  const std::string id = createItem("with hints", m);
  auto item = store_->Get(id);

  auto icon = get("/api/items/" + id + "/icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->body, item->IconPNG());  // the placeholder
  auto cached = get("/api/items/" + id + "/icon.png", {{"If-Modified-Since", icon->Header("Last-Modified")}});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);

  auto pic = get("/api/items/" + id + "/hints/1/icon.png?v=123");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->status, 200);
  EXPECT_EQ(pic->Header("Content-Type"), "image/png");
  EXPECT_EQ(pic->body, item->HintIcon(1).str());

  // Three kinds of miss are told apart. Hint 0 exists but has no picture, hint 2 is past the end
  // (the text names the count), and -1 or x is no index at all, which is 400 and not 404. The item
  // from SetUp has no hints, so there even 0 is past the end.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/items/" + id + "/hints/0/icon.png", 404, "该格子还没有单独的图片"},
      {"/api/items/" + id + "/hints/2/icon.png", 404, Sprintf("条目 %s 只有 2 条格子对照", id)},
      {"/api/items/" + id_ + "/hints/0/icon.png", 404, Sprintf("条目 %s 只有 0 条格子对照", id_)},
      {"/api/items/" + id + "/hints/-1/icon.png", 400, "格子序号无效: -1"},
      {"/api/items/" + id + "/hints/x/icon.png", 400, "格子序号无效: x"},
      {"/api/items/zzzzzzzz/hints/0/icon.png", 404, "条目不存在: zzzzzzzz"},
      {"/api/items/zzzzzzzz/icon.png", 404, "条目不存在: zzzzzzzz"},
  };
  for (const auto& k : cases) {
    auto r = get(k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(errorOf(*r), k.error) << k.path;
  }
}

}  // namespace
}  // namespace cw::server
