// wav::Read over any bytes: read whole and through a reader that hands out
// a few bytes at a time, and scanned in memory, which must all give the
// same result; a file that reads has consistent facts and its 16-bit form
// reads back.
#include <cmath>
#include <cstring>

#include "fuzz_util.h"
#include "internal/wav/wav.h"

namespace {

using namespace cw;

class trickleReader final : public wav::Reader {
 public:
  explicit trickleReader(std::string_view data) : data_(data), pieces_(data, 70000) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, data_.size(), pieces_.Next()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  fuzz::Pieces pieces_;
};

bool sameSamples(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);
  wav::BytesReader whole(in);
  auto a = wav::Read(whole);
  trickleReader pieces(in);
  auto b = wav::Read(pieces);
  auto v = wav::Scan(in);
  CW_FUZZ_CHECK(bool(a) == bool(b), "read whole and in pieces disagree");
  CW_FUZZ_CHECK(bool(a) == bool(v), "Read and Scan disagree");
  if (!a) {
    CW_FUZZ_CHECK(a.error().Text() == b.error().Text(), a.error().Text() + " / " + b.error().Text());
    CW_FUZZ_CHECK(a.error().Text() == v.error().Text(), a.error().Text() + " / " + v.error().Text());
    return 0;
  }
  CW_FUZZ_CHECK(sameSamples(a->Samples, b->Samples), "samples differ between whole and pieces");
  // Scan gives Read's facts and the data that decodes to Read's samples.
  CW_FUZZ_CHECK(v->Info.SampleRate == a->SampleRate && v->Info.Channels == a->Channels &&
                    v->Info.Frames == a->Frames && v->Info.DurationSec == a->DurationSec &&
                    v->Info.Layout() == a->Layout(),
                "Scan's facts differ from Read's");
  auto decoded = wav::Decode(v->Data, v->Info);
  CW_FUZZ_CHECK(decoded && sameSamples(*decoded, a->Samples), "Scan's data decodes to other samples");
  CW_FUZZ_CHECK(a->Channels > 0 && a->BytesPerFrame > 0, "unusable format accepted");
  CW_FUZZ_CHECK(a->Frames == int64_t(a->Samples.size()) / a->Channels, "frame count");
  CW_FUZZ_CHECK(!std::isnan(a->DurationSec), "NaN duration");
  CW_FUZZ_CHECK(std::move(*a).Mono().size() == size_t(b->Frames), "mono length");
  (void)b->Layout();

  // The stored form of the same sound reads back with its rate and length.
  if (b->SampleRate >= 1 && b->SampleRate <= 0xFFFFFFFF && b->Channels <= 0xFFFF) {
    std::vector<int16_t> pcm(b->Samples.size());
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = wav::ClampInt16(b->Samples[i]);
    std::string out;
    wav::StringWriter w(out);
    auto st = wav::WriteInt16(w, b->SampleRate, b->Channels, pcm);
    CW_FUZZ_CHECK(st, "writing the 16-bit form: " + (st ? std::string() : st.error().Text()));
    wav::BytesReader back(out);
    auto c = wav::Read(back);
    CW_FUZZ_CHECK(c && c->SampleRate == b->SampleRate && c->Samples.size() == pcm.size(), "16-bit form reads back");
    (void)wav::StatsInt16(pcm, b->Channels);
  }
  return 0;
}
