/*
 * Checks the management server mostly from the client's side: requests go to a running server on
 * port_, and the tests compare status, headers and body, then the log, the settings file or the
 * library for side effects. Tests whose point is that a connection survives reuse one Client,
 * while those that expect it to close open a fresh one per case. The later tests call Identity,
 * Listen, Server::New and the answer helpers directly. Some tests use a short client time-out as
 * the proof itself, because an answer that waited for the whole body would never come.
 */
#include "internal/server/server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include <unistd.h>

#include "internal/app/library_lock.h"
#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/dsp/params.h"
#include "internal/server/answers.h"
#include "internal/server/identity.h"
#include "internal/server/live_hub.h"
#include "internal/server/server_testing.h"

namespace cw::server {
namespace {

using namespace testing;

TEST_F(ServerTest, RouteTableStatusesAndAllowTexts) {
  // The method is judged before the item or candidate is looked up: POST /api/items/abc is 405
  // although no item abc exists, while HEAD on it is 404. HEAD is accepted on GET routes but not
  // named in the Allow text. Extra slashes at the end fall away, so /api/// is reported as /api/
  // and /api/library/ is served.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;  // nullptr: no Allow header
    const char* error;  // nullptr: not checked
  } cases[] = {
      {"GET", "/api/", 404, nullptr, "未知接口 /api/"},
      {"GET", "/api///", 404, nullptr, "未知接口 /api/"},
      {"GET", "/api/nothing", 404, nullptr, "未知接口 /api/nothing"},
      {"GET", "/api/items/x/y/z", 404, nullptr, "未知接口 /api/items/x/y/z"},
      {"GET", "/api/Items", 404, nullptr, "未知接口 /api/Items"},
      {"GET", "/api/library/", 200, nullptr, nullptr},
      {"POST", "/api/library", 405, "GET", "该接口不支持此方法（允许: GET）"},
      {"HEAD", "/api/items", 200, nullptr, nullptr},
      {"PUT", "/api/items", 405, "GET, POST", "该接口不支持此方法（允许: GET, POST）"},
      {"DELETE", "/api/config", 405, "GET, PATCH", "该接口不支持此方法（允许: GET, PATCH）"},
      {"POST", "/api/live", 405, "GET", nullptr},
      {"POST", "/api/identity", 405, "GET", "该接口不支持此方法（允许: GET）"},
      {"GET", "/api/live/start", 405, "POST", nullptr},
      {"GET", "/api/live/stop", 405, "POST", nullptr},
      {"POST", "/api/live/devices", 405, "GET", nullptr},
      {"HEAD", "/api/live/stream", 200, nullptr, nullptr},
      {"DELETE", "/api/overlay", 405, "GET", nullptr},
      {"GET", "/api/overlay/preview", 405, "POST", nullptr},
      {"GET", "/api/overlay/visible", 405, "POST", nullptr},
      {"GET", "/api/match", 405, "POST", nullptr},
      {"POST", "/api/candidates", 405, "GET", nullptr},
      {"POST", "/api/recall", 405, "GET", nullptr},
      {"GET", "/api/recall/trigger", 405, "POST", nullptr},
      {"GET", "/api/candidates/000001-x", 405, "DELETE", nullptr},
      {"DELETE", "/api/candidates/000001-x.wav", 405, "GET", nullptr},
      {"GET", "/api/candidates/000001-x/promote", 405, "POST", nullptr},
      {"HEAD", "/api/items/abc", 404, nullptr, nullptr},
      {"POST", "/api/items/abc", 405, "GET, PATCH, DELETE", nullptr},
      {"POST", "/api/items/abc/icon.png", 405, "GET", nullptr},
      {"PUT", "/api/items/abc/hints/0/icon.png", 405, "GET", nullptr},
      {"GET", "/api/items/abc/samples/2", 405, "DELETE", nullptr},
      {"POST", "/api/items/abc/samples/2.wav", 405, "GET", nullptr},
      {"GET", "/api/items/abc/samples", 405, "POST", nullptr},
      {"GET", "/api/items/zzzzzzzz", 404, nullptr, "条目不存在: zzzzzzzz"},
      // Recall routes without a recall sink.
      {"GET", "/api/candidates/000001-x.wav", 409, nullptr, "本进程没有启用回溯保存"},
      {"DELETE", "/api/candidates/000001-x", 409, nullptr, "本进程没有启用回溯保存"},
      {"POST", "/api/candidates/000001-x/promote", 409, nullptr, "本进程没有启用回溯保存"},
      {"POST", "/api/recall/trigger", 409, nullptr, nullptr},
  };
  // All rows share one connection, so an answer that left stray bytes behind, such as a body after
  // HEAD, would spoil the row after it.
  Client c(port_);
  for (const auto& k : cases) {
    auto r = c.Do(k.method, k.path);
    ASSERT_TRUE(r) << k.method << " " << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path << ": " << r->body;
    // Allow must be there exactly when the row names it, so a 404 or 409 that carries one fails as
    // well.
    EXPECT_EQ(r->HasHeader("Allow"), k.allow != nullptr) << k.method << " " << k.path;
    if (k.allow) {
      EXPECT_EQ(r->Header("Allow"), k.allow) << k.method << " " << k.path;
    }
    if (k.error) {
      EXPECT_EQ(errorOf(*r), k.error) << k.method << " " << k.path;
    }
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff") << k.path;
    EXPECT_EQ(r->Header("Cross-Origin-Resource-Policy"), "same-origin") << k.path;
  }
}

TEST_F(ServerTest, PlainNotFoundOutsideTheInterface) {
  // The JSON interface begins at /api/ with the slash: /api and /apix/library do not match that
  // prefix and get the plain text 404.
  for (const char* path : {"/api", "/nothing", "/apix/library", "/static/app.js"}) {
    auto r = get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, JSONAnswersEndInOneNewlineCountedInTheLength) {
  auto r = get("/api/library");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->Header("Cache-Control"), "no-store");
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  // Fatal, because the index size - 2 below would wrap around on a shorter body.
  ASSERT_GE(r->body.size(), 2u);
  EXPECT_EQ(r->body.back(), '\n');
  EXPECT_NE(r->body[r->body.size() - 2], '\n');
  auto v = parse(*r);
  EXPECT_EQ(v.Find("items")->Raw(), "[]");
  EXPECT_EQ(v.Find("warnings")->Raw(), "[]");
  EXPECT_EQ(v.Find("path")->AsString(), store_->Path());
  EXPECT_EQ(v.Find("sampleRate")->Raw(), "48000");
  EXPECT_EQ(v.Find("feature")->Find("kind")->AsString(), store_->Stats().Feature.Kind);

  Client c(port_);
  auto head = c.Do("HEAD", "/api/library");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD must announce the length of the body that GET sends, newline included, although it sends
  // none.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(head->body, "");
}

TEST_F(ServerTest, PageFiles) {
  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page->Header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' "
            "blob:; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  auto posted = send("POST", "/", "x=1");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, page->body);
  auto index = get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, page->body);

  auto js = get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->Header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_FALSE(js->HasHeader("Last-Modified"));
  auto part = get("/app.js", {{"Range", "bytes=0-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, js->body.substr(0, 5));
  auto css = get("/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->Header("Content-Type"), "text/css; charset=utf-8");

  auto del = send("DELETE", "/app.js");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->body, "{\"error\":\"只支持 GET/HEAD\"}\n");
  EXPECT_FALSE(del->HasHeader("Allow"));
}

TEST_F(ServerTest, OnlyThisServersHostAndOriginAreServed) {
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  // Host is checked for reads and changes alike and must carry the served port; localhost and the
  // IPv6 loopback form are accepted beside the bound address. Origin is checked for changes only:
  // a missing one passes, the text null does not. A 404 in the last rows means the request got
  // past the checks, since no item abc exists.
  struct Case {
    const char* method;
    const char* path;
    std::string host, origin;
    int status;
  } cases[] = {
      {"GET", "/api/library", "evil.example", "", 403},
      {"GET", "/", "evil.example:" + std::to_string(port_), "", 403},
      {"GET", "/api/library", "127.0.0.1:1", "", 403},
      {"GET", "/api/library", "localhost:" + std::to_string(port_), "", 200},
      {"GET", "/api/library", "[::1]:" + std::to_string(port_), "", 200},
      {"GET", "/api/library", self, "http://evil.example", 200},  // reads are not state changes
      {"POST", "/api/items", self, "http://evil.example", 403},
      {"POST", "/api/items", self, "null", 403},
      {"DELETE", "/api/items/abc", self, "http://127.0.0.1:1", 403},
      {"DELETE", "/api/items/abc", self, "http://localhost:" + std::to_string(port_), 404},
      {"DELETE", "/api/items/abc", self, "", 404},
  };
  for (const auto& k : cases) {
    std::vector<std::pair<std::string, std::string>> h{{"Host", k.host}};
    if (!k.origin.empty()) h.emplace_back("Origin", k.origin);
    Client c(port_);
    auto r = c.Do(k.method, k.path, h);
    ASSERT_TRUE(r) << k.host << " " << k.origin;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path << " Host " << k.host << " Origin " << k.origin;
    if (k.status == 403) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_TRUE(HasPrefix(errorOf(*r), "拒绝")) << r->body;
    }
  }
  // A refused cross-site upload creates nothing.
  Multipart m;
  m.Field("name", "x").File("audio", "a.wav", realWAV());
  auto r = send("POST", "/api/items", m.Body(), {{"Content-Type", m.ContentType()}, {"Origin", "http://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(errorOf(*r), "拒绝跨站请求：Origin \"http://evil.example\" 不是本管理端的来源");
  EXPECT_EQ(store_->Len(), 0);
}

// A request refused for its Host or Origin is answered 403 with the reason
// whatever its body's size or framing, before any of the body is read
// (these clients send the head alone, or a chunked body that never ends,
// and wait at most a second), and the connection closes; a refused
// request without a body leaves its connection open.
TEST_F(ServerTest, ARefusedRequestIsAnswered403WhateverItsBodyAndItsBodyIsNotRead) {
  const std::string self = "127.0.0.1:" + std::to_string(port_), evil = "http://evil.example";
  const std::string byOrigin = "拒绝跨站请求：Origin \"http://evil.example\" 不是本管理端的来源";
  const std::string byHost = "拒绝访问：Host \"evil.example\" 不是本机管理端的地址";
  const std::string form = "multipart/form-data; boundary=x";
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::string host, origin;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
  } cases[] = {
      {"an upload of 200 MiB", "POST", "/api/items", self, evil,
       {{"Content-Type", form}, {"Content-Length", "209715200"}}, byOrigin},
      {"a small route's body over its limit", "POST", "/api/overlay/visible", self, evil,
       {{"Content-Type", "application/json"}, {"Content-Length", "100000"}}, byOrigin},
      {"a chunked settings change", "PATCH", "/api/config", self, evil,
       {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}, byOrigin},
      {"a recording to match, for another Host", "POST", "/api/match", "evil.example", "",
       {{"Content-Type", "audio/wav"}, {"Content-Length", "1000000"}}, byHost},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A copy, so that k.fields keeps its framing field last: the Transfer-Encoding test below
    // reads k.fields.back() after Host and Origin have been added to h.
    auto h = k.fields;
    h.emplace_back("Host", k.host);
    if (!k.origin.empty()) h.emplace_back("Origin", k.origin);
    Client c(port_, 1s);
    ASSERT_TRUE(c.Send(Client::Build(port_, k.method, k.path, h)));
    // Hexadecimal 10 announces 16 bytes, and the text after it is exactly 16 long. The CRLF after
    // the data and the closing 0 chunk never follow, so a server that read on to the body's end
    // would not answer.
    if (k.fields.back().first == "Transfer-Encoding") ASSERT_TRUE(c.Send("10\r\n{\"profile\":\"evil"));
    auto r = c.Read();
    ASSERT_TRUE(r) << "no answer within a second";
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(errorOf(*r), k.error);
    EXPECT_EQ(r->Header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(ToLower(r->Header("Connection")), "close");
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }
  Client c(port_);
  // No body is pending after this refusal, so the connection stays in step and the next request on
  // it must be served.
  auto refused = c.Do("DELETE", "/api/items/abc", {{"Origin", evil}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(errorOf(*refused), byOrigin);
  auto next = c.Do("GET", "/api/library");  // the same connection
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_TRUE(logged("[http] POST /api/items -> 403 ("));
  EXPECT_EQ(store_->Len(), 0);
}

// The answers the HTTP layer gives on its own, to heads it refuses before
// any route sees them, carry the headers of every answer and one head.
TEST_F(ServerTest, TheHTTPLayersOwnAnswersCarryTheHeadersOfEveryAnswer) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Raw text, since these heads are malformed or too large: a length with a letter in it, a length
  // too great for 64 bits, a Cookie field of over 70000 bytes, and a transfer coding with a space
  // after it.
  const std::pair<std::string, int> cases[] = {
      {"POST /api/items HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", 400},
      {"POST /api/items HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"GET /api/library HTTP/1.1\r\n" + host + "Cookie: " + std::string(70000, 'c') + "\r\n\r\n", 431},
      {"PATCH /api/config HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked \r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 80));
    Client c(port_);
    ASSERT_TRUE(c.Send(request));
    // Reading to the end of the connection rather than one answer is what makes a second head
    // visible to the search below.
    auto all = c.ReadToEnd(2s);
    ASSERT_TRUE(all) << "not answered and closed within 2 s";
    EXPECT_TRUE(HasPrefix(*all, Sprintf("HTTP/1.1 %d ", status))) << *all;
    EXPECT_EQ(all->find("HTTP/1.1 ", 1), std::string::npos) << *all;  // one head
    EXPECT_NE(all->find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << *all;
    EXPECT_NE(all->find("\r\nCross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos) << *all;
  }
}

// The largest heads the HTTP layer takes, in bytes and in values (fields,
// parameters of the query, cookies), go whole through the HTTP library
// and are answered with the headers of every answer; one byte or one value
// more is 431.
TEST_F(ServerTest, TheLargestHeadsTakenAreAnsweredAndOneMoreIs431) {
  using http::kHeadBytes, http::kHeadValues;
  // How many values of each kind a head carries. Cookies share one Cookie field on the wire, yet
  // each counts as a value of its own.
  struct Shape {
    const char* what;
    size_t params, cookies, fields;  // beside the Host field
  };
  // One value is set aside for the Host field. The division may leave a remainder, which goes to
  // the fields: 100 values would split into 33, 33 and 34, so the sum is exact.
  const size_t third = (kHeadValues - 1) / 3;
  const Shape shapes[] = {
      {"parameters", kHeadValues - 1, 0, 0},
      {"cookies", 0, kHeadValues - 1, 0},
      {"fields", 0, 0, kHeadValues - 1},
      {"of each kind", third, third, kHeadValues - 1 - 2 * third},
  };
  // The last value of the shape's last kind is padded with pad bytes.
  auto build = [&](const Shape& s, size_t pad) {
    std::string target = "/api/library", cookie, fields;
    const std::string padding(pad, 'v');
    // Three parameters give ?p=0&p=1&p=2. The padding is added once, to the last value of the
    // whole head, so each pad byte makes the request exactly one byte longer.
    for (size_t i = 0; i < s.params; i++)
      target += (i ? "&p=" : "?p=") + std::to_string(i) + (i + 1 == s.params && !s.cookies && !s.fields ? padding : "");
    for (size_t i = 0; i < s.cookies; i++)
      cookie += (i ? "; c" : "Cookie: c") + std::to_string(i) + "=1" + (i + 1 == s.cookies && !s.fields ? padding : "");
    if (s.cookies) cookie += "\r\n";
    for (size_t i = 0; i < s.fields; i++)
      fields += "X-F" + std::to_string(i) + ": 1" + (i + 1 == s.fields ? padding : "") + "\r\n";
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + cookie + fields +
           "\r\n";
  };
  // Returns the status, 0 when the request could not be sent, or -1 when no answer came; neither
  // matches 200 or 431. Each call opens its own connection, so no result depends on the request
  // before it.
  auto status = [&](const std::string& request) {
    Client c(port_);
    if (!c.Send(request)) return 0;
    auto r = c.Read();
    if (!r) return -1;
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    return r->status;
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.what);
    const size_t bare = build(s, 0).size();
    // Keeps the unsigned difference kHeadBytes - bare from wrapping around. That many bytes of
    // padding on a head of bare bytes make it exactly kHeadBytes long.
    ASSERT_LT(bare, kHeadBytes);
    const std::string largest = build(s, kHeadBytes - bare);
    ASSERT_EQ(largest.size(), kHeadBytes);
    EXPECT_EQ(status(largest), 200);
    EXPECT_EQ(status(build(s, kHeadBytes - bare + 1)), 431) << "a byte more";
    // The extra value goes to the last kind the shape uses: fields if it has them, else cookies,
    // else parameters.
    Shape more = s;
    (s.fields ? more.fields : s.cookies ? more.cookies : more.params)++;
    const std::string oneMore = build(more, 0);
    // Within the byte limit, so the 431 that follows can come from the count of values alone.
    ASSERT_LE(oneMore.size(), kHeadBytes);
    EXPECT_EQ(status(oneMore), 431) << "a value more";
  }
}

// Which of two Origin fields a browser sent is anyone's guess, so a change
// request with more than one is refused as two Host fields are: 400 before
// its body is used, and the connection closes. Reads are not judged by
// their origin.
TEST_F(ServerTest, AChangeRequestWithTwoOriginFieldsIsABadRequest) {
  const std::string ours = "http://127.0.0.1:" + std::to_string(port_);
  // The bytes of the settings file are kept so that the refused PATCH, which asks for another
  // profile, can be shown to have changed nothing.
  const auto before = ReadFile(cfgPath_);
  ASSERT_TRUE(before);
  Multipart m;
  m.Field("name", "x").File("audio", "a.wav", realWAV());
  // Two equal origins of our own are refused as well: the count decides, not the values. The last
  // two rows are the counterparts, a change with one origin that gets as far as the missing item
  // (404) and a read that is served with two.
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::vector<std::string> origins;
    std::string contentType, body;
    int status;
  } cases[] = {
      {"ours first", "POST", "/api/items", {ours, "http://evil.example"}, m.ContentType(), m.Body(), 400},
      {"ours second", "POST", "/api/items", {"http://evil.example", ours}, m.ContentType(), m.Body(), 400},
      {"ours twice", "DELETE", "/api/items/abc", {ours, ours}, "", "", 400},
      {"three", "PATCH", "/api/config", {ours, ours, ours}, "application/json", R"({"profile":"two"})", 400},
      {"one, ours", "DELETE", "/api/items/abc", {ours}, "", "", 404},
      {"a read", "GET", "/api/library", {ours, "http://evil.example"}, "", "", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& o : k.origins) h.emplace_back("Origin", o);
    if (!k.contentType.empty()) h.emplace_back("Content-Type", k.contentType);
    Client c(port_);
    auto r = c.Do(k.method, k.path, h, k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.status != 400) continue;
    // The plain text shows that this answer does not come from a route, whose errors are JSON
    // objects.
    EXPECT_EQ(r->body, "Bad Request\n");
    EXPECT_EQ(ToLower(r->Header("Connection")), "close");
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }
  EXPECT_EQ(store_->Len(), 0);
  auto after = ReadFile(cfgPath_);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

// A body larger than its route takes is answered 413 with the route's words
// before any of it is read (these clients send only the head, and wait at
// most a second), and the connection closes; a chunked body is answered as
// soon as it passes the limit. Nothing is changed.
TEST_F(ServerTest, ABodyOverTheRoutesLimitIsRefusedUnread) {
  const std::string id = createItem("held");
  const std::string before = *ReadFile(libPath_);
  const std::string form = "multipart/form-data; boundary=x";
  // The limits are the constants of server.h: kJSONLimit (1048576), kSmallJSONLimit (65536),
  // kAudioLimit (134217728) and, for forms, kFormReadLimit (1073741824). The Content-Type chooses
  // between them, as the two PATCH rows for the same item show, and a GET such as the identity
  // route has a limit too.
  struct Case {
    const char* method;
    std::string path, contentType, error;
  } cases[] = {
      {"PATCH", "/api/items/" + id, "application/json", "读取请求体失败: 文件超过上限 1048576 字节"},
      {"PATCH", "/api/items/" + id, form, "无法解析 multipart 表单: request body larger than 1073741824 bytes"},
      {"POST", "/api/items", form, "无法解析 multipart 表单: request body larger than 1073741824 bytes"},
      {"POST", "/api/items/" + id + "/samples", form,
       "无法解析 multipart 表单: request body larger than 1073741824 bytes"},
      {"POST", "/api/match", "audio/wav", "音频读取失败: 文件超过上限 134217728 字节"},
      {"PATCH", "/api/config", "application/json", "读取请求体失败: 文件超过上限 1048576 字节"},
      {"POST", "/api/overlay/visible", "application/json", "请求体超过上限 65536 字节"},
      {"POST", "/api/live/stop", "", "请求体超过上限 65536 字节"},
      {"GET", "/api/identity", "", "请求体超过上限 65536 字节"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path + " " + k.contentType);
    // A length of 10 to the 12th is over every limit in the table, and no body byte follows, so an
    // answer within a second must rest on the head alone.
    std::vector<std::pair<std::string, std::string>> h{{"Content-Length", "1000000000000"}};
    if (!k.contentType.empty()) h.emplace_back("Content-Type", k.contentType);
    Client c(port_, 1s);
    ASSERT_TRUE(c.Send(Client::Build(port_, k.method, k.path, h)));
    auto r = c.Read();
    ASSERT_TRUE(r) << "no answer within a second";
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(errorOf(*r), k.error);
    EXPECT_EQ(r->Header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(ToLower(r->Header("Connection")), "close");
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }
  // Chunked: answered once the limit is passed, before the body's end.
  Client c(port_, 5s);
  // Without a Content-Length the server cannot refuse at the head; it has to count the bytes as
  // the chunks arrive.
  ASSERT_TRUE(c.Send(Client::Build(port_, "PATCH", "/api/items/" + id,
                                   {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}})));
  const std::string piece = Sprintf("%x\r\n", 1 << 16) + std::string(1 << 16, ' ') + "\r\n";
  // Each piece is a chunk of 65536 spaces. Sixteen of them are 1048576 bytes, just the limit and
  // still allowed; the seventeenth passes it. No closing chunk is sent, so the answer cannot have
  // waited for one.
  for (int i = 0; i < 17; i++) ASSERT_TRUE(c.Send(piece));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(errorOf(*r), "读取请求体失败: 文件超过上限 1048576 字节");
  EXPECT_TRUE(c.ClosedByPeer(2s));
  EXPECT_TRUE(logged("[http] PATCH /api/items/" + id + " -> 413 ("));
  EXPECT_EQ(*ReadFile(libPath_), before);
}

// Where a body ends must not be in doubt: two lengths, or a length beside a
// transfer coding, are answered 400 and the connection closes, and the
// change is not made with either reading of the body.
TEST_F(ServerTest, AChangeWhoseBodysEndIsInDoubtIsABadRequest) {
  const std::string id = createItem("kept");
  const std::string change = R"({"name":"changed"})";
  const std::string head = "PATCH /api/items/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Type: application/json\r\n";
  // The change is 18 bytes long. The first head claims both 18 and 5, the second claims 5 beside a
  // chunk of hexadecimal 12, so a server that picked one reading would take the body either whole
  // or as a cut-off piece.
  const std::pair<const char*, std::string> cases[] = {
      {"two lengths", head + "Content-Length: " + std::to_string(change.size()) + "\r\nContent-Length: 5\r\n\r\n" +
                          change},
      {"a length beside chunked", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                      Sprintf("%x\r\n", change.size()) + change + "\r\n0\r\n\r\n"},
  };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    Client c(port_);
    ASSERT_TRUE(c.Send(request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Bad Request\n");
    EXPECT_EQ(ToLower(r->Header("Connection")), "close");
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }
  EXPECT_EQ(store_->Get(id)->Name, "kept");
}

// Every answer forbids pages of other origins to read it, and the routes of
// the library's content refuse what the browser marks as sent for another
// site's page; the page's own requests, and those no page sent, are served.
TEST_F(ServerTest, LibraryContentIsNotServedToPagesOfOtherSites) {
  const std::string id = createItem("private");
  const char* paths[] = {"/api/library", "/api/items", "/api/items/", "/api/items/{id}/icon.png",
                         "/api/items/{id}/samples/1.wav", "/api/items/{id}/hints/0/icon.png"};
  // The value same-site is refused like cross-site: another origin under the same site is still
  // another origin. The values same-origin and none, and a request without the field, are served.
  struct Site {
    const char* value;  // nullptr: no field
    bool refused;
  } sites[] = {{"cross-site", true}, {"same-site", true}, {"same-origin", false}, {"none", false}, {nullptr, false}};
  for (std::string path : paths) {
    path = ReplaceAll(path, "{id}", id);
    if (HasSuffix(path, "/")) path += id;
    // The same request without the field is the measure. Its status need not be 200: the item has
    // no hints, so its hint picture is 404, and the permitted sites must get that same answer.
    auto ours = get(path);
    ASSERT_TRUE(ours);
    for (const auto& site : sites) {
      SCOPED_TRACE(path + " " + (site.value ? site.value : "(none)"));
      std::vector<std::pair<std::string, std::string>> h;
      if (site.value) h.emplace_back("Sec-Fetch-Site", site.value);
      auto r = get(path, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Header("Cross-Origin-Resource-Policy"), "same-origin");
      if (site.refused) {
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(errorOf(*r), Sprintf("拒绝跨站读取：Sec-Fetch-Site %q 不是本管理端页面的请求", site.value));
      } else {
        EXPECT_EQ(r->status, ours->status);
        EXPECT_EQ(r->body, ours->body);
      }
    }
  }
  // Other reads keep their answers (the resource policy alone keeps them
  // from other origins' pages).
  auto live = get("/api/live", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->Header("Cross-Origin-Resource-Policy"), "same-origin");
}

TEST_F(ServerTest, HeadIsAnsweredWhereverGetIs) {
  const std::string id = createItem("headed");
  // The list mixes page files, JSON, pictures, a recording and an unknown item, so error answers
  // are held to the same rule as good ones.
  for (std::string path : {"/", "/app.js", "/api/library", "/api/items", "/api/items/{id}", "/api/items/{id}/icon.png",
                           "/api/items/{id}/samples/1.wav", "/api/items/zzzzzzzz", "/api/live", "/api/config",
                           "/api/overlay", "/api/candidates", "/api/recall", "/api/identity"}) {
    path = ReplaceAll(path, "{id}", id);
    SCOPED_TRACE(path);
    auto full = get(path);
    ASSERT_TRUE(full);
    auto head = send("HEAD", path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, full->status);
    EXPECT_EQ(head->Header("Content-Type"), full->Header("Content-Type"));
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(full->body.size()));
    EXPECT_EQ(head->body, "");
  }
  // The event stream is left out of the loop because a GET on it does not end; HEAD must return
  // its head and finish.
  Client c(port_);
  auto stream = c.Do("HEAD", "/api/live/stream");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->Header("Content-Type"), "text/event-stream; charset=utf-8");
  auto after = c.Do("GET", "/api/live");  // the connection goes on
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A request whose client went away before its body was in was never
// answered; the log says so instead of naming a status.
TEST_F(ServerTest, ARequestWhoseClientLeftIsLoggedUnanswered) {
  const std::string id = createItem("left");
  {
    // The block ends the client, and with it the connection, after 8 of the 100 promised bytes.
    Client c(port_);
    ASSERT_TRUE(c.Send(Client::Build(port_, "PATCH", "/api/items/" + id,
                                     {{"Content-Type", "application/json"}, {"Content-Length", "100"}})));
    ASSERT_TRUE(c.Send(R"({"name":)"));
  }
  ASSERT_TRUE(logged("[http] PATCH /api/items/" + id + " -> "));
  std::regex line("\\[http\\] PATCH /api/items/" + id + R"( -> 未应答 \(0 B, (0s|\d+ms)\) 客户端已断开\n)");
  EXPECT_TRUE(std::regex_search(logText(), line)) << logText();
  EXPECT_EQ(store_->Get(id)->Name, "left");
}

TEST_F(ServerTest, EveryRequestIsLoggedWhenItEnds) {
  ASSERT_TRUE(get("/api/library?x=1"));
  ASSERT_TRUE(get("/api/nothing"));
  // Each line is written when its request ends, which may be after its client has the answer.
  ASSERT_TRUE(logged("[http] GET /api/nothing -> 404"));
  ASSERT_TRUE(logged("[http] GET /api/library?x=1 -> 200"));
  std::regex line(R"(\[http\] GET /api/library\?x=1 -> 200 \(\d+ B, (0s|\d+ms)\)\n)");
  EXPECT_TRUE(std::regex_search(logText(), line)) << logText();
}

TEST_F(ServerTest, ShutdownWithIdleKeepAliveClientsIsQuick) {
  std::vector<std::unique_ptr<Client>> clients;
  // Each client gets an answer first, so that the server holds four idle connections when Shutdown
  // begins, not four that are still being set up.
  for (int i = 0; i < 4; i++) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Do("GET", "/api/library"));
  }
  auto t0 = std::chrono::steady_clock::now();
  // The 5 s deadline is an upper bound; the one-second check is what proves that idle connections
  // are closed at once and not waited for.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  Status st = srv_->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // not the 120 s idle time-out
  for (auto& c : clients) EXPECT_TRUE(c->ClosedByPeer(2s));
  // Joining here also shows that Serve returned after Shutdown; otherwise the test would hang at
  // this line.
  thread_.join();
}

// More event streams than the server has places: those beyond the bound
// of stream clients are answered 503 at once, and the page and its library
// are served beside the ones held.
TEST_F(ServerTest, ThePageIsServedBeside130EventStreams) {
  const std::string stream = "GET /api/live/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  auto streams = http::testing::Crowd(port_, 130, stream, false, 20s);
  size_t held = 0, busy = 0;
  // A 503 counts as busy only with Retry-After 1 and the text that names the limit. Any other
  // outcome adds to neither count, so the two sums below would not come out.
  for (const auto& c : streams) {
    if (c.status == 200) held++;
    if (c.status == 503 && c.retryAfter == "1" &&
        c.bytes.find(Sprintf("实时事件流的连接已满（最多 %d 个），请稍后再试", kMaxStreamClients)) != std::string::npos)
      busy++;
  }
  EXPECT_EQ(held, kMaxStreamClients);
  EXPECT_EQ(busy, 130 - kMaxStreamClients);
  for (const char* target : {"/", "/api/library"}) {
    Client c(port_, 3s);
    auto r = c.Do("GET", target);
    ASSERT_TRUE(r) << target << " is not answered within 3 s";
    EXPECT_EQ(r->status, 200) << target;
  }
}

TEST_F(ServerTest, TheIdentityNamesProcessSettingsAndLibraryAlsoWhileALibrarySaveHoldsTheStore) {
  const Identity want{std::string(dsp::kAlgorithm), int64_t(::getpid()), CanonicalPath(cfgPath_),
                      CanonicalPath(libPath_)};
  EXPECT_EQ(want.Config, fs::weakly_canonical(cfgPath_).string());
  auto r = get("/api/identity");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // A body that does not parse becomes an empty Identity, which differs from want, so the check
  // fails with the body printed and nothing empty is dereferenced.
  EXPECT_EQ(Identity::Parse(r->body).value_or(Identity{}), want) << r->body;
  auto head = send("HEAD", "/api/identity");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);

  // A change holds the store's write lock, as a save does while it writes.
  library::Item it;
  it.Name = "held";
  ASSERT_TRUE(store_->AddItem(&it, "", {}));
  // The signal holding tells the test that the lock is taken, and release tells the writer to let
  // go. Without the first, the request could run before the lock was held and prove nothing.
  Signal holding, release;
  // The callback runs inside Update and waits there, which keeps the store held. Its wait ends
  // after 30 s at the latest, so a request that hangs cannot hold the test forever.
  std::thread writer([&] {
    (void)store_->Update(it.ID, [&](library::Item&) -> Status {
      holding.Raise();
      release.WaitFor(30s);
      return {};
    });
  });
  ASSERT_TRUE(holding.WaitFor(10s));
  Client c(port_, 5s);
  auto during = c.Do("GET", "/api/identity");
  // The writer is released and joined before the result is asserted: a fatal assertion leaves the
  // function, and destroying a thread that is still joinable ends the process.
  release.Raise();
  writer.join();
  ASSERT_TRUE(during) << "no answer while the store was held";
  EXPECT_EQ(Identity::Parse(during->body).value_or(Identity{}), want) << during->body;
}

TEST(Identity, OnlyThisProgramsAnswerIsOne) {
  const std::string algo = json::Quote(dsp::kAlgorithm);
  // Each bad body breaks one condition: another algorithm, a missing pid, a pid given as a string,
  // and bodies that are not a JSON object.
  struct tc {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"ours", "{\"algorithm\":" + algo + ",\"pid\":42,\"config\":\"/c.json\",\"library\":\"/l.cwz\"}", true},
      {"another program's JSON", "{\"algorithm\":\"other\",\"pid\":42}", false},
      {"no process", "{\"algorithm\":" + algo + "}", false},
      {"a wrong type", "{\"algorithm\":" + algo + ",\"pid\":\"42\"}", false},
      {"a list", "[1]", false},
      {"no JSON", "<html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(Identity::Parse(c.body)), c.ok) << c.name;
  EXPECT_EQ(*Identity::Parse(cases[0].body), (Identity{std::string(dsp::kAlgorithm), 42, "/c.json", "/l.cwz"}));
}

TEST(Identity, ServesComparesThePathsAsTheFileSystemResolvesThem) {
  ::cw::testing::TempDir tmp("cwid");
  // Only directories and a link are created. The two files do not exist, so the paths have to be
  // resolved without them.
  fs::create_directories(tmp.File("real/data"));
  fs::create_directory_symlink(tmp.File("real"), tmp.File("link"));
  const Identity id{std::string(dsp::kAlgorithm), 1, CanonicalPath(tmp.File("real/config.json")),
                    CanonicalPath(tmp.File("real/data/library.cwz"))};
  // The second row reaches the same files through the link and through .. and . steps. The last
  // two differ in one path each, which is enough for Serves to say no.
  struct tc {
    std::string config, library;
    bool serves;
  } cases[] = {
      {tmp.File("real/config.json"), tmp.File("real/data/library.cwz"), true},
      {tmp.File("link/config.json"), tmp.File("link/data/../data/./library.cwz"), true},
      {tmp.File("real/config.json"), tmp.File("real/data/other.cwz"), false},
      {tmp.File("real/other.json"), tmp.File("real/data/library.cwz"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(id.Serves(c.config, c.library), c.serves) << c.config << " " << c.library;
}

// Adds nothing to ServerTest; the separate name groups the port tests, which call Listen on a
// server that is already serving on port_.
class ListenTest : public ServerTest {};

TEST_F(ListenTest, PortRule) {
  for (int bad : {0, 70000, -1}) {
    auto l = srv_->Listen(bad, false);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), Sprintf("端口 %d 无效（应在 1-65535）", bad));
  }
  // A port someone holds: the next free one is taken and logged.
  auto held = http::Listen("127.0.0.1", 0);
  ASSERT_TRUE(held);
  const int p = held->Port();
  // At 65535 there is no next port to move on to, so this part applies just below it.
  if (p < 65535) {
    auto next = srv_->Listen(p, false);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_GT(next->Port(), p);
    EXPECT_TRUE(logged(Sprintf("[serve] 端口 %d 已被占用，改用 %d", p, next->Port())));
  }
  auto strict = srv_->Listen(p, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(),
            Sprintf("无法监听 127.0.0.1:%d: listen tcp 127.0.0.1:%d: bind: Address already in use", p, p));
}

TEST_F(ListenTest, TheRangeEndsAt65535) {
  // Hold what we can of 65530..65535; a port another program holds is taken too.
  std::vector<http::Listener> held;
  // The listeners are moved into held so that they stay open during the call below; a listener
  // dropped at the end of its pass would give its port back.
  for (int p = 65530; p <= 65535; p++)
    if (auto l = http::Listen("127.0.0.1", p)) held.push_back(std::move(*l));
  // Six ports are tried, 65530 to 65535. The range stops there instead of after 20, since 65536 is
  // not a port, and the text names 65535 as the last one tried.
  auto l = srv_->Listen(65530, false);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "从 65530 起连续 20 个端口都无法监听（最后一个 65535）；请用 --port 指定别的端口");
}

TEST(NewServer, FeatureParameters) {
  ServerOptions zero;
  // Zeros are given explicitly instead of relying on what a default Params holds; this is the one
  // invalid set that New replaces with the defaults.
  zero.Params = dsp::Params{0, 0, 0, 0, 0, 0, 0, dsp::NoiseParams{}};
  zero.Logger = std::make_shared<Logger>(nullptr, Logger::None);
  EXPECT_EQ(Server::New(zero)->params().Fingerprint().value(), dsp::DefaultParams().Fingerprint().value());
  ServerOptions custom = zero;
  custom.Params = dsp::DefaultParams();
  custom.Params.Noise.Method = "highpass";
  custom.Params.Noise.HighPassHz = 200;
  EXPECT_EQ(Server::New(custom)->params().Fingerprint().value(), custom.Params.Fingerprint().value());
  ServerOptions bad = zero;
  bad.Params = dsp::DefaultParams();
  // One zero field among set ones is invalid but not all zero, so New ends the process and does
  // not fall back to the defaults.
  bad.Params.HopSize = 0;
  // The death test runs New in a child process, so the exit with code 2 does not take the other
  // tests with it.
  EXPECT_EXIT(Server::New(bad), ::testing::ExitedWithCode(2), "server: 无效的特征参数: ");
}

TEST(Answers, WriteJSONRefusesWhatItCannotEncode) {
  http::Response w;
  // JSON has no NaN. The 200 asked for becomes a 500, and the body is a complete error object with
  // nothing of the object already begun.
  writeJSON(w, 200, [](json::Writer& j) { j.BeginObject().Field("x", std::nan("")).EndObject(); });
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "{\"error\":\"服务器内部错误：无法序列化响应（json: unsupported value: NaN）\"}\n");
}

TEST(Answers, RawBodiesOverTheLimitFailLikeBoundedReads) {
  // readBody over bodies as the HTTP layer keeps them for BodyRule::Raw(16).
  struct Echo : http::Handler {
    // The HTTP layer takes 16 bytes while readBody takes 8, so a body of 9 gets past the first
    // limit and fails at the second, the one under test.
    http::BodyRule Body(const http::Request&) override { return http::BodyRule::Raw(16); }
    void Serve(http::Request& r, http::Response& w) override {
      auto b = readBody(r, 8);
      w.Send(200, b ? "ok:" + *b : "err:" + b.error().Text());
    }
  };
  http::Server srv(std::make_shared<Echo>());
  auto l = http::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const int port = l->Port();
  std::thread t([&, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
  Client c(port);
  // Empty, exactly the limit of 8, and one byte over: an empty body counts as read, and the limit
  // itself is allowed.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "ok:"}, {"12345678", "ok:12345678"}, {"123456789", "err:文件超过上限 8 字节"}}) {
    auto r = c.Do("POST", "/", {}, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want) << body;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(srv.Shutdown(ctx));
  cancel();
  t.join();
}

TEST(Answers, StoreErrorsMapToStatuses) {
  // The %w keeps the wrapped error recognisable after text is added, so the status follows the
  // cause: not found is 404, already there is 409. An error with no known cause is taken as bad
  // input, 400.
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {Errorf("%w: %s", library::ErrItemNotFound(), "ab"), 404},
      {Errorf("%w: %s", recall::ErrCandidateNotFound, "000001-x"), 404},
      {Errorf("%w: %s", library::ErrItemExists(), "ab"), 409},
      {Error("名称不能为空"), 400},
  };
  for (const auto& c : cases) {
    http::Response w;
    writeStoreError(w, c.err);
    EXPECT_EQ(w.Status(), c.status) << c.err.Text();
    EXPECT_EQ(w.Body(), "{\"error\":" + json::Quote(c.err.Text()) + "}\n");
  }
}

TEST(Answers, ARefusedSaveIs409AndAnyOtherFailedSave500) {
  // The 409 rows are told apart from other failures by the cause passed to WithCause, whatever
  // their text says. An error without one, such as a full disk, is 500.
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {Error::WithCause("音效库文件 /l.cwz 在本进程读入或上次保存之后被另一个程序替换了", library::ErrLibraryReplaced()), 409},
      {Error::WithCause("音效库 /l.cwz 正由另一个 cobblewisp 进程使用", app::ErrLibraryBusy()), 409},
      {Error::WithCause("音效库 /l.cwz 的锁文件 /l.cwz.lock 是一个符号链接", library::ErrSaveRefused()), 409},
      {Error("关闭 ZIP: write: no space left on device"), 500},
  };
  for (const auto& c : cases) {
    http::Response w;
    writeSaveError(w, c.err);
    EXPECT_EQ(w.Status(), c.status) << c.err.Text();
    EXPECT_EQ(w.Body(), "{\"error\":" + json::Quote("写库失败: " + c.err.Text()) + "}\n");
  }
}

}  // namespace
}  // namespace cw::server
