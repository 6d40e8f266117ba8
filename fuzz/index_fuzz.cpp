// index::Decode of any bytes: a decoded index can be searched and encodes
// to a file that decodes to the same index (the same bytes again); Load of
// the same bytes as a file (templates kept in the file's buffer) gives the
// same index.
#include <vector>

#include "fuzz_util.h"
#include "internal/index/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cw;
  auto ix = index::Decode(fuzz::Bytes(data, size));
  if (!ix) return 0;
  const index::Index& x = **ix;
  CW_FUZZ_CHECK(x.Dim() > 0, "dimension");
  std::vector<float> window(size_t(x.Dim()));
  for (size_t i = 0; i < window.size(); i++) window[i] = float(int(i % 7) - 3);
  for (const auto& r : x.Search(window, 0)) {
    CW_FUZZ_CHECK(r.Score.Template >= 0, "a ranked item without its template");
    (void)x.ItemAt(r.Score.Template);
  }
  (void)x.Stats();
  for (const auto& id : x.Items()) (void)x.Threshold(id), (void)x.CooldownMs(id);

  auto bytes = x.Encode();
  CW_FUZZ_CHECK(bytes, "a decoded index does not encode: " + (bytes ? std::string() : bytes.error().Text()));
  auto loaded = index::Load(fuzz::WriteScratch("index.bin", fuzz::Bytes(data, size)));
  CW_FUZZ_CHECK(loaded, "bytes that decode do not load");
  auto loadedBytes = (*loaded)->Encode();
  CW_FUZZ_CHECK(loadedBytes && *loadedBytes == *bytes, "a loaded index differs from the decoded one");
  const auto a = x.Search(window, 0), b = (*loaded)->Search(window, 0);
  CW_FUZZ_CHECK(a.size() == b.size(), "a loaded index ranks other items");
  for (size_t i = 0; i < a.size(); i++)
    CW_FUZZ_CHECK(a[i].ID == b[i].ID && (a[i].Score.Value == b[i].Score.Value || a[i].Score.Value != a[i].Score.Value),
                  "a loaded index scores otherwise");
  // The file keeps the fingerprint of its document as written; only one in
  // the form the program writes (the parameters' own) reads back.
  auto own = x.Params().Fingerprint();
  if (!own || *own != x.Fingerprint()) return 0;
  auto back = index::Decode(*bytes);
  CW_FUZZ_CHECK(back, "an encoded index does not decode: " + (back ? std::string() : back.error().Text()));
  auto again = (*back)->Encode();
  CW_FUZZ_CHECK(again && *again == *bytes, "encoding is not stable");
  return 0;
}
