#include "internal/http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/format.h"
#include "internal/http/content.h"
#include "internal/http/testing.h"

namespace cw::http {
namespace {

using testing::Client;
using testing::Multipart;
using namespace std::chrono_literals;

// Open descriptors of unlinked files in the temporary directory.
int deletedTempFiles() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char buf[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (len <= 0) continue;
    std::string target(buf, size_t(len));
    if (target.find("(deleted)") != std::string::npos && target.find("/tmp") != std::string::npos) n++;
  }
  ::closedir(d);
  return n;
}

class TestHandler : public Handler {
 public:
  BodyRule Body(const Request& head) override {
    if (head.Path() == "/raw") {
      BodyRule r = BodyRule::Raw(1024);
      r.TooLarge = [](Response& resp) { resp.Send(413, "raw over 1024"); };
      return r;
    }
    if (head.Path() == "/form") {
      BodyRule r = BodyRule::Multipart(64 << 10, [](std::string_view f) { return f == "small" ? 10 : -1; });
      r.MemoryBytes = 1024;
      r.ReadLimit = 1 << 20;
      return r;
    }
    return {};
  }

  void Serve(Request& req, Response& resp) override {
    const std::string& p = req.Path();
    if (p == "/hello") {
      resp.Header().Set("Content-Type", "text/plain");
      resp.Send(200, "hello " + req.Method());
    } else if (p == "/raw") {
      resp.Send(200, Sprintf("%d:%s", req.Body().size(), req.Body().substr(0, 8)));
    } else if (p == "/form") {
      const Form* f = req.Form();
      if (!f) return resp.Send(500, "no form");
      if (f->Err()) return resp.Send(400, f->Err()->Text());
      std::string out;
      for (const auto& v : f->Values("name")) out += "name=" + v + ";";
      for (const auto& file : f->Files()) {
        std::string data;
        auto rd = file.Reader();
        char b[300];
        for (;;) {
          auto n = rd(b, sizeof b);
          if (!n || *n == 0) break;
          data.append(b, *n);
        }
        out += Sprintf("%s(%s)=%d%s:%s;", file.Name(), file.FileName(), file.Size(),
                       file.OverLimit() ? "over" : file.OnDisk() ? "disk" : "mem", Sha256Hex(data).substr(0, 12));
        if (file.OnDisk()) tempSeen = deletedTempFiles();
      }
      resp.Send(200, out);
    } else if (p == "/content") {
      resp.Header().Set("Content-Type", "audio/wav");
      ServeContent(req, resp, content, SysTime(std::chrono::seconds(1700000000)));
    } else if (p == "/big") {
      resp.SendShared(200, big);
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else if (p == "/block") {
      entered.Raise();
      release.WaitFor(10s);
      resp.Send(200, "done");
    } else if (p == "/stream") {
      resp.Header().Set("Content-Type", "text/event-stream");
      auto first = std::make_shared<bool>(true);
      resp.SendStream(
          200,
          [this, first](StreamIO& io) -> StreamStep {
            if (*first) {
              *first = false;
              return StreamStep::Data("hello\n");
            }
            for (;;) {
              {
                std::lock_guard lk(mu);
                if (!queue.empty()) {
                  std::string m = queue.front();
                  queue.pop_front();
                  if (m == "END") return StreamStep::End();
                  return StreamStep::Data(m);
                }
              }
              switch (io.Wait(&wake, pingEvery)) {
                case WaitResult::Woken: continue;
                case WaitResult::Timeout: return StreamStep::Data(": ping\n");
                case WaitResult::ClientGone: return StreamStep::Abort();
                case WaitResult::Stopping: return StreamStep::End();
              }
            }
          },
          [this] { streamClosed.Raise(); });
    } else {
      PlainError(resp, 404, "404 page not found");
    }
  }

  void push(std::string m) {
    {
      std::lock_guard lk(mu);
      queue.push_back(std::move(m));
    }
    wake.Notify();
  }

  std::shared_ptr<const std::string> content = std::make_shared<const std::string>("0123456789");
  // More than the sockets' buffers take from an answer nobody reads.
  std::shared_ptr<const std::string> big = std::make_shared<const std::string>(size_t(16) << 20, 'x');
  Signal entered, release, streamClosed;
  std::mutex mu;
  std::deque<std::string> queue;
  Wakeup wake;
  std::chrono::milliseconds pingEvery = 10s;
  int tempSeen = -1;
};

class HTTPServerTest : public ::testing::Test {
 protected:
  void start(Options opt = {}) {
    opt.OnComplete = [this](const Completion& c) {
      std::lock_guard lk(logMu_);
      log_.push_back(c);
      logCv_.notify_all();
    };
    server_ = std::make_unique<Server>(handler_, opt);
    auto l = Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { serveResult_ = server_->Serve(std::move(l)); });
  }
  void SetUp() override { start(); }
  void TearDown() override {
    handler_->release.Raise();
    if (server_) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
      (void)server_->Shutdown(ctx);
      cancel();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Waits until n requests have completed.
  std::vector<Completion> completions(size_t n) {
    std::unique_lock lk(logMu_);
    logCv_.wait_for(lk, 10s, [&] { return log_.size() >= n; });
    return log_;
  }
  Status shutdownWithin(std::chrono::milliseconds d) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
    Status st = server_->Shutdown(ctx);
    cancel();
    return st;
  }

  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status serveResult_;
  int port_ = 0;
  std::mutex logMu_;
  std::condition_variable logCv_;
  std::vector<Completion> log_;
};

TEST_F(HTTPServerTest, KeepAliveHeadAndCompletionLog) {
  Client c(port_);
  ASSERT_TRUE(c.Connected());
  auto r1 = c.Do("GET", "/hello?x=1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello GET");
  EXPECT_NE(ToLower(r1->Header("Connection")), "close");
  auto r2 = c.Do("HEAD", "/hello");  // same connection
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->Header("Content-Length"), "10");  // the length of the GET answer ("hello HEAD")
  EXPECT_EQ(r2->body, "");
  auto r3 = c.Do("GET", "/hello");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "hello GET");

  auto log = completions(3);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].Method, "GET");
  EXPECT_EQ(log[0].Target, "/hello?x=1");
  EXPECT_EQ(log[0].Status, 200);
  EXPECT_EQ(log[0].Bytes, 9);
  EXPECT_EQ(log[1].Method, "HEAD");
}

// A request whose body's end is in doubt (lengths that disagree, a length
// beside a transfer coding, a coding other than chunked once) could be cut
// where a later hop cuts it differently, and with two Host fields which one
// names the server is anyone's guess: 400 before the body is read, and the
// connection closes, so that no byte of the body is taken for a request.
TEST_F(HTTPServerTest, AHeadWhoseBodyOrHostIsInDoubtIsABadRequest) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string smuggled = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"the same Host twice", "GET /hello HTTP/1.1\r\n" + host + host + "\r\n"},
      {"another Host, in other letters", "GET /hello HTTP/1.1\r\n" + host + "host: evil.example\r\n\r\n"},
      {"two Hosts with a body", "POST /raw HTTP/1.1\r\n" + host + "Host: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"two Hosts, HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"two lengths", "POST /raw HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(5 + smuggled.size()) +
                          "\r\nContent-Length: 5\r\n\r\n12345" + smuggled},
      {"a length that is no number in a second field",
       "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5x\r\n\r\n12345"},
      {"a length beside chunked",
       "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a coding other than chunked", "POST /raw HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nabc" + smuggled},
      {"chunked after another coding",
       "POST /raw HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked twice", "POST /raw HTTP/1.1\r\n" + host +
                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked in HTTP/1.0", "POST /raw HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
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
    EXPECT_FALSE(c.Read());  // nothing more: the connection ends
  }
  // Lengths that agree, and chunked in any letters, are taken.
  const std::pair<const char*, std::string> fine[] = {
      {"one length twice", "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"Chunked", "POST /raw HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  Client c(port_);
  for (const auto& [what, request] : fine) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(c.Send(request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "3:abc");
  }
}

// A body larger than its route reads is refused with the route's answer
// before a byte of it is read (a declared length; the client here sends
// none), or as soon as it passes the limit (a chunked body, whose end the
// client here never sends); the connection then closes. Other connections
// are served meanwhile, and a body within the limit is taken whole.
TEST_F(HTTPServerTest, ABodyOverItsLimitIsRefusedUnreadAndTheConnectionCloses) {
  const std::string host = "Host: x\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string body;  // of the answer
  } cases[] = {
      {"a declared terabyte", "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 1000000000000\r\n\r\n", "raw over 1024"},
      {"one byte over, declared", "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 1025\r\n\r\n", "raw over 1024"},
      {"expecting to continue", "POST /raw HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       "raw over 1024"},
      {"chunked past the limit",
       "POST /raw HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + Sprintf("%x\r\n", 3000) +
           std::string(1100, 'y'),
       "raw over 1024"},
      {"a route that reads no body", "POST /hello HTTP/1.1\r\n" + host + "Content-Length: 1000000000000\r\n\r\n",
       "Content Too Large\n"},
      {"a form over the most it reads", "POST /form HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n",
       "Content Too Large\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(port_);
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(ToLower(r->Header("Connection")), "close");
    EXPECT_TRUE(c.ClosedByPeer(2s));
    Client other(port_);
    auto ok = other.Do("GET", "/hello");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "hello GET");
  }
  Client c(port_);
  auto whole = c.Do("POST", "/raw", {}, std::string(1024, 'z'));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "1024:zzzzzzzz");
  auto log = completions(2 * std::size(cases) + 1);
  ASSERT_GE(log.size(), 2 * std::size(cases) + 1);
  for (const auto& done : log) {
    if (done.Method == "POST" && done.Status == 413) {
      EXPECT_EQ(done.Ended, Outcome::Sent);
    }
  }
}

TEST_F(HTTPServerTest, MultipartValuesFilesSpillAndLimits) {
  const int before = deletedTempFiles();
  const std::string big(5000, 'b');  // over the 1 KiB memory budget: goes to a temporary file
  Multipart m;
  m.Field("name", "first").Field("name", "").Field("name", "二")
      .File("small", "C:\\fakepath\\s.bin", "0123456789ABCDEF")  // 16 bytes, limit 10: none kept
      .File("big", "big.bin", big);
  Client c(port_);
  auto r = c.Do("POST", "/form", {{"Content-Type", m.ContentType()}}, m.Body());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "name=first;name=;name=二;small(C:\\fakepath\\s.bin)=0over:" +
                         Sha256Hex("").substr(0, 12) + ";big(big.bin)=5000disk:" +
                         Sha256Hex(big).substr(0, 12) + ";");
  EXPECT_EQ(handler_->tempSeen, before + 1);  // the file existed while the handler ran
  completions(1);
  EXPECT_EQ(deletedTempFiles(), before);  // and was gone once it returned
}

TEST_F(HTTPServerTest, BrokenFormsAreReportedAndTheConnectionStaysUsable) {
  Multipart m;
  m.Field("name", "x").File("big", "b.bin", std::string(3000, 'q'));
  struct Case {
    std::string contentType, body, want;
  } cases[] = {
      {m.ContentType(), m.Unterminated(), "multipart body ended before its closing boundary"},
      {"multipart/form-data", m.Body(), "no multipart boundary param in Content-Type"},
      {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {m.ContentType(), std::string(70000, 'z'), "request body larger than 65536 bytes"},
  };
  Client c(port_);
  for (const auto& k : cases) {
    auto r = c.Do("POST", "/form", {{"Content-Type", k.contentType}}, k.body);
    ASSERT_TRUE(r) << k.want;
    EXPECT_EQ(r->status, 400) << k.want;
    EXPECT_EQ(r->body, k.want);
    auto ok = c.Do("GET", "/hello");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
}

// The form's limit (64 KiB here) bounds what it keeps: the bytes of a file
// dropped over its field's limit cost nothing and do not count, so such a
// file of any size leaves the form whole, with the fields after it.
TEST_F(HTTPServerTest, AFileDroppedOverItsLimitDoesNotCountTowardTheFormsLimit) {
  const std::string empty = Sha256Hex("").substr(0, 12);
  struct Case {
    const char* what;
    std::string field;
    size_t bytes;
    int status;
    std::string want;
  } cases[] = {
      {"dropped, four times the form", "small", 256 << 10, 200, "name=after;small(f.bin)=0over:" + empty + ";"},
      {"kept, over the form", "big", 70000, 400, "request body larger than 65536 bytes"},
  };
  Client c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Multipart m;
    m.File(k.field, "f.bin", std::string(k.bytes, 'd')).Field("name", "after");
    auto r = c.Do("POST", "/form", {{"Content-Type", m.ContentType()}}, m.Body());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.want);
  }
}

TEST_F(HTTPServerTest, ContentRangesAndConditionalRequests) {
  Client c(port_);
  auto part = c.Do("GET", "/content", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "0123");
  EXPECT_EQ(part->Header("Content-Range"), "bytes 0-3/10");
  auto lm = part->Header("Last-Modified");
  auto not304 = c.Do("GET", "/content", {{"If-Modified-Since", lm}});
  ASSERT_TRUE(not304);
  EXPECT_EQ(not304->status, 304);
  EXPECT_EQ(not304->body, "");
  auto multi = c.Do("GET", "/content", {{"Range", "bytes=0-0,9-9"}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_NE(multi->body.find("Content-Range: bytes 9-9/10\r\n"), std::string::npos);
  auto bad = c.Do("GET", "/content", {{"Range", "bytes=50-"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 416);
  EXPECT_EQ(bad->Header("Content-Range"), "bytes */10");
  auto head = c.Do("HEAD", "/content");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "10");
  auto still = c.Do("GET", "/content");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->body, "0123456789");
}

TEST_F(HTTPServerTest, AHandlerExceptionIsAnswered500) {
  Client c(port_);
  auto r = c.Do("GET", "/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto next = c.Do("GET", "/hello");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(HTTPServerTest, StreamDeliversChunksAndNoticesTheClientLeaving) {
  {
    Client c(port_);
    ASSERT_TRUE(c.Send(Client::Build(port_, "GET", "/stream")));
    ASSERT_TRUE(c.ReadUntil("hello\n", nullptr));
    handler_->push("one\n");
    handler_->push("two\n");
    std::string got;
    ASSERT_TRUE(c.ReadUntil("two\n", &got));
    EXPECT_NE(got.find("one\n"), std::string::npos);
  }  // the client hangs up while the reader waits
  EXPECT_TRUE(handler_->streamClosed.WaitFor(5s));
  auto log = completions(1);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].Target, "/stream");
  EXPECT_EQ(log[0].Bytes, 14);
}

TEST_F(HTTPServerTest, StreamEndsCleanly) {
  Client c(port_);
  ASSERT_TRUE(c.Send(Client::Build(port_, "GET", "/stream")));
  handler_->push("last\n");
  handler_->push("END");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello\nlast\n");
  EXPECT_TRUE(handler_->streamClosed.WaitFor(5s));
  auto after = c.Do("GET", "/hello");  // the connection lives on
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// HEAD gets a stream's head alone (the library would send the last chunk
// after it, taken by the client for the next answer), and the stream's end
// runs.
TEST_F(HTTPServerTest, HeadOfAStreamIsItsHeadAlone) {
  Client c(port_);
  auto head = c.Do("HEAD", "/stream");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(handler_->streamClosed.WaitFor(5s));
  auto next = c.Do("GET", "/hello");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello GET");
}

TEST_F(HTTPServerTest, ShutdownClosesIdleClientsAndEndsStreamsAtOnce) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; i++) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->Do("GET", "/hello"));
  }
  Client stream(port_);
  ASSERT_TRUE(stream.Send(Client::Build(port_, "GET", "/stream")));
  ASSERT_TRUE(stream.ReadUntil("hello\n", nullptr));

  auto t0 = std::chrono::steady_clock::now();
  Status st = shutdownWithin(1s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(st) << st.error().Text();
  // Nothing was waited for: the idle time-out is 120 s, the ping 10 s.
  EXPECT_LT(took, 1s);
  for (auto& c : idle) EXPECT_TRUE(c->ClosedByPeer(2s));
  EXPECT_TRUE(stream.ClosedByPeer(2s));
  EXPECT_TRUE(handler_->streamClosed.Raised());
  thread_.join();
  EXPECT_TRUE(serveResult_);
  Client late(port_);
  EXPECT_FALSE(late.Connected());
}

TEST_F(HTTPServerTest, ShutdownLetsARequestInProgressFinish) {
  Client c(port_);
  ASSERT_TRUE(c.Send(Client::Build(port_, "GET", "/block")));
  ASSERT_TRUE(handler_->entered.WaitFor(5s));
  std::thread stopper([&] { EXPECT_TRUE(shutdownWithin(5s)); });
  while (!server_->Stopping()) std::this_thread::yield();
  handler_->release.Raise();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ToLower(r->Header("Connection")), "close");
  stopper.join();
}

TEST_F(HTTPServerTest, ShutdownPastItsDeadlineCutsTheRequestAndSaysSo) {
  Client c(port_);
  ASSERT_TRUE(c.Send(Client::Build(port_, "GET", "/block")));
  ASSERT_TRUE(handler_->entered.WaitFor(5s));
  Status st;
  std::thread stopper([&] { st = shutdownWithin(50ms); });
  EXPECT_TRUE(c.ClosedByPeer(5s));  // cut once the deadline passed
  handler_->release.Raise();
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
}

TEST_F(HTTPServerTest, ShutdownBeforeServeMakesServeReturn) {
  Server s(std::make_shared<TestHandler>());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  EXPECT_TRUE(s.Shutdown(ctx));
  cancel();
  auto l = Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  EXPECT_TRUE(s.Serve(std::move(*l)));
}

// Answers the server gives on its own, before the library has read a head
// or instead of it, carry the answer headers (X-Answer here) and one head
// only, and close the connection; the next head on a connection kept alive
// is judged as the first is.
class HTTPAnswerHeadersTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    Options o;
    o.AnswerHeaders.Add("X-Answer", "every");
    o.AnswerHeaders.Add("Content-Type", "overridden");  // a handler's own value stays
    start(o);
  }
};

TEST_F(HTTPAnswerHeadersTest, TheServersOwnAnswersCarryTheAnswerHeadersAndOneHead) {  const std::string host = "Host: x\r\n";
  const std::string ok = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
    int answers = 1;  // status lines in all the bytes sent back
  } cases[] = {
      {"a length that is no number", "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 5x\r\n\r\n12345", 400,
       "Bad Request\n"},
      {"a length beyond any", "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
       413, "Content Too Large\n"},
      {"a 70 KB field", "GET /hello HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431,
       "Request Header Fields Too Large\n"},
      {"white space after chunked",
       "POST /raw HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
       "Bad Request\n"},
      {"HTTP/2.0", "GET /hello HTTP/2.0\r\n" + host + "\r\n", 505, "HTTP Version Not Supported\n"},
      {"a bad length after a request kept alive", ok + "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n",
       400, "Bad Request\n", 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(port_);
    const size_t cut = k.answers == 2 ? ok.size() : k.request.size();
    ASSERT_TRUE(c.Send(k.request.substr(0, cut)));
    if (k.answers == 2) {
      auto first = c.Read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->body, "hello GET");
      EXPECT_EQ(first->Header("X-Answer"), "every");
      EXPECT_EQ(first->Header("Content-Type"), "text/plain");
      ASSERT_TRUE(c.Send(k.request.substr(cut)));
    }
    auto all = c.ReadToEnd(2s);
    ASSERT_TRUE(all) << "not answered and closed within 2 s";
    size_t heads = 0;
    for (size_t at = all->find("HTTP/1.1 "); at != std::string::npos; at = all->find("HTTP/1.1 ", at + 1)) heads++;
    EXPECT_EQ(heads, 1u) << *all;
    EXPECT_TRUE(HasPrefix(*all, Sprintf("HTTP/1.1 %d ", k.status))) << *all;
    EXPECT_NE(all->find("\r\nX-Answer: every\r\n"), std::string::npos) << *all;
    EXPECT_NE(all->find("\r\nConnection: close\r\n"), std::string::npos) << *all;
    EXPECT_TRUE(HasSuffix(*all, "\r\n\r\n" + k.body)) << *all;
  }
}

// A request the library might read before its head was looked at (one
// pipelined behind another, anything after a chunked body) is not read:
// the answer before it closes the connection.
TEST_F(HTTPServerTest, WhatTheLibraryWouldReadUnlookedAtClosesTheConnection) {
  const std::string host = "Host: x\r\n";
  const std::string bad = "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"pipelined", "GET /hello HTTP/1.1\r\n" + host + "\r\n" + bad},
      {"behind a body", "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc" + bad},
      {"after a chunked body", "POST /raw HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    Client c(port_);
    ASSERT_TRUE(c.Send(request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(ToLower(r->Header("Connection")), "close");
    auto rest = c.ReadToEnd(2s);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
  }
}

// Clients that each send a head a byte at a time and open a new connection
// whenever theirs is closed; with requestFirst they first have a request
// answered and drip the next head on the connection kept alive.
class Drippers {
 public:
  Drippers(int port, int n, bool requestFirst) : port_(port), requestFirst_(requestFirst), conns_(size_t(n)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Drippers() {
    stop_ = true;
    thread_.join();
  }
  int Dripping() const { return dripping_.load(); }
  int Reconnects() const { return reconnects_.load(); }

 private:
  struct Conn {
    UniqueFd fd;
    bool dripping = false;
    std::string got;
  };

  void open(Conn& c) {
    c = Conn();
    c.fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (requestFirst_) send(c, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    else startDrip(c);
  }
  void startDrip(Conn& c) {
    c.dripping = true;
    send(c, "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  bool send(Conn& c, std::string_view b) { return ::send(c.fd.Get(), b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }

  // Every 20 ms: reads what came, reopens what was closed; every 100 ms a
  // byte more of each head.
  void run() {
    for (auto& c : conns_) open(c);
    for (int tick = 0; !stop_; tick++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::vector<pollfd> fds;
      for (auto& c : conns_) fds.push_back({c.fd.Get(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 0);
      const bool drip = tick % 5 == 0;
      int dripping = 0;
      for (size_t i = 0; i < conns_.size(); i++) {
        Conn& c = conns_[i];
        bool closed = !c.fd.Valid();
        if (!closed && fds[i].revents) {
          char b[4096];
          ssize_t n = ::recv(c.fd.Get(), b, sizeof b, MSG_DONTWAIT);
          if (n <= 0) closed = true;
          else c.got.append(b, size_t(n));
          if (!c.dripping && c.got.find("hello GET") != std::string::npos) startDrip(c);
        }
        if (!closed && drip && c.dripping && !send(c, "a")) closed = true;
        if (closed) {
          reconnects_++;
          open(c);
        }
        dripping += c.dripping ? 1 : 0;
      }
      dripping_ = dripping;
    }
  }

  int port_;
  bool requestFirst_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dripping_{0}, reconnects_{0};
  std::thread thread_;
};

// More slow clients than the server has places (128), which reconnect as
// soon as they are closed, do not keep anyone else out: the connections
// still sending a head are the ones to go, and every other request is
// answered.
TEST_F(HTTPServerTest, SlowClientsBeyondTheConnectionLimitKeepNoOneOut) {
  const std::pair<const char*, bool> kinds[] = {{"dripping the first head", false},
                                                {"dripping the next head on a connection kept alive", true}};
  for (const auto& [what, requestFirst] : kinds) {
    SCOPED_TRACE(what);
    Drippers slow(port_, 140, requestFirst);
    // Until most are dripping and the server, full, closes slow ones to make room.
    auto full = [&] { return slow.Dripping() >= 100 && slow.Reconnects() > 0; };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!full() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(full()) << slow.Dripping() << " dripping, " << slow.Reconnects() << " closed";
    int answered = 0;
    for (int i = 0; i < 20; i++) {
      Client c(port_, 2s);
      auto r = c.Do("GET", "/hello");
      if (r && r->status == 200 && r->body == "hello GET") answered++;
      else ADD_FAILURE() << "request " << i << (r ? " answered " + std::to_string(r->status) : " not answered");
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(answered, 20);
  }
}

// A crowd of one-request clients far beyond the places (128) and the
// connections kept waiting for one, all connected before any sends: every
// one is answered whole (the newcomers wait in the listen backlog), and so
// is a client beside them; none is reset.
TEST_F(HTTPServerTest, ACrowdBeyondThePlacesIsAnsweredEveryOne) {
  std::atomic<bool> crowdDone{false};
  std::atomic<int> besideTried{0}, besideAnswered{0};
  std::thread beside([&] {
    do {
      Client c(port_, 30s);
      auto r = c.Do("GET", "/hello", {{"Connection", "close"}});
      besideTried++;
      if (r && r->status == 200 && r->body == "hello GET") besideAnswered++;
    } while (!crowdDone);
  });
  const auto crowd = testing::Crowd(port_, 256, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    true, 60s);
  crowdDone = true;
  beside.join();
  int answered = 0, reset = 0;
  for (const auto& c : crowd) {
    if (c.reset) reset++;
    if (!c.reset && c.whole && (c.status == 200 || (c.status == 503 && !c.retryAfter.empty()))) answered++;
  }
  EXPECT_EQ(answered, 256) << reset << " reset";
  EXPECT_EQ(besideAnswered.load(), besideTried.load());
}

class HTTPLongPlacesTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    Options o;
    o.MaxConnections = 8;
    o.MaxLongRequests = 4;
    start(o);
  }
};

// Requests that may hold a place for long take at most MaxLongRequests (4
// here) of the 8 places: beyond, they are answered 503 with Retry-After at
// once, and a short request is served beside those that hold theirs.
TEST_F(HTTPLongPlacesTest, LongRequestsBeyondTheirPlacesAre503AndOthersAreServed) {
  const std::string host = "Host: x\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string rest;  // sent once the others are answered; then the held ones are answered
  } cases[] = {
      {"a stream", "GET /stream HTTP/1.1\r\n" + host + "\r\n", ""},
      {"a large answer not read", "GET /big HTTP/1.1\r\n" + host + "\r\n", ""},
      {"a body still coming", "POST /raw HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n12345", "67890"},
  };
  constexpr size_t kCrowd = 10, kLong = 4;
  size_t completed = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const bool held = k.rest.empty();  // the held ones answer before their end
    auto crowd = testing::Crowd(port_, kCrowd, k.request, false, 10s, held ? kCrowd : kCrowd - kLong);
    std::vector<testing::CrowdMember*> holding;
    size_t busy = 0;
    for (auto& c : crowd) {
      if (c.status == 503) {
        busy++;
        EXPECT_EQ(c.retryAfter, "1");
      } else if (!c.reset && c.status == (held ? 200 : 0)) {
        holding.push_back(&c);
      }
    }
    EXPECT_EQ(busy, kCrowd - kLong);
    EXPECT_EQ(holding.size(), kLong);
    Client other(port_, 5s);
    auto r = other.Do("GET", "/hello");
    ASSERT_TRUE(r) << "a short request is not answered beside them";
    EXPECT_EQ(r->body, "hello GET");
    for (auto* c : holding) {
      if (held) continue;
      ASSERT_EQ(::send(c->fd.Get(), k.rest.data(), k.rest.size(), MSG_NOSIGNAL), ssize_t(k.rest.size()));
      Client answer(std::move(c->fd), 5s);
      auto done = answer.Read();
      ASSERT_TRUE(done);
      EXPECT_EQ(done->body, "10:12345678");
    }
    crowd.clear();
    // Every place is free again before the next case.
    completed += kCrowd + 1;
    EXPECT_GE(completions(completed).size(), completed);
  }
}

class HTTPPlacesTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    Options o;
    o.MaxConnections = 2;
    start(o);
  }
};

// With every place taken, a new connection gets the place of the one that
// has waited longest for its next head; while every place serves a request
// it waits, and gets a place as soon as one of them is answered.
TEST_F(HTTPPlacesTest, ANewConnectionTakesThePlaceOfTheLongestWaitingForItsNextHead) {
  Client a(port_), b(port_);
  ASSERT_TRUE(a.Do("GET", "/hello"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b.Do("GET", "/hello"));
  Client c(port_, 2s);
  auto r = c.Do("GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello GET");
  EXPECT_TRUE(a.ClosedByPeer(2s));  // the longest waiting
  auto again = b.Do("GET", "/hello");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello GET");

  Client x(port_), y(port_);
  ASSERT_TRUE(x.Send(Client::Build(port_, "GET", "/block")));
  ASSERT_TRUE(y.Send(Client::Build(port_, "GET", "/block")));
  ASSERT_TRUE(handler_->entered.WaitFor(2s));
  std::this_thread::sleep_for(100ms);  // both requests run
  Client z(port_, 300ms);
  ASSERT_TRUE(z.Send(Client::Build(port_, "GET", "/hello")));
  EXPECT_FALSE(z.Read());  // no place yet
  handler_->release.Raise();
  ASSERT_TRUE(x.Read());
  ASSERT_TRUE(y.Read());
  std::optional<testing::Reply> late;
  for (int i = 0; i < 6 && !late; i++) late = z.Read();  // 300 ms each
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "hello GET");
}

class HTTPTimeoutTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    Options o;
    o.HeaderTimeoutS = 1;
    o.IdleTimeoutS = 1;
    o.BodyGraceS = 1;
    o.BodyMinBytesPerS = 1000;
    start(o);
  }
};

// Sends bytes one at a time, `every` apart, until the server closes the
// connection: how long after the first byte it did, or nothing when it had
// not within `within`.
std::optional<std::chrono::milliseconds> dripUntilClosed(Client& c, std::string_view bytes,
                                                         std::chrono::milliseconds every,
                                                         std::chrono::milliseconds within) {
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  };
  for (size_t i = 0; elapsed() < within; i++) {
    if (i < bytes.size() && !c.Send(bytes.substr(i, 1))) return elapsed();
    if (c.ClosedByPeer(every)) return elapsed();
  }
  return std::nullopt;
}

// A client that sends a byte now and then resets the library's inactivity
// timer for ever; a head must still be whole within its time-out (1 s here)
// of its first byte, and a body must keep ahead of the least rate (1000 B/s
// after a grace of 1 s here), else the connection is closed. Meanwhile
// other clients are answered, a body sent at three times the least rate is
// taken, and the cut requests are logged as timed out with no answer.
TEST_F(HTTPTimeoutTest, DrippingHeadsAndBodiesAreClosedWithinTheirLimits) {
  const std::string host = "Host: x\r\n";
  const std::string head = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
  std::string chunks;
  for (int i = 0; i < 50; i++) chunks += "1\r\nb\r\n";
  struct Case {
    const char* what;
    std::string first;  // sent at once
    std::string drip;   // then byte by byte
  } cases[] = {
      {"a new connection's head", "", head},
      {"the next head on a connection kept alive", head, head},
      {"a body of a declared length", "POST /hello?a HTTP/1.1\r\n" + host + "Content-Length: 50000\r\n\r\n",
       std::string(200, 'b')},
      {"a chunked body", "POST /hello?b HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", chunks},
      {"a body that stops", "POST /hello?c HTTP/1.1\r\n" + host + "Content-Length: 50000\r\n\r\n" +
                                std::string(100, 'b'),
       ""},
  };
  std::vector<std::optional<std::chrono::milliseconds>> closedAfter(std::size(cases));
  std::vector<std::thread> drips;
  for (size_t i = 0; i < std::size(cases); i++)
    drips.emplace_back([&, i] {
      Client c(port_);
      if (!cases[i].first.empty()) {
        c.Send(cases[i].first);
        if (cases[i].first == head && !c.Read()) return;  // the first request is answered
      }
      closedAfter[i] = dripUntilClosed(c, cases[i].drip, 200ms, 5s);
    });
  Client other(port_);
  auto answered = other.Do("GET", "/hello");
  Client steady(port_);
  ASSERT_TRUE(steady.Send("POST /hello?steady HTTP/1.1\r\n" + host + "Content-Length: 6000\r\n\r\n"));
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(steady.Send(std::string(300, 's')));
    std::this_thread::sleep_for(100ms);
  }
  auto taken = steady.Read();
  for (auto& t : drips) t.join();

  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "hello GET");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->body, "hello POST");
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(closedAfter[i]) << "still open after 5 s";
    EXPECT_GE(*closedAfter[i], 800ms);
  }
  std::lock_guard lk(logMu_);
  int cut = 0;
  for (const auto& done : log_) {
    if (done.Target == "/hello?a" || done.Target == "/hello?b" || done.Target == "/hello?c") {
      cut++;
      EXPECT_EQ(done.Status, 0) << done.Target;
      EXPECT_EQ(done.Ended, Outcome::TimedOut) << done.Target;
    }
  }
  EXPECT_EQ(cut, 3);
}

TEST_F(HTTPTimeoutTest, SilentAndIdleConnectionsCloseButQuietStreamsLive) {
  Client silent(port_);
  Client idle(port_);
  ASSERT_TRUE(idle.Do("GET", "/hello"));
  handler_->pingEvery = 1500ms;  // quieter than both time-outs
  Client stream(port_);
  ASSERT_TRUE(stream.Send(Client::Build(port_, "GET", "/stream")));
  EXPECT_TRUE(silent.ClosedByPeer(5s));
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  std::string got;
  EXPECT_TRUE(stream.ReadUntil(": ping\n", &got));
}

TEST(Listen, ATakenPortIsReportedTaken) {
  auto a = Listen("127.0.0.1", 0);
  ASSERT_TRUE(a);
  auto b = Listen("127.0.0.1", a->Port());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), Sprintf("listen tcp 127.0.0.1:%d: bind: Address already in use", a->Port()));
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
}

}  // namespace
}  // namespace cw::http
