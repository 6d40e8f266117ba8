// The sample routes (add, delete, play back), the item's icon and its
// grid-hint pictures, and the reading of an uploaded recording.
#include <cmath>

#include "internal/base/canonical_audio.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/http/content.h"
#include "internal/library/pictures.h"
#include "internal/server/answers.h"
#include "internal/server/dto.h"
#include "internal/server/handlers.h"

namespace cw::server {
namespace {

// Whole milliseconds, halves up; 0 when not finite.
double roundMillis(double seconds) {
  // NaN or an infinite duration would pass straight through floor and reach the stored lengths, so
  // it becomes 0 here.
  if (!std::isfinite(seconds)) return 0;
  // 2.0625 s gives 2062.5, then 2063 after adding 0.5 and flooring, and so 2.063.
  return std::floor(seconds * 1000 + 0.5) / 1000;
}

// Shared by the recording, the icon and the hint pictures. Callers pass the item's UpdatedAt, so
// the time given is that of the whole item, not of the one picture or recording.
void serveBytes(Resp& w, const Req& r, const char* type, const library::SharedBytes& bytes, SysTime modTime) {
  w.Header().Set("Content-Type", type);
  // A cache may keep the bytes but must revalidate them before reuse. The paths name an item and a
  // position, so the content behind the same path can change.
  w.Header().Set("Cache-Control", "no-cache");
  http::ServeContent(r, w, bytes.share(), modTime);
}

bool readMethod(const Req& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

}  // namespace

http::BodyRule addSampleBody() {
  // The form as a whole may exceed the recording's own limit by kFormSlack, which leaves room for
  // part headers and text fields such as offsetS.
  return formBody(kAudioLimit + kFormSlack, [](std::string_view f) { return f == "audio" ? kAudioLimit : 0; });
}

Result<audio::Converted> convertUpload(const http::FormFile& f) {
  auto data = readFormFile(f, kAudioLimit);
  if (!data) return Fail(Errorf("音频读取失败: %w", data.error()));
  if (data->empty()) return Fail("上传的音频文件为空");
  std::string name = uploadFileName(f);
  return audio::Convert(*data, name.empty() ? "audio" : name);
}

// Builds the record stored beside the converted WAV. Origin describes the file as uploaded, while
// the Stored fields and Frames describe the mono result, so the two frame counts differ after
// resampling. A stereo file at another rate sets both Resampled and Downmixed; a mono file at
// kCanonicalRate sets neither.
library::Sample newSample(const audio::Converted& c, double offsetS) {
  library::Sample s;
  s.OffsetS = offsetS;
  s.LenS = roundMillis(c.Source.DurationS);
  s.Source = "upload";
  s.AddedAt = Now();
  s.Origin.FileName = c.Source.FileName;
  s.Origin.Container = c.Source.Container;
  s.Origin.FormatTag = c.Source.FormatTag;
  s.Origin.SampleRate = c.Source.SampleRate;
  s.Origin.Channels = c.Source.Channels;
  s.Origin.BitsPerSample = c.Source.BitsPerSample;
  s.Origin.DurationS = roundMillis(c.Source.DurationS);
  s.Origin.Frames = c.Source.Frames;
  s.Origin.Bytes = c.Source.Bytes;
  s.Origin.Resampled = c.Source.SampleRate != kCanonicalRate;
  s.Origin.Downmixed = c.Source.Channels != 1;
  s.StoredRate = kCanonicalRate;
  s.StoredChans = 1;
  s.StoredBits = 16;
  s.Frames = int64_t(c.Mono48k.size());
  return s;
}

// The text after "samples/" picks the action: empty means add, a .wav ending means playback, and a
// bare number means delete.
void handleSample(Server& s, Resp& w, const Req& r, const std::string& id, const std::string& text) {
  const std::string t(TrimSpace(text));
  if (t.empty()) {
    if (r.Method() == "POST") return handleAddSample(s, w, r, id);
    return methodNotAllowed(w, "POST");
  }
  if (HasSuffix(ToLower(t), ".wav")) {
    std::string cut = t;
    if (HasSuffix(cut, ".wav")) cut.resize(cut.size() - 4);
    if (HasSuffix(cut, ".WAV")) cut.resize(cut.size() - 4);
    if (readMethod(r)) return serveSampleWAV(s, w, r, id, cut);
    return methodNotAllowed(w, "GET");
  }
  if (r.Method() != "DELETE") return methodNotAllowed(w, "DELETE");
  auto n = ParseInt(t);
  if (!n || *n <= 0) return writeError(w, 400, "样本序号必须是正整数: " + t);
  // Paths count samples from 1 and the store from 0, so samples/1 deletes index 0. The upper bound
  // is not checked here; a refusal by the store is answered through writeStoreError.
  if (auto st = s.store().DeleteSample(id, *n - 1); !st) return writeStoreError(w, st.error());
  if (auto st = s.store().Save(); !st) return writeSaveError(w, st.error());
  s.logger().Printf("[api] DELETE /api/items/%s/samples/%d ok", id, *n);
  // Read again after the change so that the answer shows the item without the deleted sample.
  // Another request may have removed the item meanwhile, hence the second 404.
  auto it = s.store().Get(id);
  if (!it) return writeError(w, 404, "条目不存在: " + id);
  writeJSON(w, 200, itemDTO(*it));
}

void handleAddSample(Server& s, Resp& w, const Req& r, const std::string& id) {
  // Must come before the form checks: the router gives a missing item the default body rule
  // instead of the form rule, and the client should hear about the item, not about a missing
  // field.
  if (!s.store().Get(id)) return writeError(w, 404, "条目不存在: " + id);
  // Checked before looking for the audio part, so that a broken form is reported as such and not
  // as a missing field.
  if (auto err = formError(r)) return writeError(w, 400, err->Text());
  const http::FormFile* f = formFile(r, "audio");
  if (!f) return writeError(w, 400, "缺少必填字段 audio（wav 或 mp3 文件）");
  auto conv = convertUpload(*f);
  if (!conv) return writeError(w, 400, conv.error().Text());
  const double offset = parseFloatDefault(formValue(r, "offsetS"), 0);
  // The store receives the converted WAV, not the uploaded bytes, with a record made from the same
  // conversion.
  auto added = s.store().AddSample(id, conv->WAV, newSample(*conv, offset));
  if (!added) return writeStoreError(w, added.error());
  if (auto st = s.store().Save(); !st) return writeSaveError(w, st.error());
  s.logger().Printf("[api] POST /api/items/%s/samples ok samples=%d", id, added->Samples.size());
  auto it = s.store().Get(id);
  if (!it) return writeError(w, 404, "条目不存在: " + id);
  writeJSON(w, 201, itemDTO(*it));
}

void serveSampleWAV(Server& s, Resp& w, const Req& r, const std::string& id, const std::string& text) {
  auto n = ParseInt(text);
  if (!n || *n < 1) return writeError(w, 400, "样本序号必须是正整数: " + text);
  auto it = s.store().Get(id);
  if (!it) return writeError(w, 404, "条目不存在: " + id);
  const int64_t count = int64_t(it->Samples.size());
  // With 3 samples, 1 to 3 pass and become indexes 0 to 2, while 4 is answered with 404. This
  // keeps the index below in range.
  if (*n > count) return writeError(w, 404, Sprintf("条目 %s 只有 %d 个样本，请求的是第 %d 个", id, count, *n));
  library::SharedBytes wav = it->SampleWAV(*n - 1);
  if (wav.empty()) return writeError(w, 404, "样本数据缺失");
  w.Header().Set("Accept-Ranges", "bytes");
  serveBytes(w, r, "audio/wav", wav, it->UpdatedAt);
}

void handleIcon(Server& s, Resp& w, const Req& r, const std::string& id) {
  if (!readMethod(r)) return methodNotAllowed(w, "GET");
  auto it = s.store().Get(id);
  if (!it) return writeError(w, 404, "条目不存在: " + id);
  if (it->iconPNG.empty()) return writeError(w, 404, "条目 " + id + " 没有图标");
  serveBytes(w, r, "image/png", it->iconPNG, it->UpdatedAt);
}

void handleHintIcon(Server& s, Resp& w, const Req& r, const std::string& id, const std::string& text) {
  if (!readMethod(r)) return methodNotAllowed(w, "GET");
  auto n = ParseInt(text);
  // Hints are numbered from 0 in the path, unlike samples, so 0 is valid and the number is used as
  // the index unchanged. With 4 hints, 0 to 3 pass.
  if (!n || *n < 0) return writeError(w, 400, "格子序号无效: " + text);
  auto it = s.store().Get(id);
  if (!it) return writeError(w, 404, "条目不存在: " + id);
  const int64_t hints = int64_t(it->DisplayHints.size());
  if (*n >= hints) return writeError(w, 404, Sprintf("条目 %s 只有 %d 条格子对照", id, hints));
  library::SharedBytes png = it->HintIcon(*n);
  // A hint can exist without a picture of its own, which is a different 404 from a number out of
  // range.
  if (png.empty()) return writeError(w, 404, "该格子还没有单独的图片");
  serveBytes(w, r, "image/png", png, it->UpdatedAt);
}

}  // namespace cw::server
