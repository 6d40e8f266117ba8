// The offline match: an uploaded recording ranked against the fingerprint
// index of a library file. It shares the index preparation with the live
// hub and never touches the live session.
#include <cmath>
#include <vector>

#include "internal/audio/audio.h"
#include "internal/base/canonical_audio.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/dsp/analyzer.h"
#include "internal/dsp/params.h"
#include "internal/live/identify.h"
#include "internal/server/answers.h"
#include "internal/server/handlers.h"
#include "internal/server/live_dto.h"
#include "internal/server/live_hub.h"
#include "internal/server/route_bodies.h"

namespace cw::server {
namespace {

// Cap on the hits written to "top". The full count is reported beside it, so 14 ranked items give
// ten hits and totalRanked 14.
constexpr size_t kMatchTop = 10;

struct upload {
  std::string data;
  std::string name;
};

// The recording of a match request: the form's "audio" file, or the raw body.
Result<upload> readAudioUpload(const Req& r) {
  // The content type alone picks the path. Anything that is not multipart is taken as a raw body,
  // whatever type it claims, and the converter decides whether it is audio.
  if (HasPrefix(r.ContentType(), "multipart/form-data")) {
    if (auto e = formError(r)) return Fail(*e);
    const http::FormFile* f = formFile(r, "audio");
    if (!f) return Fail("缺少必填字段 audio（wav 或 mp3 文件）");
    auto data = readFormFile(*f, kAudioLimit);
    if (!data) return Fail(Errorf("音频读取失败: %w", data.error()));
    if (data->empty()) return Fail("上传的音频文件为空");
    return upload{std::move(*data), uploadFileName(*f)};
  }
  auto data = readBody(r, kAudioLimit);
  if (!data) return Fail(Errorf("音频读取失败: %w", data.error()));
  if (data->empty()) return Fail("请求体为空（请上传 wav / mp3）");
  // A raw body carries no file name, so this fixed one goes to the converter and into input.file.
  return upload{std::move(*data), "audio"};
}

}  // namespace

// Answers 400 for what is wrong with the recording and 500 when the index cannot be prepared.
// Identify's refusals are 400 too, which includes an index without templates.
void handleMatch(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "POST") return methodNotAllowed(w, "POST");
  auto up = readAudioUpload(r);
  if (!up) return writeError(w, 400, up.error().Text());
  auto conv = audio::Convert(up->data, up->name);
  if (!conv) return writeError(w, 400, conv.error().Text());
  up->data.clear();
  const std::vector<float> samples(conv->Mono48k.begin(), conv->Mono48k.end());
  // Absent and blank parameters both become the empty name, which selects the open library.
  // Trimming comes first, so a path padded with spaces still names its file.
  const std::string library(TrimSpace(r.Query("library").value_or("")));
  auto prep = s.live().indexFor(library);
  if (!prep) return writeError(w, 500, prep.error().Text());
  auto res = live::Identify(prep->Index, samples, 0);
  if (!res) return writeError(w, 400, res.error().Text());
  // Must be read before the cut below, or totalRanked would stop at ten.
  const size_t ranked = res->Top.size();
  if (res->Top.size() > kMatchTop) res->Top.resize(kMatchTop);
  const index::IndexStats is = prep->Index->Stats();
  const double level = dsp::LevelDBFSOf(samples);
  writeJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject().Field("elapsedMs", res->ElapsedMs).Field("frames", res->Frames);
    j.Key("index").BeginObject();
    // "bytes" is templates times dim, widened to 64 bits before the multiplication: 2 templates of
    // 2048 give 4096.
    j.Field("algorithm", dsp::kAlgorithm)
        .Field("bytes", int64_t(is.Templates) * is.Dim)
        .Field("dim", is.Dim)
        .Field("fingerprint", prep->Index->Fingerprint())
        .Field("items", is.Items)
        .Field("library", prep->Library)
        .Field("path", prep->Path)
        .Field("rebuildWhy", prep->Reason)
        .Field("rebuilt", prep->Rebuilt)
        .Field("templates", is.Templates)
        .Field("totalRanked", int64_t(ranked));
    j.EndObject();
    j.Key("input").BeginObject();
    // Channels and sample rate are those of the upload itself, while seconds is counted on the
    // converted samples: 48000 of them make 1.
    j.Field("channels", conv->Source.Channels).Field("file", up->name);
    j.Key("levelDbfs");
    // Digital silence has no finite level, and writeFinite turns that into null, as JSON has no
    // number for it.
    writeFinite(j, level);
    j.Field("sampleRate", conv->Source.SampleRate).Field("seconds", double(samples.size()) / double(kCanonicalRate));
    j.EndObject();
    j.Key("top").BeginArray();
    for (const auto& h : res->Top) live::WriteHit(j, h);
    j.EndArray();
    j.Field("windows", res->Windows).EndObject();
  });
}

}  // namespace cw::server
