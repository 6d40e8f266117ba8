// The recall sink, the candidate routes and the recall status and trigger
// routes, against a real server over a real candidate store.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/server/candidates_internal.h"
#include "internal/server/live_hub.h"
#include "internal/server/recall_testing.h"

namespace cw::server {
namespace {

using namespace testing;

// ---------------------------------------------------------------- helpers

TEST(RecallHelpers, Rounding) {
  // Each row holds the input, then the result at two, three and four decimals. -0.125 is an exact
  // half in binary: times 100 it is -12.5 and round2 goes away from zero to -0.13, while round3
  // computes -125 + 0.5 = -124.5 and cuts it to -0.124. Infinity and NaN give 0 in all three.
  struct tc {
    double x, r2, r3, r4;
  } cases[] = {
      {1.23456, 1.23, 1.235, 1.2346},
      {0.0005, 0, 0.001, 0.0005},  // round3 takes halves up
      {2.0004999, 2, 2, 2.0005},
      {-1.005, -1, -1.004, -1.005},  // round3 cuts toward zero after adding 0.5
      {-0.125, -0.13, -0.124, -0.125},
      {INFINITY, 0, 0, 0},
      {-INFINITY, 0, 0, 0},
      {NAN, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // EXPECT_DOUBLE_EQ allows a few units in the last place, since results such as 1.235 have no
    // exact binary form.
    EXPECT_DOUBLE_EQ(round2(c.x), c.r2) << c.x;
    EXPECT_DOUBLE_EQ(round3(c.x), c.r3) << c.x;
    EXPECT_DOUBLE_EQ(round4(c.x), c.r4) << c.x;
  }
}

TEST(RecallHelpers, CandidateIDCheck) {
  // The limit counts bytes: 64 pass, 65 do not. The error quotes the first offending character
  // whole, so a multi-byte one appears as itself ("候"), while a byte that is not valid UTF-8
  // appears as an escape.
  struct tc {
    std::string id;
    std::string err;  // empty: accepted
  } cases[] = {
      {"000001-20261201-101010", ""},
      {"A_z-09", ""},
      {std::string(64, 'a'), ""},
      {"", "候选项 id 为空"},
      {std::string(65, 'a'), "候选项 id 太长"},
      {"000001.x", "候选项 id 含非法字符 \".\""},
      {"..", "候选项 id 含非法字符 \".\""},
      {"a/b", "候选项 id 含非法字符 \"/\""},
      {"ab c", "候选项 id 含非法字符 \" \""},
      {"候选", "候选项 id 含非法字符 \"候\""},
      {std::string("a\xff"), "候选项 id 含非法字符 \"\\xff\""},
  };
  for (const auto& c : cases) {
    auto st = validateCandidateID(c.id);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.id << ": " << st.error().Text();
    } else {
      // Stops the test here when a bad id is accepted, because the next line reads the error,
      // which a success does not have.
      ASSERT_FALSE(st) << c.id;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

TEST(RecallHelpers, DefaultCandidateName) {
  // A time is recognised in the form of eight digits, a dash and six digits at the end of the id,
  // and must be a real date and time: February 29 counts in 2024 but not in 2023, and month 13,
  // hour 24 and minute 60 are refused. Otherwise the whole id follows the prefix, and an empty id
  // leaves the prefix without a trailing space.
  struct tc {
    std::string id, name;
  } cases[] = {
      {"000012-20261201-101112", "候选项 2026-12-01 10:11:12"},
      {"20240229-235959", "候选项 2024-02-29 23:59:59"},     // exactly 15 bytes, a leap day
      {"000001-20230229-101010", "候选项 000001-20230229-101010"},  // no such day
      {"000001-20261301-101010", "候选项 000001-20261301-101010"},
      {"000001-20261201-241010", "候选项 000001-20261201-241010"},
      {"000001-20261201-106010", "候选项 000001-20261201-106010"},
      {"000001-20261201x101010", "候选项 000001-20261201x101010"},
      {"0261201-101010", "候选项 0261201-101010"},  // 14 bytes: too short to hold a time
      {"abc", "候选项 abc"},
      {"", "候选项"},
  };
  for (const auto& c : cases) {
    // Just the ID is filled in, so the expected time can come from nowhere but the id's text;
    // CreatedAt stays at its default.
    recall::Candidate cand;
    cand.ID = c.id;
    EXPECT_EQ(defaultCandidateName(cand), c.name) << c.id;
  }
}

TEST(RecallHelpers, NormalizeTags) {
  // Tags are trimmed before blanks and duplicates are dropped, the first occurrence keeps its
  // place, and case matters. Of the seven entries, " boss ", "boss" and "boss " collapse into one,
  // the two blank ones vanish, and "Boss" stays as a tag of its own.
  EXPECT_EQ(normalizeTags({" boss ", "", "boss", "  ", "枪声", "boss ", "Boss"}),
            (std::vector<std::string>{"boss", "枪声", "Boss"}));
  EXPECT_TRUE(normalizeTags({}).empty());
}

TEST(RecallHelpers, HotkeyWords) {
  // The label is the trimmed text before a parenthesis, either the ASCII or the full-width kind.
  // Whether the key counts as registered is read from words anywhere in the status, including
  // those inside the parentheses that the label leaves out.
  struct tc {
    std::string status, label;
    bool registered;
  } cases[] = {
      {"F8（含游戏内轮询，保存最近 3.0 秒）", "F8", true},
      {"F8（X11 XGrabKey 成功，保存最近 3.0 秒）", "F8", true},
      {"Ctrl+F8 注册失败（按键已被其他程序占用）；仍可用管理端「立即保存」或 /api/recall/trigger", "Ctrl+F8 注册失败",
       false},
      {"未注册", "未注册", false},
      {"未启用（配置 recall.enabled=false）", "未启用", false},
      {"F8 (注册成功)", "F8", true},
      {"F9 回调", "F9 回调", true},  // no parenthesis: the whole text
      {"(轮询) F8", "(轮询) F8", true},  // a leading parenthesis keeps the whole text
      {"  F7  （轮询 成功）", "F7", true},
      {"F7（轮询，但未注册）", "F7", false},  // a failure word wins
      {"", "", false},
  };
  for (const auto& c : cases) {
    const hotkeyWords w = readHotkeyWords(c.status);
    EXPECT_EQ(w.label, c.label) << c.status;
    EXPECT_EQ(w.registered, c.registered) << c.status;
  }
}

// ---------------------------------------------------------------- the sink

TEST(RecallSink, EmptySlotsAnswerAsASinkWithoutThatFacility) {
  // Only the plain values are set and every function stays empty. Calling an empty std::function
  // throws, so each answer below also shows that the sink looks before it calls.
  RecallSinkParts p;
  p.enabled = true;
  p.dir = "/x";
  p.ringSec = 3;
  p.maxFiles = 7;
  auto sink = NewRecallSink(p);
  EXPECT_TRUE(sink->Enabled());
  EXPECT_EQ(sink->Dir(), "/x");
  EXPECT_EQ(sink->RingSeconds(), 3);
  EXPECT_EQ(sink->MaxFiles(), 7);
  EXPECT_EQ(sink->CoverSeconds(), 0);
  EXPECT_EQ(sink->HotkeyStatus(), "");
  // Having no listing function is a success with no candidates, not an error, so a caller can
  // count the result as usual.
  auto list = sink->List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // With nothing to start, the capture check reports success and does not hold up a caller that
  // goes on to save.
  EXPECT_TRUE(sink->EnsureCapture());
  auto notEnabled = [](const Error& e) {
    EXPECT_EQ(e.Text(), "回溯保存未启用");
    // A plain error: the store-error mapping answers it 400, not 404.
    EXPECT_FALSE(Is(e, recall::ErrCandidateNotFound));
  };
  // The ids below are well formed, so these refusals come from the empty functions and not from
  // the form of the id.
  notEnabled(sink->Save("api").error());
  notEnabled(sink->Get("000001-20261201-101010").error());
  notEnabled(sink->WAVBytes("000001-20261201-101010").error());
  notEnabled(sink->Delete("000001-20261201-101010").error());
  notEnabled(sink->Trigger().error());
}

TEST(RecallSink, EnsureCaptureRunsOnceAndLateCallersWaitForIt) {
  // These three form a gate inside ensureFn: the first run stays blocked there until the test sets
  // release, which gives the other callers time to arrive while it is still running.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  RecallSinkParts p;
  p.ensureFn = [&]() -> Status {
    // Counted before the wait, so the main thread can see that a run has begun while it is still
    // held at the gate.
    runs++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return Fail("回溯采集未启动");
  };
  auto sink = NewRecallSink(p);
  std::vector<std::thread> callers;
  // Sized before any thread starts: each caller writes its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::string> results(6);
  for (size_t i = 0; i < results.size(); i++)
    callers.emplace_back([&, i] {
      // One of the six callers enters ensureFn. The rest either block on the sink's mutex or
      // arrive after the run, and in both cases get the kept result.
      auto st = sink->EnsureCapture();
      results[i] = st ? "ok" : st.error().Text();
    });
  // Let the first run hold the others back, then end it.
  while (runs.load() == 0) std::this_thread::yield();
  {
    // Changed under the mutex the waiter uses, so the change cannot slip between its check of
    // release and its sleep and leave it waiting for good.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Joining comes before the checks: it makes the results written by the threads visible here and
  // ends every use of the locals captured by reference.
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, "回溯采集未启动");
  // A call long after the run still gets the failure, and the count stays at 1: a failed start is
  // kept, not tried again.
  EXPECT_FALSE(sink->EnsureCapture());
  EXPECT_EQ(runs.load(), 1);
}

// ---------------------------------------------------------------- without a sink

TEST_F(RecallTest, WithoutASinkTheStatusRoutesDescribeTheSettingsAndTheOthersRefuse) {
  auto list = get("/api/candidates");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  // The expected texts are built from the running settings, because the directory and the hotkey
  // label depend on the configuration.
  const config::Config cfg = srv_->currentConfig();
  // Without a sink the inbox takes just the directory and the hotkey label from the settings. The
  // limits are 0 and a note says why nothing is available.
  EXPECT_EQ(list->body, "{\"available\":false,\"dir\":" + json::Quote(cfg.Recall.Dir) +
                            ",\"count\":0,\"maxFiles\":0,\"ringSeconds\":0,\"coveredSeconds\":0,\"hotkey\":" +
                            json::Quote(cfg.Hotkeys.RecallLabel) +
                            ",\"hotkeyRegistered\":false,\"note\":\"本进程没有启用回溯保存（配置 "
                            "recall.enabled=false，或热键子系统不可用）\",\"items\":[]}\n");

  auto st = get("/api/recall");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  // The status route, unlike the inbox, fills maxFiles and ringSeconds from the settings.
  // "enabled" is the setting and "available" tells whether a sink is there, so the two can differ.
  // coveredSeconds is absent, as there is no ring to measure.
  EXPECT_EQ(st->body, Sprintf("{\"available\":false,\"count\":0,\"dir\":%s,\"enabled\":true,\"hotkey\":%s,"
                              "\"maxFiles\":%d,\"ringSeconds\":%d,\"seconds\":%d}\n",
                              json::Quote(cfg.Recall.Dir), json::Quote(cfg.Hotkeys.RecallLabel), cfg.Recall.MaxFiles,
                              cfg.Recall.Seconds, cfg.Recall.Seconds));

  const std::string id = "000001-20261201-101010";
  // An empty err skips the text check. HEAD needs that, because its answer carries no body to read
  // an error from.
  struct tc {
    const char* method;
    std::string path;
    std::string err;
  } cases[] = {
      {"DELETE", "/api/candidates/" + id, "本进程没有启用回溯保存"},
      {"GET", "/api/candidates/" + id + ".wav", "本进程没有启用回溯保存"},
      {"HEAD", "/api/candidates/" + id + ".wav", ""},
      {"POST", "/api/candidates/" + id + "/promote", "本进程没有启用回溯保存"},
      {"POST", "/api/recall/trigger", "本进程没有启用回溯保存（配置 recall.enabled=false，或热键子系统不可用）"},
  };
  for (const auto& c : cases) {
    // The std::string makes this a comparison of text; two const char* values would compare
    // addresses.
    auto r = send(c.method, c.path, c.method == std::string("POST") ? "{}" : "");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, 409) << c.method << " " << c.path << ": " << r->body;
    if (!c.err.empty()) {
      EXPECT_EQ(errorOf(*r), c.err) << c.method << " " << c.path;
    }
  }
}

// ---------------------------------------------------------------- ids

TEST_F(RecallTest, BadIDsAreRefusedBeforeTheSinkIsAsked) {
  // Shared by the three replaced operations, so a single count shows whether any request got past
  // the id check.
  std::atomic<int> asked{0};
  RecallSinkParts p = parts();
  p.getFn = [&](const std::string&) -> Result<recall::Candidate> {
    asked++;
    return Fail("asked");
  };
  p.wavFn = [&](const std::string&) -> Result<std::string> {
    asked++;
    return Fail("asked");
  };
  p.deleteFn = [&](const std::string&) -> Status {
    asked++;
    return Fail("asked");
  };
  // A file a dotted id would reach if it were taken as a path.
  ASSERT_TRUE(WriteFile(candDir_ + "/x..wav", "RIFF"));
  install(p);
  const std::string long65(65, '1');
  // "%2E%2E" is reported with a plain dot, which shows that the segment is decoded before it is
  // checked; an encoded dot gains nothing.
  struct tc {
    std::string seg;  // the path segment after /api/candidates/
    std::string err;
  } ids[] = {
      {"..", "候选项 id 含非法字符 \".\""},
      {"x.", "候选项 id 含非法字符 \".\""},
      {"000001-20261201.101010", "候选项 id 含非法字符 \".\""},
      {long65, "候选项 id 太长"},
      {"%2E%2E", "候选项 id 含非法字符 \".\""},
  };
  for (const auto& c : ids) {
    // Each bad segment goes through five method and path forms, with and without ".wav", and has
    // to give the same error. DELETE on a ".wav" name answers 400 here but 405 for a well-formed
    // id in DeleteRemovesTheCandidate, so the id is checked before the method.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"DELETE", "/api/candidates/" + c.seg},
             {"DELETE", "/api/candidates/" + c.seg + ".wav"},
             {"GET", "/api/candidates/" + c.seg + ".wav"},
             {"POST", "/api/candidates/" + c.seg + "/promote"},
             {"POST", "/api/candidates/" + c.seg + ".wav/promote"},
         }) {
      auto r = send(method, path, method == "POST" ? "{}" : "");
      ASSERT_TRUE(r) << method << " " << path;
      EXPECT_EQ(r->status, 400) << method << " " << path << ": " << r->body;
      EXPECT_EQ(errorOf(*r), c.err) << method << " " << path;
    }
  }
  // ".wav" alone leaves an empty id.
  auto r = send("GET", "/api/candidates/.wav");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "候选项 id 为空");
  // Covers all 26 requests so far: five ids in five forms, plus the empty one.
  EXPECT_EQ(asked.load(), 0);
  EXPECT_TRUE(FileExists(candDir_ + "/x..wav"));

  // A 64-byte id passes the check and reaches the sink.
  r = send("DELETE", "/api/candidates/" + std::string(64, '1'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The status is 400 here as well, so it is the text that tells the sink's own failure from a
  // refusal by the id check.
  EXPECT_EQ(errorOf(*r), "asked");
  EXPECT_EQ(asked.load(), 1);
}

// ---------------------------------------------------------------- listing and status

TEST_F(RecallTest, TheInboxListsCandidatesNewestFirstWithTheirRecords) {
  // Half a second at 48000 samples per second. The amplitude 16384 is half of full scale, and
  // 20·log10(0.5) = -6.02 dBFS, the peak expected below.
  const auto tone = addCandidate(sine(48000 / 2, 16384), "a1b2c3d4", "枪声 <近>", 0.876543);
  const auto quiet = addCandidate(std::vector<int16_t>(4800, 0));
  install(parts());
  // Fills the ring with 24000 samples, a quarter of its two seconds, which is where the
  // coveredSeconds of 0.5 comes from. It adds no candidate, so the count stays at 2.
  rec_->PushBlock(std::vector<float>(24000, 0.25f));

  auto r = get("/api/candidates");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json::Value v = parse(*r);
  EXPECT_TRUE(v.Find("available")->AsBool());
  EXPECT_EQ(v.Find("dir")->AsString(), cands_->Dir());
  EXPECT_EQ(v.Find("count")->AsDouble(), 2);
  EXPECT_EQ(v.Find("maxFiles")->AsDouble(), 50);
  EXPECT_EQ(v.Find("ringSeconds")->AsDouble(), 2);
  EXPECT_EQ(v.Find("coveredSeconds")->AsDouble(), 0.5);
  // The label is the status text cut at the parenthesis; the full wording is still sent under
  // "status".
  EXPECT_EQ(v.Find("hotkey")->AsString(), "F8");
  EXPECT_TRUE(v.Find("hotkeyRegistered")->AsBool());
  EXPECT_EQ(v.Find("status")->AsString(), "F8（X11 XGrabKey 成功，保存最近 2.0 秒）");
  EXPECT_EQ(v.Find("note"), nullptr);
  // A reference into v, so v has to stay alive and unchanged for as long as items is used.
  const auto& items = v.Find("items")->Items();
  ASSERT_EQ(items.size(), 2u);
  // Same second: the higher id (the later save) comes first.
  EXPECT_EQ(items[0].Find("id")->AsString(), quiet.ID);
  EXPECT_EQ(items[1].Find("id")->AsString(), tone.ID);

  // Keys and their order, "<" and ">" escaped, the guess rounded to four places.
  EXPECT_EQ(items[1].Raw(),
            Sprintf("{\"id\":\"%s\",\"seconds\":0.5,\"peakDbfs\":-6.02,\"silent\":false,\"frames\":24000,"
                    "\"createdAt\":%s,\"guessId\":\"a1b2c3d4\",\"guessName\":\"枪声 \\u003c近\\u003e\","
                    "\"guessScore\":0.8765,\"source\":\"hotkey\",\"wavUrl\":\"/api/candidates/%s.wav\","
                    "\"file\":%s,\"promoted\":false}",
                    tone.ID, json::Quote(FormatRFC3339Nano(tone.CreatedAt)), tone.ID, json::Quote(tone.File)));
  // Silent: a null peak, and no guess keys at all.
  EXPECT_TRUE(items[0].Find("peakDbfs")->IsNull());
  EXPECT_TRUE(items[0].Find("silent")->AsBool());
  for (const char* k : {"guessId", "guessName", "guessScore"}) EXPECT_EQ(items[0].Find(k), nullptr) << k;

  // HEAD: the same headers, no body.
  Client c(port_);
  auto h = c.Do("HEAD", "/api/candidates");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // The length can be compared with the earlier GET because neither the store nor the ring changed
  // between the two requests.
  EXPECT_EQ(h->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_TRUE(h->body.empty());
}

// The two routes treat the same listing failure differently: the inbox has nothing to show without
// its list, while the status still has the ring, the hotkey and the limits to report and falls
// back to a count of 0.
TEST_F(RecallTest, AListingFailureIsA500OnTheInboxAndACountOfZeroInTheStatus) {
  RecallSinkParts p = parts();
  p.listFn = []() -> Result<std::vector<recall::Candidate>> { return Fail("读取候选项目录 /x 失败: 权限不够"); };
  p.hotkey = [] { return std::string("F8 注册失败（X 服务器拒绝了抓取）；仍可用管理端「立即保存」或 /api/recall/trigger"); };
  install(p);
  auto r = get("/api/candidates");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The route puts its own words in front and keeps the sink's text whole.
  EXPECT_EQ(errorOf(*r), "读取候选项失败: 读取候选项目录 /x 失败: 权限不够");

  auto s = get("/api/recall");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->status, 200);
  const config::Config cfg = srv_->currentConfig();
  // Here dir, maxFiles and ringSeconds come from the sink, and "seconds" alone still comes from
  // the settings, so it need not equal ringSeconds.
  EXPECT_EQ(s->body,
            Sprintf("{\"available\":true,\"count\":0,\"coveredSeconds\":0,\"dir\":%s,\"enabled\":true,"
                    "\"hotkey\":\"F8 注册失败\",\"hotkeyRegistered\":false,\"maxFiles\":50,\"ringSeconds\":2,"
                    "\"seconds\":%d,\"status\":%s}\n",
                    json::Quote(cands_->Dir()), cfg.Recall.Seconds,
                    json::Quote("F8 注册失败（X 服务器拒绝了抓取）；仍可用管理端「立即保存」或 /api/recall/trigger")));
}

// ---------------------------------------------------------------- audio and deletion

TEST_F(RecallTest, TheCandidatePlaysWithRanges) {
  const auto c = addCandidate(sine(4800));
  install(parts());
  // The expected bytes are read from the stored file, so the answers are compared with what is
  // really on disk.
  auto file = ReadFile(c.File);
  ASSERT_TRUE(file);

  auto whole = get("/api/candidates/" + c.ID + ".wav");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, *file);
  EXPECT_EQ(whole->Header("Content-Type"), "audio/wav");
  EXPECT_EQ(whole->Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->Header("Cache-Control"), "no-cache");

  // Both ends of a range are inclusive: 40 to 139 is 139 - 40 + 1 = 100 bytes, hence substr(40,
  // 100).
  auto part = get("/api/candidates/" + c.ID + ".wav", {{"Range", "bytes=40-139"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, file->substr(40, 100));
  EXPECT_EQ(part->Header("Content-Range"), Sprintf("bytes 40-139/%d", int64_t(file->size())));

  // Two ranges in one request give a multipart answer. A WAV file starts with "RIFF" and has
  // "WAVE" at byte 8, so each part can be recognised by its four letters.
  auto two = get("/api/candidates/" + c.ID + ".wav", {{"Range", "bytes=0-3,8-11"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 206);
  EXPECT_TRUE(HasPrefix(two->Header("Content-Type"), "multipart/byteranges; boundary="));
  EXPECT_NE(two->body.find("RIFF"), std::string::npos);
  EXPECT_NE(two->body.find("WAVE"), std::string::npos);

  // The start lies beyond the end of this short file, so there is nothing to send and the answer
  // is 416, not an empty 206.
  auto beyond = get("/api/candidates/" + c.ID + ".wav", {{"Range", "bytes=999999-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);

  // A well-formed id that is not in the store gives 404, while a malformed one gives 400.
  auto missing = get("/api/candidates/000999-20261201-101010.wav");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(HasPrefix(errorOf(*missing), "候选项不存在: 000999-20261201-101010")) << missing->body;

  // The record itself has no GET route.
  auto record = get("/api/candidates/" + c.ID);
  ASSERT_TRUE(record);
  // The path exists for another method, so the answer is 405 naming DELETE, not 404.
  EXPECT_EQ(record->status, 405);
  EXPECT_EQ(record->Header("Allow"), "DELETE");
}

TEST_F(RecallTest, DeleteRemovesTheCandidate) {
  const auto a = addCandidate(sine(4800));
  const auto b = addCandidate(sine(4800));
  install(parts());
  // The audio's own name only plays it.
  auto r = send("DELETE", "/api/candidates/" + a.ID + ".wav");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->Header("Allow"), "GET");
  // The refused request must not have touched the file; the deletion below needs it still there.
  EXPECT_TRUE(FileExists(a.File));

  r = send("DELETE", "/api/candidates/" + a.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"id\":\"" + a.ID + "\",\"ok\":true}\n");
  EXPECT_TRUE(logged("[api] DELETE /api/candidates/" + a.ID + " ok"));
  EXPECT_FALSE(FileExists(a.File));
  // The second candidate is there to show that deleting one leaves its neighbour alone; it is used
  // again at the end.
  EXPECT_TRUE(FileExists(b.File));

  // Repeating the deletion is not silently accepted: the store no longer knows the id, and that
  // error is answered with 404.
  r = send("DELETE", "/api/candidates/" + a.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(errorOf(*r), "候选项不存在: " + a.ID);

  // Any other failure of the sink is a 400 with its text.
  RecallSinkParts p = parts();
  p.deleteFn = [](const std::string& id) -> Status { return Fail("删除候选项 " + id + " 失败: 只读"); };
  // Installing again swaps the sink on the running server, so the next request meets the failing
  // deleteFn.
  install(p);
  r = send("DELETE", "/api/candidates/" + b.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "删除候选项 " + b.ID + " 失败: 只读");
}

// ---------------------------------------------------------------- the trigger

TEST_F(RecallTest, TheTriggerSavesTheRingWithTheSourceItWasGiven) {
  install(parts());
  // 9600 samples are 0.2 seconds at 48000 per second, and a level of 0.5 is -6.02 dBFS. The ring
  // is filled once for all the cases: a save copies the audio and does not drain it, so every
  // candidate has the same length and peak.
  rec_->PushBlock(std::vector<float>(9600, 0.5f));
  // A body that is missing, blank, cut off, not an object, or without a usable string does not
  // stop the save; the source just becomes "api". A given source is trimmed, and its key matches
  // in any case.
  struct tc {
    std::string body;
    std::string source;
  } cases[] = {
      {"", "api"},
      {"   \n", "api"},
      {"{}", "api"},
      {"{\"source\":", "api"},
      {"[\"source\"]", "api"},
      {"{\"source\":5}", "api"},
      {"{\"source\":\"   \"}", "api"},
      {"{\"source\":\"  页面按钮  \"}", "页面按钮"},
      {"{\"SOURCE\":\"case\"}", "case"},
  };
  int64_t saved = 0;
  for (const auto& c : cases) {
    auto r = send("POST", "/api/recall/trigger", c.body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << c.body.substr(0, 40);
    ASSERT_EQ(r->status, 201) << c.body.substr(0, 40) << ": " << r->body;
    saved++;
    json::Value v = parse(*r);
    EXPECT_TRUE(v.Find("ok")->AsBool());
    // The count is taken after the save, so it includes the new candidate: 1 for the first case, 9
    // for the last.
    EXPECT_EQ(v.Find("count")->AsDouble(), double(saved));
    const json::Value* cand = v.Find("candidate");
    ASSERT_NE(cand, nullptr);
    EXPECT_EQ(cand->Find("source")->AsString(), c.source) << c.body.substr(0, 40);
    EXPECT_EQ(cand->Find("seconds")->AsDouble(), 0.2);
    EXPECT_EQ(cand->Find("peakDbfs")->AsDouble(), -6.02);
    // Keys of the answer in sorted order.
    EXPECT_TRUE(HasPrefix(r->body, "{\"candidate\":{\"id\":")) << r->body;
    const std::string id = cand->Find("id")->AsString();
    // Read back from the store, because the answer alone would not show that the source was saved
    // with the candidate.
    auto stored = cands_->Get(id);
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(stored->Source, c.source);
    EXPECT_TRUE(logged("[api] POST /api/recall/trigger ok id=" + id + " 0.20s peak=-6.02 dBFS guess=\"\""));
  }
  // A body beyond 64 KiB is refused unread, and nothing is saved.
  auto r = send("POST", "/api/recall/trigger", "{\"source\":\"big\",\"pad\":\"" + std::string(70000, 'x') + "\"}",
                {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(errorOf(*r), "请求体超过上限 65536 字节");
  // Still the nine candidates from the loop: the refused request added none.
  EXPECT_EQ(cands_->List()->size(), size_t(saved));
}

TEST_F(RecallTest, ATriggeredSaveIsOfferedToTheEventStreamsAsRecall) {
  install(parts());
  // Both subscribe before the trigger, and each must get its own copy of the event; one reader
  // does not take it from the other.
  auto a = srv_->live().subscribe();
  auto b = srv_->live().subscribe();
  rec_->PushBlock(std::vector<float>(9600, 0.5f));
  auto r = send("POST", "/api/recall/trigger", "{\"source\":\"页面\"}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const std::string id = parse(*r).Find("candidate")->Find("id")->AsString();
  for (const auto& sub : {a, b}) {
    sseMessage m;
    // The wait is bounded, so a lost event fails the test instead of hanging it.
    ASSERT_EQ(sub->ch.RecvFor(5s, m), Channel<sseMessage>::RecvStatus::Value);
    EXPECT_EQ(m.event, "recall");
    ASSERT_TRUE(m.data);
    // The event is a short form of the candidate with its keys sorted. It has no wavUrl or file,
    // and guessName is present though empty, where the candidate's own JSON would leave it out.
    EXPECT_EQ(*m.data, "{\"guessName\":\"\",\"id\":\"" + id +
                           "\",\"peakDbfs\":-6.02,\"seconds\":0.2,\"silent\":false,\"source\":\"页面\"}");
  }
  srv_->live().unsubscribe(a);
  srv_->live().unsubscribe(b);

  // A refused trigger publishes nothing.
  auto c = srv_->live().subscribe();
  RecallSinkParts p = parts();
  p.saveFn = [](const std::string&) -> Result<recall::Candidate> { return Fail("写不进去"); };
  install(p);
  r = send("POST", "/api/recall/trigger");
  ASSERT_TRUE(r);
  // A failed save is answered with 409 and the sink's own text.
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(errorOf(*r), "写不进去");
  sseMessage m;
  // Polls without waiting: by the time the 409 has come back, the new subscriber's queue must hold
  // nothing.
  EXPECT_EQ(c->ch.RecvFor(0ms, m), Channel<sseMessage>::RecvStatus::Timeout);
  srv_->live().unsubscribe(c);
}

TEST_F(RecallTest, TheTriggerTriesCaptureOnceAndSavesAnyway) {
  std::atomic<int> ensures{0};
  RecallSinkParts p = parts();
  p.ensureFn = [&]() -> Status {
    ensures++;
    return Fail("回溯采集未启动");
  };
  install(p);
  // Zeros are audio too: the save succeeds, but the clip is silent and its peak is minus infinity,
  // which shows as null in the JSON and as "-inf" in the log.
  rec_->PushBlock(std::vector<float>(4800, 0));

  for (int i = 0; i < 2; i++) {
    auto r = send("POST", "/api/recall/trigger");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
    EXPECT_TRUE(parse(*r).Find("candidate")->Find("peakDbfs")->IsNull());
  }
  // Two triggers but one run: the sink hands the kept failure to the second. The route logs what
  // it is given each time, so the same message is expected twice below.
  EXPECT_EQ(ensures.load(), 1);
  const std::string log = logText();
  size_t n = 0;
  // Moving at forward by one after a match lets the next search start behind it; otherwise the
  // same occurrence would be found for ever.
  for (size_t at = 0; (at = log.find("[api] 回溯保存的采集兜底启动失败: 回溯采集未启动", at)) != std::string::npos; at++) n++;
  EXPECT_EQ(n, 2u) << log;
  EXPECT_NE(log.find("peak=-inf dBFS"), std::string::npos) << log;
}

// Two different refusals, both 409: first saving is on but the ring is empty, then the ring has
// audio but saving is off.
TEST_F(RecallTest, TheTriggerRefusesWithoutAudioOrWhenSavingIsOff) {
  install(parts());
  auto r = send("POST", "/api/recall/trigger");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(errorOf(*r), "环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）");

  RecallSinkParts p = parts();
  // The save function stays in place and the ring is filled next, so the flag alone must be what
  // stops the save.
  p.enabled = false;
  install(p);
  rec_->PushBlock(std::vector<float>(4800, 0.1f));
  r = send("POST", "/api/recall/trigger");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(errorOf(*r), "本进程没有启用回溯保存（配置 recall.enabled=false，或热键子系统不可用）");
  // Checks the store itself: neither refused trigger may leave a candidate behind.
  auto list = cands_->List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace cw::server
