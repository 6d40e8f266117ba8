// The settings and overlay routes against a real server with a temporary
// settings file: patches round trip with their normalised values and their
// effects in order, refusals change nothing, a changed device moves running
// recognition, and the overlay routes drive a recording bridge.
#include "internal/server/config_routes.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/config/path.h"
#include "internal/server/live_testing.h"

namespace cw::server {
namespace {

using namespace testing;

// Turns a whole settings record into one string, so that a single comparison covers all the
// members it writes, also against the raw JSON of an answer.
std::string configText(const config::Config& c) {
  json::Writer w;
  c.WriteJSON(w);
  return w.Text();
}

// Every start request gets a source that delivers nothing; "broken" fails.
struct quietStarter {
  struct source : live::FrameSource {
    live::BlockQueue ch{4};
    live::BlockQueue& Frames() override { return ch; }
    Status Start() override { return {}; }
    Status Stop() override {
      ch.Close();
      return {};
    }
  };
  std::mutex mu;
  std::vector<LiveConfig> seen;
  // The returned function holds a pointer to this starter, which must therefore outlive the server
  // that calls it.
  LiveStarter fn() {
    return [this](const LiveConfig& c) -> Result<live::FrameSourcePtr> {
      std::lock_guard lk(mu);
      // Recorded before the device is judged, so a refused start is counted in seen too.
      seen.push_back(c);
      if (c.Device == "broken") return Fail("端点打不开");
      return live::FrameSourcePtr(std::make_shared<source>());
    };
  }
};

class ConfigTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // restart would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // The source starter is a server option, so the server is started again with it. Tests that
    // restart once more have to pass it again.
    restart([this](ServerOptions& o) { o.NewLiveSource = starter_.fn(); });
  }
  std::optional<Reply> patch(const std::string& body) {
    return send("PATCH", "/api/config", body, {{"Content-Type", "application/json"}});
  }
  // For answers that carry effects. Tests for their absence ask Find("effects") instead, because
  // the key is then left out.
  std::vector<std::string> effects(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& e : at(v, "effects").Items()) out.push_back(e.AsString());
    return out;
  }
  // A file that cannot be read gives an empty string, which then fails the comparison in the test.
  std::string fileText() { return ReadFile(cfgPath_).value_or(""); }

  quietStarter starter_;
};

// Follows one patch through all its stations: the answer, the file, the installed settings, the
// bridge, the feature parameters and the index file.
TEST_F(ConfigTest, PatchRoundTripsNormalisedWithItsEffectsInOrder) {
  auto bridge = std::make_shared<fakeBridge>();
  srv_->SetOverlay(bridge);
  // The values are loose on purpose: blanks only, blanks around a word, mixed case, an underscore
  // for a hyphen, and a null. The expectations below show what normalising makes of each.
  auto r = patch(R"({"profile":"  ","hotkeys":{"toggleOverlay":"  ","recallLabel":" ctrl+alt+r "},)"
                 R"("overlay":{"anchor":"Top_Left","x":5,"opacity":0.5,"showAll":true},"noise":{"method":" HP "},)"
                 R"("capture":{"device":"Speakers","fallbackToDefault":null},"recall":{"dir":"  cands  "}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = parse(*r);
  const auto& cfg = at(v, "config");
  EXPECT_EQ(at(cfg, "profile").AsString(), "default");
  // A blank hotkey becomes "none", and that word is also what the bridge receives further down.
  EXPECT_EQ(at(at(cfg, "hotkeys"), "toggleOverlay").AsString(), "none");
  EXPECT_EQ(at(at(cfg, "hotkeys"), "recallLabel").AsString(), "Ctrl+Alt+R");
  EXPECT_EQ(at(at(cfg, "overlay"), "anchor").AsString(), "top-left");
  EXPECT_EQ(at(at(cfg, "overlay"), "x").Raw(), "5");
  EXPECT_EQ(at(at(cfg, "overlay"), "opacity").Raw(), "0.5");
  EXPECT_EQ(at(at(cfg, "noise"), "method").AsString(), "highpass");
  EXPECT_EQ(at(at(cfg, "capture"), "device").AsString(), "Speakers");
  EXPECT_TRUE(at(at(cfg, "capture"), "fallbackToDefault").AsBool());  // null leaves it
  EXPECT_EQ(at(at(cfg, "recall"), "dir").AsString(), "cands");
  // The order is noise, overlay, device. The hotkey was applied as well but adds no text when it
  // succeeds. The index is built because its file did not exist yet.
  EXPECT_EQ(effects(v), (std::vector<std::string>{"索引已按新环境音参数重建（索引文件不存在）", "悬浮窗已即时生效",
                                                  R"(采集端点已切换到 "Speakers")"}));
  EXPECT_TRUE(ParseRFC3339(at(v, "savedAt").AsString()));
  std::vector<std::string> keys;
  // Members come in the order written, so this pins the key order of the answer, with "savedAt"
  // and "effects" last.
  for (const auto& [k, _] : v.Members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "source", "exeDir", "cwd", "exists", "writable", "config",
                                            "savedAt", "effects"}));

  // Saved, installed and applied as one record.
  auto saved = config::Load(cfgPath_);
  ASSERT_TRUE(saved);
  // The text must match exactly, so the answer shows the normalised record that was saved, not the
  // patch as it was sent.
  EXPECT_EQ(configText(*saved), cfg.Raw());
  EXPECT_EQ(configText(srv_->currentConfig()), cfg.Raw());
  auto got = get("/api/config");
  ASSERT_TRUE(got);
  EXPECT_EQ(at(parse(*got), "config").Raw(), cfg.Raw());
  // Reading the settings saves and applies nothing, so both keys are missing from the answer to
  // GET.
  EXPECT_EQ(parse(*got).Find("effects"), nullptr);
  EXPECT_EQ(parse(*got).Find("savedAt"), nullptr);
  ASSERT_EQ(bridge->applied.size(), 1u);
  EXPECT_EQ(bridge->applied[0].X, 5);
  EXPECT_EQ(bridge->hotkeys, (std::vector<std::string>{"none"}));
  EXPECT_EQ(srv_->params().Noise.Method, "highpass");
  EXPECT_TRUE(FileExists(dir_ + "/data/index.bin"));
  // The device text above therefore appears without a run: with recognition off, moving to a new
  // device succeeds with nothing to restart.
  EXPECT_TRUE(starter_.seen.empty());  // nothing was running, nothing started
  EXPECT_TRUE(logged(R"([api] PATCH /api/config ok overlay=(5,0) size=96 opacity=0.50 device="Speakers")"));

  // Noise once more: the index is current now.
  auto again = patch(R"({"noise":{}})");
  ASSERT_TRUE(again && again->status == 200) << (again ? again->body : "");
  // An empty noise section still goes through the index step. The loader finds nothing to rebuild,
  // so the plain "saved" text stands in. The device is the same as before and adds no text.
  EXPECT_EQ(effects(parse(*again)), (std::vector<std::string>{"环境音设置已保存", "悬浮窗已即时生效"}));
}

// The settings routes describe the file the server reads and saves, not
// the default location; after a save its facts are taken again.
TEST_F(ConfigTest, TheSettingsFileInUseIsDescribed) {
  // Folds the four facts into one line, so that one comparison checks them together and a failure
  // prints them all.
  auto facts = [](const std::optional<Reply>& r) {
    if (!r) return std::string("no answer");
    auto v = parse(*r);
    auto flag = [&](const char* key) { return at(v, key).AsBool() ? "yes" : "no"; };
    return at(v, "path").AsString() + " " + at(v, "source").AsString() + " exists=" + flag("exists") +
           " writable=" + flag("writable");
  };
  EXPECT_EQ(facts(get("/api/config")), cfgPath_ + " flag exists=yes writable=yes");

  const std::string later = dir_ + "/later/settings.json";
  restart([&](ServerOptions& o) {
    o.NewLiveSource = starter_.fn();
    o.ConfigPath = later;
  });
  // Neither the file nor its folder is there yet, and asking for the settings must not create
  // them.
  EXPECT_EQ(facts(get("/api/config")), later + " flag exists=no writable=no");
  // The same path one empty patch later: the save has created the file, and the answer describes
  // it as it is after the save, not as the request found it.
  EXPECT_EQ(facts(patch("{}")), later + " flag exists=yes writable=yes");
  EXPECT_TRUE(config::Load(later));

  // Without a path of its own the server shows the default location.
  restart([&](ServerOptions& o) {
    o.NewLiveSource = starter_.fn();
    o.ConfigPath.clear();
  });
  // The default location depends on the machine, so the expected facts are resolved here instead
  // of being written out. The test just reads with this server: a patch would write to the real
  // default file.
  auto def = config::ResolvePath();
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ(facts(get("/api/config")), def->Path + " " + def->Source + " exists=" + (def->Exists ? "yes" : "no") +
                                           " writable=" + (def->Writable ? "yes" : "no"));
}

TEST_F(ConfigTest, EmptyPatchSavesTheNormalisedSettings) {
  // A settings file written by hand with loose spellings.
  ASSERT_TRUE(WriteFile(cfgPath_, R"({"overlay":{"anchor":"top_left"},"profile":"","noise":{"method":"sub"}})"));
  // The file was written behind the running server's back; the restart makes the server read it.
  restart([this](ServerOptions& o) { o.NewLiveSource = starter_.fn(); });
  auto r = patch("{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = parse(*r);
  // All three conditions are needed for the key to be missing. The second half of the test adds a
  // bridge and gets a text for the same empty patch.
  EXPECT_EQ(v.Find("effects"), nullptr);  // no bridge, no noise key, same device
  EXPECT_EQ(configText(config::Load(cfgPath_).value()), at(v, "config").Raw());
  // The search text has a blank after the colon because the file is written in a spaced layout,
  // unlike the answers.
  EXPECT_NE(fileText().find(R"("anchor": "top-left")"), std::string::npos) << fileText();

  srv_->SetOverlay(std::make_shared<fakeBridge>());
  auto withBridge = patch("{}");
  ASSERT_TRUE(withBridge);
  EXPECT_EQ(effects(parse(*withBridge)), (std::vector<std::string>{"悬浮窗已即时生效"}));
}

// The rows fail at different steps: validation, the type of a member, the hotkey's spelling, an
// empty body, a body that is no object, and the size limit.
TEST_F(ConfigTest, RefusedPatchesChangeNothing) {
  const std::string before = fileText();
  const std::string installed = configText(srv_->currentConfig());
  struct Case {
    std::string body;
    std::string error;
    // Rows that name no status expect 400; the oversized body is the one that expects 413. Its
    // text is 1048576 letters and 14 bytes of JSON around them, so it is 14 bytes over the limit.
    int status = 400;
  } cases[] = {
      {R"({"recall":{"seconds":31}})", "recall.seconds 最多 30（秒），当前 31"},
      {R"({"overlay":{"size":8}})", "overlay.size 太小（8），至少 16 个像素"},
      {R"({"overlay":{"size":"big"}})", "JSON 解析失败: json: cannot unmarshal string into field overlay.size of type int64"},
      {R"({"hotkeys":{"toggleOverlay":"Hyper+F9"}})",
       R"(hotkeys.toggleOverlay 非法: 无法识别的修饰键 "Hyper"（支持 Ctrl / Alt / Shift / Win）)"},
      {"", "JSON 解析失败: unexpected end of JSON input"},
      {"[1]", "JSON 解析失败: json: cannot unmarshal array into value of type object"},
      {R"({"profile":")" + std::string(1 << 20, 'p') + R"("})", "读取请求体失败: 文件超过上限 1048576 字节", 413},
  };
  for (const auto& k : cases) {
    // The bodies go to the same server one after the other. The file and the installed settings
    // are compared once after the loop, so a change left by any row shows there.
    auto r = patch(k.body);
    ASSERT_TRUE(r) << k.body.substr(0, 50);
    // Only the first 50 characters go into the message, as one of the bodies is over a megabyte
    // long.
    EXPECT_EQ(r->status, k.status) << k.body.substr(0, 50);
    EXPECT_EQ(errorOf(*r), k.error);
  }
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(configText(srv_->currentConfig()), installed);
}

TEST_F(ConfigTest, BridgeFailuresBecomeEffectTexts) {
  auto bridge = std::make_shared<fakeBridge>();
  bridge->configErr = "窗口已关闭";
  bridge->hotkeyErr = "热键被占用";
  srv_->SetOverlay(bridge);
  auto r = patch(R"({"hotkeys":{"toggleOverlay":"F10"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Both texts appear, so the hotkey is still tried after the overlay settings were refused, and
  // the success text is left out.
  EXPECT_EQ(effects(parse(*r)), (std::vector<std::string>{"悬浮窗: 窗口已关闭", "热键: 热键被占用"}));
  EXPECT_EQ(config::Load(cfgPath_)->Hotkeys.ToggleOverlay, "F10");  // saved all the same
}

TEST_F(ConfigTest, ChangedDeviceMovesRunningRecognition) {
  // Starts from a replay with settings of its own, so that the restart can be checked for what it
  // keeps and what it changes.
  auto r = post("/api/live/start", R"({"wav":")" + rec_ + R"(","realtime":true,"topN":3,"tickMs":20})");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  auto moved = patch(R"({"capture":{"device":"Headset"}})");
  ASSERT_TRUE(moved && moved->status == 200);
  EXPECT_EQ(effects(parse(*moved)), (std::vector<std::string>{R"(采集端点已切换到 "Headset")"}));
  // The first entry is the start request above, the second the restart caused by the patch.
  ASSERT_EQ(starter_.seen.size(), 2u);
  const LiveConfig& again = starter_.seen[1];
  EXPECT_EQ(again.Device, "Headset");
  EXPECT_EQ(again.WAV, "");  // a replay becomes capture
  EXPECT_TRUE(again.Realtime);
  EXPECT_EQ(again.TopN, 3);
  EXPECT_EQ(again.TickMs, 20);
  EXPECT_TRUE(srv_->live().runningNow());

  // The same device again: no effect; a device that cannot be opened: reported, recognition stopped.
  auto same = patch(R"({"capture":{"device":"Headset"}})");
  // The device equals the installed one, so the running recognition is not touched.
  EXPECT_EQ(parse(*same).Find("effects"), nullptr);
  auto broken = patch(R"({"capture":{"device":"broken"}})");
  ASSERT_TRUE(broken && broken->status == 200);
  // The starter's own message comes through at the end, behind the prefix from retargetCapture and
  // the one from its restart step.
  EXPECT_EQ(effects(parse(*broken)), (std::vector<std::string>{"采集端点: 用新端点重新开始失败: 端点打不开"}));
  // The run on "Headset" was stopped before "broken" was tried and is not taken up again. The live
  // state keeps the bare message without the prefixes.
  EXPECT_FALSE(srv_->live().runningNow());
  EXPECT_EQ(at(liveState(), "error").AsString(), "端点打不开");
}

TEST_F(ConfigTest, OverlayStatus) {
  auto r = get("/api/overlay");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto v = parse(*r);
  EXPECT_FALSE(at(v, "available").AsBool());
  EXPECT_FALSE(at(v, "visible").AsBool());
  // Without a bridge there is a note and no state; the second half of the test checks the reverse.
  EXPECT_EQ(v.Find("state"), nullptr);
  EXPECT_EQ(at(v, "note").AsString(), "本进程没有创建悬浮窗（用 `cobblewisp serve --overlay` 或 `cobblewisp overlay` 启动）");
  // The hotkey and the overlay settings are shown even without a window, as they come from the
  // settings and not from the bridge.
  EXPECT_EQ(at(v, "hotkey").AsString(), "F9");
  EXPECT_EQ(at(at(v, "config"), "anchor").AsString(), "bottom-right");

  auto bridge = std::make_shared<fakeBridge>();
  srv_->SetOverlay(bridge);
  v = parse(*get("/api/overlay"));
  EXPECT_TRUE(at(v, "available").AsBool());
  EXPECT_TRUE(at(v, "visible").AsBool());
  EXPECT_EQ(at(v, "state").Raw(), R"({"cards":0})");
  EXPECT_EQ(v.Find("note"), nullptr);
}

TEST_F(ConfigTest, OverlayVisibility) {
  auto none = post("/api/overlay/visible", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 409);
  EXPECT_EQ(errorOf(*none), "本进程没有创建悬浮窗；请用 `cobblewisp serve --overlay` 启动");

  auto bridge = std::make_shared<fakeBridge>();
  srv_->SetOverlay(bridge);
  // An empty body toggles; the settings follow and are saved.
  auto r = post("/api/overlay/visible", "");
  ASSERT_TRUE(r);
  // The fake bridge starts out visible, so a toggle without a body hides it. The whole body is
  // compared, line end included.
  EXPECT_EQ(r->body, "{\"ok\":true,\"visible\":false}\n");
  EXPECT_FALSE(config::Load(cfgPath_)->Overlay.Enabled);
  EXPECT_FALSE(srv_->currentConfig().Overlay.Enabled);
  // Shown and enabled already: nothing to save.
  r = send("PATCH", "/api/overlay/visible", R"({"visible":true})");
  EXPECT_EQ(r->body, "{\"ok\":true,\"visible\":true}\n");
  const std::string saved = fileText();
  ASSERT_TRUE(WriteFile(cfgPath_, saved + " "));  // a mark that a save would remove
  r = post("/api/overlay/visible", R"({"visible":true})");
  EXPECT_EQ(r->body, "{\"ok\":true,\"visible\":true}\n");
  // The blank at the end is still there, so the file was not written again.
  EXPECT_EQ(fileText(), saved + " ");
  // A body beyond 64 KiB is refused unread: no toggle.
  r = post("/api/overlay/visible", R"({"visible":false,"pad":")" + std::string(70000, ' ') + R"("})");
  // 70000 blanks of padding are more than the 65536 bytes allowed.
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(errorOf(*r), "请求体超过上限 65536 字节");
  EXPECT_EQ(fileText(), saved + " ");

  // One brace is not a blank body: it reaches the decoder and fails there instead of toggling.
  r = post("/api/overlay/visible", "{");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "JSON 解析失败: unexpected end of JSON input");
  // From here the bridge refuses. The body is valid, so the 500 comes from the window and not from
  // the request.
  bridge->visibleErr = "悬浮窗已关闭";
  r = post("/api/overlay/visible", R"({"visible":true})");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(errorOf(*r), "悬浮窗已关闭");
}

TEST_F(ConfigTest, OverlayPreview) {
  auto r = post("/api/overlay/preview", "{}");
  // The bridge is checked before the body, so this 409 means no overlay. The 409 at the end of the
  // test has a bridge and means an empty library.
  EXPECT_EQ(r->status, 409);
  auto bridge = std::make_shared<fakeBridge>();
  srv_->SetOverlay(bridge);

  // The blanks around the id are trimmed before the lookup, and the answer carries the trimmed id.
  r = post("/api/overlay/preview", R"({"id":" aaaaaaaa "})");
  ASSERT_EQ(r->status, 200) << r->body;
  // Compared as raw text, which also pins the key order. With an id the name is the hit label: the
  // item's name, then its hints with their grids.
  EXPECT_EQ(r->body,
            "{\"id\":\"aaaaaaaa\",\"name\":\"鸣叫｜3×2 甲 / 2×2 乙\",\"ok\":true,\"score\":0.93,\"visible\":true}\n");
  ASSERT_EQ(bridge->hits.size(), 1u);
  EXPECT_EQ(bridge->hits[0].label, "鸣叫｜3×2 甲 / 2×2 乙");
  EXPECT_EQ(bridge->hits[0].score, 0.93);
  EXPECT_TRUE(logged(R"([api] POST /api/overlay/preview id=aaaaaaaa name="鸣叫｜3×2 甲 / 2×2 乙")"));

  // Without an id: the first item with its plain name; with "showAll" its hints as cards.
  config::Config cfg = srv_->currentConfig();
  cfg.Overlay.ShowAll = true;
  // Installed directly in the server, without a patch, so nothing is saved or applied to the
  // bridge.
  srv_->setConfig(cfg);
  r = post("/api/overlay/preview", "");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(at(parse(*r), "name").AsString(), "鸣叫");
  ASSERT_EQ(bridge->hits.size(), 2u);
  // The first item has two hints and "showAll" makes a card of each. The picture of the first hint
  // travels as PNG bytes.
  ASSERT_EQ(bridge->hits[1].cards.size(), 2u);
  EXPECT_EQ(bridge->hits[1].cards[0].Grid, "3×2");
  EXPECT_EQ(bridge->hits[1].cards[0].PNG, pngBytes(8, 8));

  // A long hit label is cut to 72 characters.
  ASSERT_TRUE(store_->Update("aaaaaaaa", [](library::Item& it) -> Status {
    it.Name.clear();
    for (int i = 0; i < 80; i++) it.Name += "长";
    return {};
  }));
  r = post("/api/overlay/preview", R"({"id":"aaaaaaaa"})");
  std::string want;
  // 71 characters and the ellipsis make 72. The 80 character name uses up the room, so nothing of
  // the hints is left in the label.
  for (int i = 0; i < 71; i++) want += "长";
  EXPECT_EQ(at(parse(*r), "name").AsString(), want + "…");

  r = post("/api/overlay/preview", R"({"id":"zzzzzzzz"})");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(errorOf(*r), "条目不存在: zzzzzzzz");
  // Removes both items of the fixture, so the search for a first item finds nothing.
  for (const char* id : {"aaaaaaaa", "bbbbbbbb"}) ASSERT_TRUE(store_->Delete(id));
  r = post("/api/overlay/preview", "{}");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(errorOf(*r), "库里还没有条目，先添加一个音效再预览");
}

}  // namespace
}  // namespace cw::server
