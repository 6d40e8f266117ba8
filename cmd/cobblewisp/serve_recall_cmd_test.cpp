// Recall through a running serve command: its own capture of what the test
// runner's null sink plays, the API save with its "recall" event on the
// live stream, playback with ranges, promotion to a new item and to an extra
// sample (also when several promotions of one candidate race), the id
// checks, and the routes of a server without recall.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "cmd/cobblewisp/testutil.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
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
  void writeConfig(bool recall) {
    ASSERT_TRUE(WriteFile(dir_ + "/config.json",
                          Sprintf(R"({"recall":{"enabled":%s,"seconds":2,"dir":%s,"maxFiles":50},)"
                                  R"("hotkeys":{"recallLabel":"F8"}})",
                                  recall ? "true" : "false", json::Quote(dir_ + "/cand"))));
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
    EXPECT_NE(s->out.find("[serve] 回溯保存   : F8（含游戏内轮询，保存最近 2.0 秒）\n"), std::string::npos) << s->out;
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
