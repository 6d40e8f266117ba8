// The fixture of the management server tests: a real server on 127.0.0.1
// (a port the system picks) over a temporary library and settings file,
// with its log captured, plus real WAV and PNG uploads. Used by tests only.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/base/testing.h"
#include "internal/config/config.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "internal/library/library.h"
#include "internal/draw/codec.h"
#include "internal/server/server.h"

namespace cw::server::testing {

namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::Multipart;
using http::testing::Reply;
using namespace std::chrono_literals;

// A PNG of w x h pixels in one colour.
inline std::string pngBytes(int w, int h, uint8_t red = 200) {
  draw::Image r(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = r.at(x, y);
      p[0] = red, p[1] = 40, p[2] = 90, p[3] = 255;
    }
  auto png = draw::EncodePNG(r);
  return png ? *png : std::string();
}

// A file of testdata/.
inline std::string testdata(const std::string& rel) {
  auto b = ReadFile(std::string(CW_TESTDATA_DIR) + "/" + rel);
  return b ? *b : std::string();
}

// A real recording: 96 kHz stereo 24-bit, converted to 48 kHz mono on upload.
inline std::string realWAV() { return testdata("audio/sox_96k_stereo_24bit.wav"); }

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    libPath_ = dir_ + "/data/library.cwz";
    cfgPath_ = dir_ + "/config.json";
    ASSERT_TRUE(config::Default().Save(cfgPath_));
    auto st = library::Open(libPath_);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = *st;
    auto cfg = config::Load(cfgPath_);
    ASSERT_TRUE(cfg);
    ServerOptions o;
    o.Store = store_;
    o.Logger = std::make_shared<Logger>(
        [this](std::string_view line) {
          std::lock_guard lk(logMu_);
          log_ += line;
          logCv_.notify_all();
        },
        Logger::None);
    o.Config = *cfg;
    o.ConfigPath = cfgPath_;
    srv_ = Server::New(std::move(o));
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }
  void TearDown() override {
    if (srv_) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
      (void)srv_->Shutdown(ctx);
      cancel();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::optional<Reply> get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    Client c(port_);
    return c.Do("GET", target, std::move(h));
  }
  std::optional<Reply> send(const std::string& method, const std::string& target, const std::string& body = "",
                            std::vector<std::pair<std::string, std::string>> h = {}) {
    Client c(port_);
    return c.Do(method, target, std::move(h), body);
  }
  std::optional<Reply> postForm(const std::string& target, const Multipart& m, const std::string& method = "POST") {
    return send(method, target, m.Body(), {{"Content-Type", m.ContentType()}});
  }
  // An item made through the API from the real WAV, with optional extras.
  std::string createItem(const std::string& name, Multipart extra = Multipart()) {
    extra.Field("name", name).File("audio", "clip.wav", realWAV(), "audio/wav");
    auto r = postForm("/api/items", extra);
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 201) << r->body;
    auto v = json::Parse(r->body);
    if (!v || !v->Find("id")) return "";
    return v->Find("id")->AsString();
  }

  static json::Value parse(const Reply& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  static std::string errorOf(const Reply& r) {
    auto v = json::Parse(r.body);
    if (!v || !v->Find("error")) return "<no error in " + r.body + ">";
    return v->Find("error")->AsString();
  }

  // Waits for a log line holding the text.
  bool logged(const std::string& text) {
    std::unique_lock lk(logMu_);
    return logCv_.wait_for(lk, 5s, [&] { return log_.find(text) != std::string::npos; });
  }
  std::string logText() {
    std::lock_guard lk(logMu_);
    return log_;
  }
  // Reopens the library file as a second reader would see it.
  std::shared_ptr<library::Store> reopen() {
    auto st = library::Open(libPath_);
    EXPECT_TRUE(st);
    return st ? *st : nullptr;
  }

  ::cw::testing::TempDir tmp_{"cwsrv"};  // goes last, after the server and the store
  const std::string dir_ = tmp_.Path();
  std::string libPath_, cfgPath_;
  std::shared_ptr<library::Store> store_;
  std::shared_ptr<Server> srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex logMu_;
  std::condition_variable logCv_;
  std::string log_;
};

}  // namespace cw::server::testing
