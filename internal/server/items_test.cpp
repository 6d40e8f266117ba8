#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "internal/app/library_lock.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/draw/codec.h"
#include "internal/server/server_testing.h"

namespace cw::server {
namespace {

using namespace testing;

const std::string kWebP = std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + std::string(24, '\0');

std::vector<std::string> strings(const json::Value* list) {
  std::vector<std::string> out;
  if (list)
    for (const auto& v : list->Items()) out.push_back(v.AsString());
  return out;
}

class ItemsTest : public ServerTest {
 protected:
  json::Value item(const std::string& id) {
    auto r = get("/api/items/" + id);
    EXPECT_TRUE(r && r->status == 200);
    return r ? parse(*r) : json::Value();
  }
  std::string fileBytes() {
    auto b = ReadFile(libPath_);
    return b ? *b : "";
  }
};

TEST_F(ItemsTest, CreateFromARealRecordingAndPicture) {
  Multipart m;
  m.Field("tags", "a, b，c;;a").Field("tags", "d").Field("note", "  注释 ").Field("profile", " ")
      .Field("displayHints", R"([{"grid":" 3X2 ","name":" 左 "},{"grid":"2×2","name":"右"}])")
      .File("icon", "C:\\fakepath\\icon.png", pngBytes(60, 40), "image/png")
      .File("hintIcon1", "h1.png", pngBytes(20, 20, 10), "image/png");
  const std::string id = createItem("  钟声 ", m);
  ASSERT_EQ(id.size(), 8u);

  json::Value v = item(id);
  EXPECT_EQ(v.Find("name")->AsString(), "钟声");
  EXPECT_EQ(v.Find("icon")->AsString(), "icon.png");
  EXPECT_EQ(v.Find("threshold")->Raw(), "0.72");
  EXPECT_EQ(v.Find("cooldownMs")->Raw(), "400");
  EXPECT_EQ(v.Find("profile")->AsString(), "default");
  EXPECT_EQ(strings(v.Find("tags")), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(v.Find("note")->AsString(), "注释");
  EXPECT_EQ(v.Find("iconUrl")->AsString(), "/api/items/" + id + "/icon.png");
  const auto& hints = v.Find("displayHints")->Items();
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].Find("grid")->AsString(), "3x2");
  EXPECT_EQ(hints[0].Find("name")->AsString(), "左");
  EXPECT_FALSE(hints[0].Find("iconUrl"));  // only a hint with its own picture has one
  EXPECT_TRUE(std::regex_match(hints[1].Find("iconUrl")->AsString(),
                               std::regex("/api/items/" + id + R"(/hints/1/icon\.png\?v=\d+)")));
  EXPECT_EQ(v.Find("sampleCount")->Raw(), "1");

  const auto& samples = v.Find("samples")->Items();
  ASSERT_EQ(samples.size(), 1u);
  const json::Value& s = samples[0];
  EXPECT_EQ(s.Find("index")->Raw(), "1");
  EXPECT_EQ(s.Find("file")->AsString(), "samples/0001.wav");
  EXPECT_EQ(s.Find("url")->AsString(), "/api/items/" + id + "/samples/1.wav");
  EXPECT_EQ(s.Find("source")->AsString(), "upload");
  EXPECT_EQ(v.Find("totalLenS")->Raw(), s.Find("lenS")->Raw());
  const json::Value* o = s.Find("origin");
  EXPECT_EQ(o->Find("fileName")->AsString(), "clip.wav");
  EXPECT_EQ(o->Find("container")->AsString(), "wav");
  EXPECT_EQ(o->Find("sampleRate")->Raw(), "96000");
  EXPECT_EQ(o->Find("channels")->Raw(), "2");
  EXPECT_EQ(o->Find("bitsPerSample")->Raw(), "24");
  EXPECT_TRUE(o->Find("resampled")->AsBool());
  EXPECT_TRUE(o->Find("downmixed")->AsBool());
  EXPECT_EQ(o->Find("bytes")->Raw(), std::to_string(realWAV().size()));
  EXPECT_EQ(s.Find("storedSampleRate")->Raw(), "48000");
  EXPECT_EQ(s.Find("wavSampleRate")->Raw(), "48000");
  EXPECT_EQ(s.Find("wavChannels")->Raw(), "1");
  EXPECT_EQ(s.Find("wavBitsPerSample")->Raw(), "16");
  EXPECT_TRUE(s.Find("peakDbfs")->IsNumber());
  EXPECT_FALSE(s.Find("silent")->AsBool());
  auto stored = store_->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(s.Find("bytes")->Raw(), std::to_string(stored->SampleWAV(0).size()));
  EXPECT_EQ(s.Find("frames")->Raw(), std::to_string(stored->Samples[0].Frames));

  // Saved at once, picture scaled to the library's square icon.
  auto again = reopen();
  ASSERT_TRUE(again && again->Get(id));
  auto icon = get("/api/items/" + id + "/icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->Header("Content-Type"), "image/png");
  auto pic = draw::DecodePicture(icon->body, 1 << 20);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->image.width, 128);
  EXPECT_EQ(pic->image.height, 128);
  EXPECT_TRUE(logged(Sprintf("[api] POST /api/items ok id=%s name=\"钟声\" samples=1 wav=%d B peak=", id,
                             stored->SampleWAV(0).size())));
}

TEST_F(ItemsTest, NumbersAreClampedAndDefaulted) {
  struct Case {
    const char* threshold;
    const char* cooldown;
    const char* wantThreshold;
    const char* wantCooldown;
  } cases[] = {
      {"abc", "99999999", "0.72", "600000"},
      {"1.5", "12.7", "1", "12"},
      {"-3", "-5", "0", "0"},
      {" 0.5 ", "", "0.5", "400"},
      {"inf", "nan", "0.72", "400"},  // not finite: the default
  };
  for (const auto& c : cases) {
    Multipart m;
    m.Field("threshold", c.threshold).Field("cooldownMs", c.cooldown);
    std::string id = createItem("n", m);
    json::Value v = item(id);
    EXPECT_EQ(v.Find("threshold")->Raw(), c.wantThreshold) << c.threshold;
    EXPECT_EQ(v.Find("cooldownMs")->Raw(), c.wantCooldown) << c.cooldown;
  }
}

TEST_F(ItemsTest, CreateRefusalsLeaveNothingBehind) {
  const std::string before = fileBytes();
  auto form = [](std::function<void(Multipart&)> fill) {
    Multipart m;
    fill(m);
    return m;
  };
  struct Case {
    Multipart form;
    std::string want;
  } cases[] = {
      {form([](Multipart&) {}), "缺少必填字段 audio（wav 或 mp3 文件）"},
      {form([](Multipart& m) { m.Field("name", "x"); }), "缺少必填字段 audio（wav 或 mp3 文件）"},
      {form([](Multipart& m) { m.Field("name", "  ").File("audio", "a.wav", realWAV()); }), "缺少必填字段 name"},
      {form([](Multipart& m) { m.Field("name", "x").File("audio", "a.txt", "hello"); }),
       "不支持的音频格式: 无法识别的音频文件 txt（仅支持 wav / mp3）"},
      {form([](Multipart& m) { m.Field("name", "x").File("audio", "a.wav", ""); }), "上传的音频文件为空"},
      {form([&](Multipart& m) { m.Field("name", "x").File("audio", "a.wav", realWAV()).File("icon", "i.webp", kWebP); }),
       "i.webp: 不支持的图片格式: webp（仅支持 PNG / JPEG）"},
      {form([&](Multipart& m) {
         m.Field("name", "x").Field("displayHints", R"([{"grid":"1x1","name":"a"}])");
         m.File("audio", "a.wav", realWAV()).File("hintIcon0", "h.webp", kWebP);
       }),
       "对照图 1: h.webp: 不支持的图片格式: webp（仅支持 PNG / JPEG）"},
      {form([&](Multipart& m) {
         m.Field("name", "x").Field("displayHints", R"([{"grid":"abc","name":"a"}])");
         m.File("audio", "a.wav", realWAV());
       }),
       "displayHints[0].grid 须为 WxH（如 3x2）"},
  };
  Client c(port_);
  for (const auto& k : cases) {
    auto r = c.Do("POST", "/api/items", {{"Content-Type", k.form.ContentType()}}, k.form.Body());
    ASSERT_TRUE(r) << k.want;
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(errorOf(*r), k.want);
  }
  auto notForm = c.Do("POST", "/api/items", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(notForm);
  EXPECT_EQ(errorOf(*notForm), "无法解析 multipart 表单: request Content-Type isn't multipart/form-data");

  // A form cut short before its closing boundary is refused whole.
  Multipart cut;
  cut.Field("name", "x").File("audio", "a.wav", realWAV());
  auto r = c.Do("POST", "/api/items", {{"Content-Type", cut.ContentType()}}, cut.Unterminated());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "无法解析 multipart 表单: multipart body ended before its closing boundary");

  EXPECT_EQ(store_->Len(), 0);
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(ItemsTest, HintsThatAreNotJSONCreateNoHints) {
  Multipart m;
  m.Field("displayHints", "not json");
  json::Value v = item(createItem("x", m));
  EXPECT_EQ(v.Find("displayHints")->Raw(), "[]");
}

TEST_F(ItemsTest, ListingIsNewestFirstAndKeepsLibraryOrderOnTies) {
  const std::string a = createItem("a");
  const std::string b = createItem("b");
  // Two items created at the same instant, straight into the store.
  SysTime same = Now() + std::chrono::hours(1);
  std::vector<std::string> tied;
  for (const char* name : {"t1", "t2"}) {
    library::Item it;
    it.Name = name;
    it.CreatedAt = same;
    ASSERT_TRUE(store_->AddItem(&it, "", {}));
    tied.push_back(it.ID);
  }
  auto lib = get("/api/library");
  ASSERT_TRUE(lib);
  json::Value v = parse(*lib);
  std::vector<std::string> order;
  for (const auto& it : v.Find("items")->Items()) order.push_back(it.Find("id")->AsString());
  EXPECT_EQ(order, (std::vector<std::string>{tied[0], tied[1], b, a}));
  EXPECT_EQ(v.Find("itemCount")->Raw(), "4");
  EXPECT_EQ(v.Find("sampleCount")->Raw(), "2");
  EXPECT_FALSE(v.Find("items")->Items()[0].Find("samples"));  // the listing has no samples
  auto items = get("/api/items");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->body, lib->body);
}

TEST_F(ItemsTest, TheListingFollowsEveryChange) {
  auto count = [&] {
    auto r = get("/api/library");
    json::Value v = r ? parse(*r) : json::Value();
    return std::make_pair(v.Find("items")->Items().size(), v.Find("fileBytes")->Raw());
  };
  auto [n0, bytes0] = count();
  EXPECT_EQ(n0, 0u);
  createItem("a");
  auto [n1, bytes1] = count();
  EXPECT_EQ(n1, 1u);
  EXPECT_NE(bytes1, bytes0);
  library::Item it;
  it.Name = "direct";
  ASSERT_TRUE(store_->AddItem(&it, "", {}));  // a change that no route made
  auto [n2, bytes2] = count();
  EXPECT_EQ(n2, 2u);
  EXPECT_EQ(bytes2, bytes1);
  ASSERT_TRUE(store_->Save());
  EXPECT_NE(count().second, bytes2);
  ASSERT_TRUE(store_->Update(it.ID, [](library::Item& x) -> Status { x.Name = "renamed"; return {}; }));
  auto r = get("/api/items");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"renamed\""), std::string::npos);
}

TEST_F(ItemsTest, JSONPatch) {
  Multipart m;
  m.Field("displayHints", R"([{"grid":"1x1","name":"A"}])").File("hintIcon0", "a.png", pngBytes(8, 8));
  const std::string id = createItem("x", m);
  const std::string updated = item(id).Find("updatedAt")->AsString();

  auto empty = send("PATCH", "/api/items/" + id, "{}");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->status, 200) << empty->body;
  json::Value e = parse(*empty);
  EXPECT_EQ(e.Find("name")->AsString(), "x");
  EXPECT_NE(e.Find("updatedAt")->AsString(), updated);

  auto r = send("PUT", "/api/items/" + id,
                R"({"NAME":" y ","tags":["p q"," r"],"note":" n ","threshold":2,"cooldownMs":-7,"profile":" ",)"
                R"("displayHints":[{"grid":"2X1","name":"B"},{"grid":"1x1","name":"A"}],"unknown":1})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json::Value v = parse(*r);
  EXPECT_EQ(v.Find("name")->AsString(), "y");
  EXPECT_EQ(strings(v.Find("tags")), (std::vector<std::string>{"p q", " r"}));  // JSON tags as sent
  EXPECT_EQ(v.Find("note")->AsString(), " n ");
  EXPECT_EQ(v.Find("threshold")->Raw(), "1");
  EXPECT_EQ(v.Find("cooldownMs")->Raw(), "0");
  EXPECT_EQ(v.Find("profile")->AsString(), "default");
  const auto& hints = v.Find("displayHints")->Items();
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].Find("grid")->AsString(), "2x1");
  EXPECT_FALSE(hints[0].Find("iconUrl"));
  EXPECT_TRUE(hints[1].Find("iconUrl"));  // the picture follows its hint's name
  EXPECT_TRUE(logged("[api] PATCH /api/items/" + id + " ok (icon=false)"));
  EXPECT_EQ(reopen()->Get(id)->Name, "y");

  struct Bad {
    const char* body;
    const char* want;
  } bad[] = {
      {R"({"name":"  "})", "名称不能为空"},
      {R"({"threshold":"high"})", "JSON 解析失败: json: cannot unmarshal string into field threshold of type float64"},
      {R"({"cooldownMs":1.5})", nullptr},
      {"{", nullptr},
      {R"({"displayHints":[{"grid":"9","name":"x"}]})", "displayHints[0].grid 须为 WxH（如 3x2）"},
  };
  for (const auto& b : bad) {
    auto br = send("PATCH", "/api/items/" + id, b.body);
    ASSERT_TRUE(br);
    EXPECT_EQ(br->status, 400) << b.body;
    if (b.want) {
      EXPECT_EQ(errorOf(*br), b.want);
    } else {
      EXPECT_TRUE(HasPrefix(errorOf(*br), "JSON 解析失败: ")) << br->body;
    }
  }
  auto missing = send("PATCH", "/api/items/zzzzzzzz", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(errorOf(*missing), "条目不存在: zzzzzzzz");
}

// A patch document over 1 MiB is refused before it is read, and the
// connection closes.
TEST_F(ItemsTest, AnOversizePatchIsRefusedUnread) {
  const std::string id = createItem("x");
  Client c(port_);
  std::string big = R"({"note":")" + std::string(kJSONLimit, 'n') + R"("})";
  auto r = c.Do("PATCH", "/api/items/" + id, {}, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(errorOf(*r), "读取请求体失败: 文件超过上限 1048576 字节");
  EXPECT_TRUE(c.ClosedByPeer(2s));
  auto next = get("/api/items/" + id);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(parse(*next).Find("note")->AsString(), "");
}

TEST_F(ItemsTest, MultipartPatch) {
  Multipart m;
  m.Field("tags", "a b").Field("displayHints", R"([{"grid":"1x1","name":"A"},{"grid":"1x1","name":"B"}])");
  const std::string id = createItem("x", m);
  const std::string oldIcon = get("/api/items/" + id + "/icon.png")->body;

  Multipart p;
  p.Field("threshold", "abc").Field("tags", " ;，").Field("name", "z").Field("cooldownMs", "250.9")
      .File("icon", "new.png", pngBytes(30, 30, 5))
      .File("hintIcon1", "b.png", pngBytes(9, 9, 77))
      .File("hintIcon3", "d.png", pngBytes(9, 9, 99));
  auto r = postForm("/api/items/" + id, p, "PATCH");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json::Value v = parse(*r);
  EXPECT_EQ(v.Find("threshold")->Raw(), "0");
  EXPECT_EQ(v.Find("tags")->Raw(), "[]");
  EXPECT_EQ(v.Find("name")->AsString(), "z");
  EXPECT_EQ(v.Find("cooldownMs")->Raw(), "250");
  EXPECT_NE(get("/api/items/" + id + "/icon.png")->body, oldIcon);
  const auto& hints = v.Find("displayHints")->Items();
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_FALSE(hints[0].Find("iconUrl"));
  EXPECT_TRUE(hints[1].Find("iconUrl"));
  auto stored = store_->Get(id);
  EXPECT_EQ(stored->hintPNG.size(), 2u);  // the picture for a fourth hint was dropped
  EXPECT_TRUE(logged("[api] PATCH /api/items/" + id + " ok (icon=true)"));

  // A "patch" field holds the whole document; the other fields are then ignored.
  Multipart doc;
  doc.Field("patch", R"({"note":"from doc"})").Field("note", "from field");
  auto d = postForm("/api/items/" + id, doc, "PATCH");
  ASSERT_TRUE(d);
  EXPECT_EQ(parse(*d).Find("note")->AsString(), "from doc");

  Multipart webp;
  webp.File("icon", "x.webp", kWebP);
  auto bad = postForm("/api/items/" + id, webp, "PATCH");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(errorOf(*bad), "x.webp: 不支持的图片格式: webp（仅支持 PNG / JPEG）");
}

TEST_F(ItemsTest, Delete) {
  const std::string id = createItem("x");
  auto r = send("DELETE", "/api/items/" + id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"id\":\"" + id + "\",\"ok\":true}\n");
  EXPECT_FALSE(reopen()->Get(id));
  EXPECT_TRUE(logged("[api] DELETE /api/items/" + id + " ok"));
  auto again = send("DELETE", "/api/items/" + id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(errorOf(*again), "条目不存在: " + id);
}

// Writing beyond RLIMIT_FSIZE fails with EFBIG, even for root; the old
// limit and SIGXFSZ's handler come back when the guard goes.
auto limitFileSize(rlim_t bytes) {
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  sighandler_t oldSig = ::signal(SIGXFSZ, SIG_IGN);
  rlimit r = old;
  r.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &r);
  return ScopeExit([old, oldSig] {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldSig);
  });
}

TEST_F(ItemsTest, AFailedSaveLeavesTheFileAsItWas) {
  const std::string before = fileBytes();
  ASSERT_FALSE(before.empty());
  std::optional<Reply> r;
  {
    auto limit = limitFileSize(before.size());
    Multipart m;
    m.Field("name", "x").File("audio", "a.wav", realWAV());
    r = postForm("/api/items", m);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(HasPrefix(errorOf(*r), "写库失败: ")) << r->body;
  EXPECT_EQ(fileBytes(), before);
  for (const auto& e : fs::directory_iterator(fs::path(libPath_).parent_path()))
    EXPECT_EQ(e.path().filename(), "library.cwz");  // no temporary file left
  // The item stays in the open library and goes out with the next save.
  ASSERT_EQ(store_->Len(), 1);
  const std::string id = store_->Order()[0];
  auto p = send("PATCH", "/api/items/" + id, R"({"note":"saved"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(reopen()->Get(id)->Note, "saved");
}

TEST_F(ItemsTest, ALibraryAnotherProgramSavedMeanwhileIsNotWrittenOverAndEveryChangeIsRefusedWith409) {
  const std::string id = createItem("原来的");
  ASSERT_EQ(id.size(), 8u);
  // Another writer (a seed run while the lock file was away) saved the
  // library after the server read it.
  {
    auto other = library::Open(libPath_);
    ASSERT_TRUE(other);
    for (const char* name : {"甲", "乙", "丙"}) {
      library::Item it;
      it.Name = name;
      ASSERT_TRUE((*other)->AddItem(&it, "", {}));
    }
    ASSERT_TRUE((*other)->Save());
  }
  const std::string theirs = fileBytes();
  const std::string why = "写库失败: 音效库文件 " + libPath_ +
                          " 在本进程读入或上次保存之后被另一个程序替换了；为了不覆盖那个程序写入的内容，这次修改没有"
                          "写入音效库文件。请重新启动这个进程，它会重新读入音效库";
  Multipart item, sample;
  item.Field("name", "新的").File("audio", "clip.wav", realWAV(), "audio/wav");
  sample.File("audio", "clip.wav", realWAV(), "audio/wav");
  struct {
    const char* what;
    std::function<std::optional<Reply>()> send;
  } cases[] = {
      {"a rename", [&] { return send("PATCH", "/api/items/" + id, R"({"name":"改过的"})"); }},
      {"a new item", [&] { return postForm("/api/items", item); }},
      {"a sample added", [&] { return postForm("/api/items/" + id + "/samples", sample); }},
      {"the item deleted", [&] { return send("DELETE", "/api/items/" + id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << r->body;
    EXPECT_EQ(errorOf(*r), why);
    EXPECT_EQ(fileBytes(), theirs) << "the other program's library was written over";
  }
  std::vector<std::string> names;
  for (const auto& i : reopen()->Order()) names.push_back(reopen()->Get(i)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"原来的", "甲", "乙", "丙"}));
}

// A save the library's lock file refuses changes nothing and is answered
// 409 with the lock's reason, as every refused save is: a lock file
// replaced by a symbolic link (never followed), or by another user's file.
TEST_F(ItemsTest, ASaveTheLocksFileRefusesIsAnswered409WithItsReason) {
  auto lock = app::LibraryLock::Take(libPath_, "serve");
  ASSERT_TRUE(lock && lock->Held());
  store_->SetSaveCheck(lock->SaveCheck({}));
  const std::string id = createItem("原来的");
  ASSERT_EQ(id.size(), 8u);
  const std::string lockFile = libPath_ + ".lock", victim = dir_ + "/victim";
  struct tc {
    const char* what;
    std::function<void()> plant;
    std::string why;  // after the lock file's path
  } cases[] = {
      {"a symbolic link", [&] { fs::create_symlink(victim, lockFile); },
       " 是一个符号链接，cobblewisp 不会跟着它写入；这次修改没有写入音效库文件，请删除它后再保存"},
      {"another user's file",
       [&] {
         ASSERT_TRUE(WriteFile(lockFile, ""));
         ASSERT_EQ(::chown(lockFile.c_str(), 65534, 65534), 0);
       },
       " 属于另一个用户 nobody，cobblewisp 不会使用别的用户的锁文件；这次修改没有写入音效库文件。请确认那个用户没有在用"
       "这个音效库，再删除这个锁文件（删除不了时请那个用户或管理员删除），然后再保存"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's file" && ::geteuid() != 0)
      CW_SKIP_OR_FAIL("the tests make a file another user's as root");
    const std::string before = fileBytes();
    ASSERT_TRUE(fs::remove(lockFile));
    c.plant();
    auto r = send("PATCH", "/api/items/" + id, R"({"name":"改过的"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << r->body;
    EXPECT_EQ(errorOf(*r), "写库失败: 音效库 " + libPath_ + " 的锁文件 " + lockFile + c.why);
    EXPECT_EQ(fileBytes(), before);
    EXPECT_FALSE(fs::exists(victim));
    // Removed, the next save takes the lock again and goes on.
    ASSERT_TRUE(fs::remove(lockFile));
    r = send("PATCH", "/api/items/" + id, R"({"note":")" + std::string(c.what) + R"("})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(reopen()->Get(id)->Note, c.what);
  }
}

// The server over a library file one of whose samples has 0 bytes (both
// its headers say so).
class EmptySampleLibraryTest : public ItemsTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/data");
    fs::copy_file(std::string(CW_TESTDATA_DIR) + "/library/library-empty-sample-referenced.cwz",
                  dir_ + "/data/library.cwz");
    ItemsTest::SetUp();
  }
  // Every entry of the file as zipfile sees it, by name: name, CRC, sizes,
  // method (a save may list them in another order).
  std::string entries(const std::string& file) {
    const std::string out = dir_ + "/entries.txt";
    const std::string cmd = "python3 -c \"import sys, zipfile; print(sorted([(i.filename, i.CRC, i.file_size,"
                            " i.compress_size, i.compress_type) for i in zipfile.ZipFile(sys.argv[1]).infolist()]))\" '" +
                            file + "' > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto b = ReadFile(out);
    return b ? *b : "";
  }
};

TEST_F(EmptySampleLibraryTest, RenamingAnotherItemIsSavedAndKeepsEveryEntry) {
  // Every save used to fail ("条目 db2daec6 的样本 samples/0002.wav 数据缺失"),
  // so that a change of any other item answered 500.
  const std::string before = entries(libPath_);
  ASSERT_NE(before.find("items/db2daec6/samples/0002.wav', 0, 0"), std::string::npos) << before;
  auto r = send("PATCH", "/api/items/4582860b", R"({"name":"renamed"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The same entries, the empty one as it was; only the renamed item's
  // document changed (the other item's keeps the empty sample's record).
  auto meta = [](const std::string& list) {
    std::regex doc(R"(\('items/4582860b/meta\.json', \d+, \d+, \d+, 8\))");
    return std::regex_replace(list, doc, "meta");
  };
  EXPECT_EQ(meta(entries(libPath_)), meta(before));
  auto again = reopen();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("4582860b")->Name, "renamed");
  ASSERT_EQ(again->Get("db2daec6")->Samples.size(), 1u);
  EXPECT_EQ(again->Get("db2daec6")->SampleWAV(0), store_->Get("db2daec6")->SampleWAV(0));
}

}  // namespace
}  // namespace cw::server
