// Recall through a running serve command: its own capture of what the test
// runner's null sink plays, the API save with its "recall" event on the
// live stream, playback with ranges, promotion to a new item and to an extra
// sample (also when several promotions of one candidate race), the id
// checks, and the routes of a server without recall.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "cmd/cobblewisp/testutil.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "internal/wav/wav.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::Client;
using http::testing::Reply;
using testing::serving;

using ::cw::testing::TestSink;

json::Value parse(const Reply& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}
std::string errorOf(const Reply& r) {
  auto v = json::Parse(r.body);
  return v && v->Find("error") ? v->Find("error")->AsString() : "<no error in " + r.body + ">";
}
double num(const json::Value& v, const char* key) {
  const json::Value* f = v.Find(key);
  return f && f->IsNumber() ? f->AsDouble() : NAN;
}

class ServeRecallCommand : public ::testing::Test {
 protected:
  void writeConfig(bool recall, const std::string& device = "") {
    ASSERT_TRUE(WriteFile(dir_ + "/config.json",
                          Sprintf(R"({"recall":{"enabled":%s,"seconds":2,"dir":%s,"maxFiles":50},)"
                                  R"("capture":{"device":%s},"hotkeys":{"recallLabel":"F8"}})",
                                  recall ? "true" : "false", json::Quote(dir_ + "/cand"), json::Quote(device))));
  }
  // Waits (at most `limit`) until the host's capture holds this much audio.
  bool covered(double seconds, std::chrono::seconds limit = 60s) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto st = call("GET", "/api/recall");
      if (st && st->status == 200 && num(parse(*st), "coveredSeconds") >= seconds) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // A candidate's audio, as 16-bit samples.
  std::vector<int16_t> samplesOf(const json::Value& candidate) {
    auto w = call("GET", "/api/candidates/" + candidate.Find("id")->AsString() + ".wav");
    EXPECT_TRUE(w && w->status == 200);
    std::vector<int16_t> out;
    if (!w || w->body.size() < 44) return out;
    out.resize((w->body.size() - 44) / 2);
    std::memcpy(out.data(), w->body.data() + 44, out.size() * 2);
    return out;
  }
  // The serve command on a port that was free a moment ago.
  std::unique_ptr<serving> start() {
    {
      auto l = http::Listen("127.0.0.1", 0);
      EXPECT_TRUE(l);
      port_ = l ? l->Port() : 0;
    }
    auto s = std::make_unique<serving>(std::vector<std::string>{"serve", "--port", std::to_string(port_),
                                                                "--strict-port", "--config", dir_ + "/config.json",
                                                                "--library", dir_ + "/lib/library.cwz"});
    EXPECT_TRUE(s->waitFor("[serve] 停止服务   : Ctrl+C\n")) << s->out << s->err;
    return s;
  }
  std::optional<Reply> call(const std::string& method, const std::string& target, const std::string& body = "",
                            std::vector<std::pair<std::string, std::string>> h = {}) {
    Client c(port_);
    return c.Do(method, target, std::move(h), body);
  }
  std::optional<Reply> trigger(const std::string& source) {
    return call("POST", "/api/recall/trigger", "{\"source\":\"" + source + "\"}");
  }
  // Saves until a clip of at least `seconds` comes (for at most 30 s), as a
  // user would right after the capture changed: each refusal must say that
  // the capture is not recording yet, and each clip goes to `check`. The
  // long enough clip's candidate, none when no such clip came.
  std::optional<json::Value> saveOnceRecording(double seconds,
                                               const std::function<void(const std::vector<int16_t>&)>& check = {}) {
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      auto r = trigger("after");
      EXPECT_TRUE(r);
      if (!r) return std::nullopt;
      if (r->status == 201) {
        // The first clips after the reopening may be too short to measure.
        json::Value c = *parse(*r).Find("candidate");
        if (check) check(samplesOf(c));
        if (num(c, "seconds") >= seconds) return c;
      } else {
        EXPECT_EQ(r->status, 409) << r->body;
        const std::string why = errorOf(*r);
        EXPECT_TRUE(why.starts_with("回溯采集没有在录音：") || why == "环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）")
            << why;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::optional<Reply> promote(const std::string& id, const std::string& body) {
    return call("POST", "/api/candidates/" + id + "/promote", body, {{"Content-Type", "application/json"}});
  }

  ::cw::testing::TempDir tmp_{"cw-serve-recall"};
  const std::string dir_ = tmp_.Path();
  int port_ = 0;
};

TEST_F(ServeRecallCommand, CaptureTriggerPlaybackAndPromotion) {
  CW_REQUIRE_PULSE();
  writeConfig(true);
  // A tone at half scale for the whole test, started before the server so
  // that its capture hears nothing else.
  std::vector<int16_t> tone(48000 * 60);  // outlasts a slow start; ended below
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = int16_t(std::lround(16384 * std::sin(2 * M_PI * 440 * double(i) / 48000)));
  ASSERT_TRUE(wav::WriteInt16File(dir_ + "/tone.wav", 48000, 1, tone));
  std::optional<cw::testing::Background> play;
  play.emplace(std::vector<std::string>{"paplay", "-d", TestSink(), dir_ + "/tone.wav"});
  ASSERT_TRUE(play->ok());

  auto s = start();
  for (const std::string& line : {
           "[serve] 候选项目录 : " + dir_ + "/cand（最近 2.0 秒，最多 50 个）\n",
           std::string("[serve] 回溯采集   : 系统默认渲染端点。实时识别运行时由识别链路写入缓冲，避免和采集抢同一个耳机端点\n"),
           std::string("[serve] 内部触发   : POST /api/recall/trigger（不需要按键）\n"),
       })
    EXPECT_NE(s->out.find(line), std::string::npos) << line << "\n---\n" << s->out;
  if (::cw::testing::DisplayAvailable()) {
    EXPECT_NE(s->out.find("[serve] 回溯保存   : F8（X11 XGrabKey 成功，保存最近 2.0 秒）\n"), std::string::npos) << s->out;
  }

  // The host's own capture fills the ring (the sanitizer build on a loaded
  // machine may take many seconds to start it).
  double covered = 0;
  for (const auto end = std::chrono::steady_clock::now() + 60s; covered < 2 && std::chrono::steady_clock::now() < end;) {
    auto st = call("GET", "/api/recall");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->status, 200) << st->body;
    covered = num(parse(*st), "coveredSeconds");
    if (covered < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(covered, 2) << s->err;

  // A stream is open before the save.
  Client stream(port_);
  ASSERT_TRUE(stream.Send(Client::Build(port_, "GET", "/api/live/stream")));
  ASSERT_TRUE(stream.ReadUntil("event: hello", nullptr));

  auto r = trigger("e2e");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  json::Value cand = *parse(*r).Find("candidate");
  const std::string id = cand.Find("id")->AsString();
  EXPECT_EQ(num(cand, "seconds"), 2);
  EXPECT_FALSE(cand.Find("silent")->AsBool());
  EXPECT_NEAR(num(cand, "peakDbfs"), -6.02, 1.0);
  EXPECT_EQ(cand.Find("source")->AsString(), "e2e");
  std::string got;
  ASSERT_TRUE(stream.ReadUntil("event: recall\ndata: {\"guessName\":\"\",\"id\":\"" + id + "\"", &got)) << got;
  EXPECT_TRUE(s->waitFor("[recall] 已保存候选项 " + id + "（2.00 秒，峰值 ", true)) << s->err;

  // Playback, whole and in part.
  auto whole = call("GET", "/api/candidates/" + id + ".wav");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 44u + 2 * 96000);
  auto part = call("GET", "/api/candidates/" + id + ".wav", "", {{"Range", "bytes=1000-1099"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole->body.substr(1000, 100));

  // Ids that could name other files are refused.
  for (const auto& [target, err] : std::vector<std::pair<std::string, std::string>>{
           {"/api/candidates/" + id + ".json.wav", "候选项 id 含非法字符 \".\""},
           {"/api/candidates/%2E%2E.wav", "候选项 id 含非法字符 \".\""},
           {"/api/candidates/" + std::string(65, '0') + ".wav", "候选项 id 太长"},
       }) {
    auto bad = call("GET", target);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << target;
    EXPECT_EQ(errorOf(*bad), err) << target;
  }

  // A new item from the candidate, which is then gone.
  r = promote(id, "{\"name\":\"四四零\"}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json::Value v = parse(*r);
  EXPECT_EQ(v.Find("action")->AsString(), "created");
  EXPECT_TRUE(v.Find("candidateConsumed")->AsBool());
  const std::string item = v.Find("id")->AsString();
  auto sample = call("GET", "/api/items/" + item + "/samples/1.wav");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->status, 200);
  EXPECT_EQ(sample->body, whole->body);
  auto list = call("GET", "/api/candidates");
  ASSERT_TRUE(list);
  EXPECT_EQ(num(parse(*list), "count"), 0);
  auto gone = call("GET", "/api/candidates/" + id + ".wav");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  // Another save, promoted by several requests at once onto the item: its
  // audio is added once.
  r = trigger("again");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const std::string second = parse(*r).Find("candidate")->Find("id")->AsString();
  std::vector<std::optional<Reply>> replies(4);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < replies.size(); i++)
    ts.emplace_back([&, i] { replies[i] = promote(second, "{\"targetItemId\":\"" + item + "\"}"); });
  for (auto& t : ts) t.join();
  int appended = 0;
  for (const auto& rep : replies) {
    ASSERT_TRUE(rep);
    if (rep->status == 200) {
      appended++;
      EXPECT_EQ(parse(*rep).Find("message")->AsString(), "已把候选项追加为「四四零」的第 2 个样本");
    } else {
      EXPECT_EQ(rep->status, 404) << rep->body;
    }
  }
  EXPECT_EQ(appended, 1);
  auto detail = call("GET", "/api/items/" + item);
  ASSERT_TRUE(detail);
  EXPECT_EQ(num(parse(*detail), "sampleCount"), 2);

  // While a live run replays a file, its blocks feed the ring in place of
  // the host's capture (the sink is silent by now).
  play.reset();
  std::vector<int16_t> quiet(48000 * 3);
  for (size_t i = 0; i < quiet.size(); ++i)
    quiet[i] = int16_t(std::lround(4096 * std::sin(2 * M_PI * 300 * double(i) / 48000)));
  ASSERT_TRUE(wav::WriteInt16File(dir_ + "/quiet.wav", 48000, 1, quiet));
  r = call("POST", "/api/live/start", "{\"wav\":" + json::Quote(dir_ + "/quiet.wav") + "}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  bool running = true;
  for (const auto end = std::chrono::steady_clock::now() + 60s; running && std::chrono::steady_clock::now() < end;) {
    auto st = call("GET", "/api/live");
    ASSERT_TRUE(st);
    const json::Value state = parse(*st);
    running = state.Find("running") && state.Find("running")->AsBool();
    if (running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(running);
  r = trigger("live");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  EXPECT_NEAR(num(*parse(*r).Find("candidate"), "peakDbfs"), -18.06, 0.1) << r->body;

  EXPECT_EQ(s->stop(SIGINT), 0) << s->err;
}

// ---- the capture follows the output ----

// The mean power of one frequency in samples (a Goertzel filter over each
// 100 ms, so that a seam in the clip costs nothing).
double powerAt(const std::vector<int16_t>& x, double hz) {
  const double w = 2 * M_PI * hz / 48000, c = 2 * std::cos(w);
  constexpr size_t kPiece = 4800;
  double sum = 0;
  size_t pieces = 0;
  for (size_t at = 0; at + kPiece <= x.size(); at += kPiece, ++pieces) {
    double s1 = 0, s2 = 0;
    for (size_t i = at; i < at + kPiece; ++i) {
      const double s0 = double(x[i]) / 32768 + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    sum += (s1 * s1 + s2 * s2 - c * s1 * s2) / double(kPiece * kPiece);
  }
  return pieces ? sum / double(pieces) : 0;
}

// A null sink of the test runner's sound server, removed with the object;
// `reload` makes it again after `unload`, under the same name.
class extraSink {
 public:
  explicit extraSink(std::string name) : name_(std::move(name)) { load(); }
  ~extraSink() { unload(); }
  void load() {
    module_ = std::string(TrimSpace(cw::testing::ShellOutput(
        "pactl load-module module-null-sink sink_name=" + name_ + " rate=48000 channels=2 format=float32le " +
        "sink_properties=device.description=" + name_ + " 2>/dev/null")));
    EXPECT_FALSE(module_.empty()) << name_;
  }
  void unload() {
    if (!module_.empty()) (void)cw::testing::Shell("pactl unload-module " + module_ + " >/dev/null 2>&1");
    module_.clear();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_, module_;
};

// Sine tones at 48 kHz, mono 16-bit: 440 Hz at half scale and 1000 Hz at a
// quarter, 60 s each (ended with the test).
void writeTones(const std::string& dir) {
  std::vector<int16_t> a(48000 * 60), b(48000 * 60);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = int16_t(std::lround(16384 * std::sin(2 * M_PI * 440 * double(i) / 48000)));
    b[i] = int16_t(std::lround(8192 * std::sin(2 * M_PI * 1000 * double(i) / 48000)));
  }
  ASSERT_TRUE(wav::WriteInt16File(dir + "/a440.wav", 48000, 1, a));
  ASSERT_TRUE(wav::WriteInt16File(dir + "/b1000.wav", 48000, 1, b));
}

// Two outputs playing: the test runner's default sink the 440 Hz tone and
// a sink of its own the 1000 Hz one. The default sink is the test runner's
// again afterwards.
struct twoOutputs {
  twoOutputs(const std::string& dir, const std::string& name)
      : other(name),
        a({"paplay", "-d", TestSink(), dir + "/a440.wav"}),
        b({"paplay", "-d", other.name(), dir + "/b1000.wav"}) {}
  ~twoOutputs() { (void)cw::testing::Shell("pactl set-default-sink " + TestSink() + " >/dev/null 2>&1"); }
  extraSink other;
  cw::testing::Background a, b;
};

// Recognition off, the default output changes: the host's capture ends with
// the old output and follows to the new one. From the change on, a recall
// is refused with its reason until the new output's audio is there, and
// then holds that audio: never the old output's audio as new.
TEST_F(ServeRecallCommand, AfterTheDefaultOutputChangesARecallHoldsTheNewOutput) {
  CW_REQUIRE_PULSE();
  writeConfig(true);
  writeTones(dir_);
  twoOutputs play(dir_, Sprintf("cwother%d", getpid()));
  const extraSink& other = play.other;
  auto s = start();
  ASSERT_TRUE(covered(2)) << s->err;
  auto r = trigger("before");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const auto before = samplesOf(*parse(*r).Find("candidate"));
  EXPECT_GT(powerAt(before, 440), 100 * powerAt(before, 1000));

  ASSERT_EQ(cw::testing::Shell("pactl set-default-sink " + other.name()), 0);
  // The change reaches the host within moments: its ring empties as its
  // stream ends. (A save in those moments holds the last seconds up to the
  // change.)
  bool emptied = false;
  for (const auto end = std::chrono::steady_clock::now() + 10s; !emptied && std::chrono::steady_clock::now() < end;) {
    auto st = call("GET", "/api/recall");
    emptied = st && st->status == 200 && num(parse(*st), "coveredSeconds") < 2;
    if (!emptied) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(emptied);
  const std::optional<json::Value> after = saveOnceRecording(0.2);
  ASSERT_TRUE(after) << s->err;
  // What the new output plays is there (the old output's stream may follow
  // the default too, so the 440 Hz tone may be there as well).
  const auto now = samplesOf(*after);
  EXPECT_GT(powerAt(now, 1000), 0.05 * powerAt(now, 440)) << now.size() << " samples";
  EXPECT_NE(now, before);
  EXPECT_TRUE(s->waitFor("[serve] 回溯采集的音频流已结束：Speakers", true)) << s->err;
  EXPECT_TRUE(s->waitFor("）；现在录制 " + other.name() + "（默认端点）\n", true)) << s->err;
  EXPECT_EQ(s->stop(SIGINT), 0) << s->err;
}

// A configured device that goes away is tried again, not replaced by
// another: meanwhile a recall is refused; once it is back the capture
// reopens it and a recall holds its audio.
TEST_F(ServeRecallCommand, AConfiguredDeviceThatGoesAndComesBackIsReopened) {
  CW_REQUIRE_PULSE();
  extraSink dev(Sprintf("cwdev%d", getpid()));
  writeConfig(true, dev.name());
  writeTones(dir_);
  std::optional<cw::testing::Background> b;
  b.emplace(std::vector<std::string>{"paplay", "-d", dev.name(), dir_ + "/b1000.wav"});
  cw::testing::Background a({"paplay", "-d", TestSink(), dir_ + "/a440.wav"});  // the default plays meanwhile
  auto s = start();
  ASSERT_TRUE(covered(1)) << s->err;
  auto r = trigger("before");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;

  dev.unload();
  b.reset();
  // Saves go on until the server has seen the stream end, then each is
  // refused with why.
  std::string why;
  for (const auto end = std::chrono::steady_clock::now() + 10s; why.empty() && std::chrono::steady_clock::now() < end;) {
    r = trigger("gone");
    ASSERT_TRUE(r);
    if (r->status == 409) why = errorOf(*r);
    else std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(why.starts_with("回溯采集没有在录音：" + dev.name() + " 的音频流已结束（")) << why;
  EXPECT_TRUE(why.ends_with("），正在重新打开")) << why;

  dev.load();
  b.emplace(std::vector<std::string>{"paplay", "-d", dev.name(), dir_ + "/b1000.wav"});
  ASSERT_TRUE(s->waitFor("）；现在录制 " + dev.name() + "\n", true)) << s->err;
  EXPECT_NE(s->err.find("[serve] 回溯采集的音频流已结束：" + dev.name() + "（"), std::string::npos) << s->err;
  ASSERT_TRUE(covered(0.5, 30s)) << s->err;
  r = trigger("back");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const auto back = samplesOf(*parse(*r).Find("candidate"));
  EXPECT_GT(powerAt(back, 1000), 100 * powerAt(back, 440));  // the device's audio, not the default's
  EXPECT_EQ(s->stop(SIGINT), 0) << s->err;
}

// The capture streams of a process on the test runner's sound server: each
// one's index and the sink whose monitor it records.
std::map<std::string, std::string> streamsOf(pid_t pid) {
  std::map<std::string, std::string> sources;  // index -> name
  {
    std::istringstream in(cw::testing::ShellOutput("pactl list short sources 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      const auto f = Split(line, "\t");
      if (f.size() >= 2) sources[f[0]] = f[1];
    }
  }
  std::map<std::string, std::string> out;
  std::istringstream in(cw::testing::ShellOutput("pactl list source-outputs 2>/dev/null"));
  std::string output, source;
  for (std::string line; std::getline(in, line);) {
    const std::string t(TrimSpace(line));
    if (t.starts_with("Source Output #")) {
      output = t.substr(15);
      source.clear();
    } else if (t.starts_with("Source: ")) {
      source = t.substr(8);
    } else if (t == Sprintf("application.process.id = \"%d\"", pid)) {
      std::string name = sources.count(source) ? sources[source] : "?" + source;
      if (name.ends_with(".monitor")) name.resize(name.size() - 8);
      out[output] = name;
    }
  }
  return out;
}
// The sinks the process records, one per stream, in order.
std::vector<std::string> sinksRecordedBy(pid_t pid) {
  std::vector<std::string> v;
  for (const auto& [index, sink] : streamsOf(pid)) v.push_back(sink);
  std::sort(v.begin(), v.end());
  return v;
}

// Makes each sink of `order` the default in turn over one connection to the
// test runner's sound server, each change answered before the next and
// followed by its pause (pactl would need a tenth of a second for each).
// False when the server refused one.
bool setDefaults(const std::vector<std::pair<std::string, std::chrono::milliseconds>>& order) {
  pa_mainloop* ml = pa_mainloop_new();
  if (!ml) return false;
  pa_context* c = pa_context_new(pa_mainloop_get_api(ml), "cw-test-defaults");
  bool ok = c && pa_context_connect(c, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  auto iterate = [&] { return pa_mainloop_iterate(ml, 1, nullptr) >= 0 && std::chrono::steady_clock::now() < end; };
  while (ok && pa_context_get_state(c) != PA_CONTEXT_READY) ok = PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && iterate();
  for (const auto& [sink, pause] : order) {
    if (!ok) break;
    int success = -1;
    pa_operation* op = pa_context_set_default_sink(
        c, sink.c_str(), [](pa_context*, int done, void* u) { *static_cast<int*>(u) = done; }, &success);
    ok = op != nullptr;
    while (ok && pa_operation_get_state(op) == PA_OPERATION_RUNNING) ok = iterate();
    if (op) pa_operation_unref(op);
    ok = ok && success == 1;
    std::this_thread::sleep_for(pause);
  }
  if (c) {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
  pa_mainloop_free(ml);
  return ok;
}

// The 100 ms pieces of a clip in which the 440 Hz tone plays without the
// 1000 Hz one: audio of the old output alone.
int oldOutputPieces(const std::vector<int16_t>& x) {
  int n = 0;
  for (size_t at = 0; at + 4800 <= x.size(); at += 4800) {
    const std::vector<int16_t> piece(x.begin() + ptrdiff_t(at), x.begin() + ptrdiff_t(at + 4800));
    const double p440 = powerAt(piece, 440), p1000 = powerAt(piece, 1000);
    if (p440 > 1e-6 && p1000 < 0.01 * p440) n++;
  }
  return n;
}

// With recognition off, a device chosen on the page moves the host's
// capture to it at once: the next recall holds that device's sound.
TEST_F(ServeRecallCommand, TheDeviceChosenOnThePageIsWhatARecallRecords) {
  CW_REQUIRE_PULSE();
  writeConfig(true);
  writeTones(dir_);
  twoOutputs play(dir_, Sprintf("cwpage%d", getpid()));
  const extraSink& dev = play.other;
  auto s = start();
  ASSERT_TRUE(covered(1)) << s->err;
  auto r = call("PATCH", "/api/config", R"({"capture":{"device":")" + dev.name() + R"("}})",
                {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(s->waitFor("[serve] 回溯采集的端点改为 " + dev.name() + "；现在录制 " + dev.name() + "\n", true))
      << s->err;
  EXPECT_EQ(sinksRecordedBy(s->pid()), std::vector<std::string>{dev.name()});
  ASSERT_TRUE(covered(1, 30s)) << s->err;
  r = trigger("page");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const auto clip = samplesOf(*parse(*r).Find("candidate"));
  EXPECT_GT(powerAt(clip, 1000), 100 * powerAt(clip, 440)) << clip.size() << " samples";
  EXPECT_EQ(s->stop(SIGINT), 0) << s->err;
}

// A live run on the default output ends when the output changes; right
// after, a recall holds none of the run's audio of the old output: it is
// refused with its reason, or holds the new output. At the live start the
// recorder's stream is gone before the live run's comes.
TEST_F(ServeRecallCommand, AnOutputChangeThatEndsALiveRunLeavesNoneOfItsAudio) {
  CW_REQUIRE_PULSE();
  CW_REQUIRE_TOOL("sox");
  ASSERT_TRUE(MkdirAll(dir_ + "/lib"));
  auto made = testing::MakeEffectLibrary(dir_ + "/lib/library.cwz", "音效", dir_ + "/lib",
                                         {{"e0000001", "上扫", "chirp.wav", "synth 0.6 sine 300-3000 gain -3"}});
  ASSERT_TRUE(made) << made.error().Text();
  writeConfig(true);
  writeTones(dir_);
  twoOutputs play(dir_, Sprintf("cwlive%d", getpid()));
  const extraSink& other = play.other;
  auto s = start();
  ASSERT_TRUE(covered(1)) << s->err;
  const auto recorder = streamsOf(s->pid());
  ASSERT_EQ(recorder.size(), 1u);

  // The server's events from here on; a change of a spare sink that shows
  // up among them says that they are being written.
  extraSink spare(Sprintf("cwspare%d", getpid()));
  const std::string events = dir_ + "/events";
  cw::testing::Background sub({"sh", "-c", "exec stdbuf -oL pactl subscribe > " + events});
  ASSERT_TRUE(cw::testing::WaitFor([&] {
    (void)cw::testing::Shell("pactl set-sink-mute " + spare.name() + " toggle");
    return ReadFile(events).value_or("").find("Event 'change' on sink #") != std::string::npos;
  }));

  auto r = call("POST", "/api/live/start", "{}", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::map<std::string, std::string> live;
  ASSERT_TRUE(cw::testing::WaitFor(
      [&] {
        live = streamsOf(s->pid());
        return live.size() == 1 && !live.count(recorder.begin()->first);
      },
      30s))
      << s->err;
  const std::string seen = ReadFile(events).value_or("");
  const auto gone = seen.find("Event 'remove' on source-output #" + recorder.begin()->first + "\n");
  const auto came = seen.find("Event 'new' on source-output #" + live.begin()->first + "\n");
  ASSERT_NE(gone, std::string::npos) << seen;
  ASSERT_NE(came, std::string::npos) << seen;
  EXPECT_LT(gone, came) << "the live run's stream came before the recorder's went:\n" << seen;

  ASSERT_TRUE(covered(1)) << s->err;  // the live run feeds the ring
  ASSERT_EQ(cw::testing::Shell("pactl set-default-sink " + other.name()), 0);
  bool running = true;
  for (const auto end = std::chrono::steady_clock::now() + 30s; running && std::chrono::steady_clock::now() < end;) {
    auto st = call("GET", "/api/live");
    ASSERT_TRUE(st);
    const json::Value state = parse(*st);
    running = state.Find("running") && state.Find("running")->AsBool();
    if (running) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(running) << "the live run did not end with the output\n" << s->err;

  const auto after = saveOnceRecording(0.5, [](const std::vector<int16_t>& clip) {
    EXPECT_EQ(oldOutputPieces(clip), 0) << clip.size() << " samples";
  });
  ASSERT_TRUE(after) << s->err;
  const auto now = samplesOf(*after);
  EXPECT_GT(powerAt(now, 1000), 0.05 * powerAt(now, 440));
  EXPECT_TRUE(s->waitFor("[serve] 实时识别的音频流已结束：", true)) << s->err;
  EXPECT_TRUE(s->waitFor("）；现在录制 " + other.name() + "（默认端点）\n", true)) << s->err;
  EXPECT_EQ(s->stop(SIGINT), 0) << s->err;
}

// Bursts of 15 default changes: after each one the host's capture
// records the default the burst ended on, and no stream of it ended on a
// change to the very sink it recorded.
TEST_F(ServeRecallCommand, AfterEachBurstOfDefaultChangesTheRecorderIsOnTheFinalDefault) {
  CW_REQUIRE_PULSE();
  writeConfig(true);
  extraSink a(Sprintf("cwbursta%d", getpid())), b(Sprintf("cwburstb%d", getpid()));
  ScopeExit restore([&] { (void)cw::testing::Shell("pactl set-default-sink " + TestSink() + " >/dev/null 2>&1"); });
  ASSERT_EQ(cw::testing::Shell("pactl set-default-sink " + a.name()), 0);
  auto s = start();
  auto on = [&](const std::string& sink) {
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (sinksRecordedBy(s->pid()) == std::vector<std::string>{sink}) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(on(a.name())) << s->err;
  std::string now = a.name();
  // Pauses of up to 0.12 s between the changes, so that some of them fall
  // while the capture reopens.
  std::mt19937 rng(60);
  std::uniform_int_distribution<int> pause(0, 120);
  // Twenty bursts on PipeWire, where the capture was most often left on the
  // old sink; half as many on PulseAudio's own daemon.
  const char* server = std::getenv("CW_TEST_SOUND_SERVER");
  const int bursts = server && std::string(server) == "pulseaudio" ? 10 : 20;
  for (int burst = 0; burst < bursts; ++burst) {
    std::vector<std::pair<std::string, std::chrono::milliseconds>> changes;
    for (int i = 0; i < 15; ++i) {
      now = now == a.name() ? b.name() : a.name();
      changes.push_back({now, std::chrono::milliseconds(i < 14 ? pause(rng) : 0)});
    }
    ASSERT_TRUE(setDefaults(changes)) << "burst " << burst;
    ASSERT_TRUE(on(now)) << "burst " << burst << ": recording " << Join(sinksRecordedBy(s->pid()), ", ") << " instead of "
                         << now;
  }
  EXPECT_EQ(s->stop(SIGINT), 0) << s->err;
  // "…已结束：X（默认端点）（…default sink changed from Y to Z）": Z is
  // never X.
  std::istringstream in(s->err);
  int ends = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string lead = "[serve] 回溯采集的音频流已结束：", named = "（默认端点）（", mark = "default sink changed from ";
    const auto at = line.find(lead), m = line.find(mark);
    if (at == std::string::npos || m == std::string::npos) continue;
    ends++;
    const auto n = line.find(named, at);
    const auto to = line.find(" to ", m);
    const auto close = line.find("）", to);
    ASSERT_TRUE(n != std::string::npos && to != std::string::npos && close != std::string::npos) << line;
    EXPECT_NE(line.substr(to + 4, close - to - 4), line.substr(at + lead.size(), n - at - lead.size())) << line;
  }
  EXPECT_GT(ends, 0) << s->err;
}

TEST_F(ServeRecallCommand, WithoutRecallTheStatusRoutesAnswerAndTheOthersRefuse) {
  writeConfig(false);
  auto s = start();
  EXPECT_NE(s->out.find("[serve] 回溯保存   : 未启用（config 里 recall.enabled=false）\n"), std::string::npos) << s->out;
  for (const char* path : {"/api/candidates", "/api/recall"}) {
    auto r = call("GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(parse(*r).Find("available")->AsBool()) << path;
  }
  const std::string id = "000001-20261201-101010";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/candidates/" + id},
           {"GET", "/api/candidates/" + id + ".wav"},
           {"POST", "/api/candidates/" + id + "/promote"},
           {"POST", "/api/recall/trigger"},
       }) {
    auto r = call(method, path, method == "POST" ? "{}" : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << method << " " << path << ": " << r->body;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/cand"));
  EXPECT_EQ(s->stop(SIGINT), 0) << s->err;
}

}  // namespace
}  // namespace cw::cmd
