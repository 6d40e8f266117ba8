// config::Load of any settings file: what loads is valid, saves, and loads
// back as the same record.
#include "fuzz_util.h"
#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cw;
  const std::string path = fuzz::WriteScratch("config.json", fuzz::Bytes(data, size));
  auto c = config::Load(path);
  if (!c) return 0;
  CW_FUZZ_CHECK(c->Validate(), "a loaded record is not valid");
  CW_FUZZ_CHECK(c->Normalize() == *c, "a loaded record is not normalised");
  const std::string saved = fuzz::ScratchDir() + "/saved.json";
  auto st = c->Save(saved);
  CW_FUZZ_CHECK(st, "a loaded record does not save: " + (st ? std::string() : st.error().Text()));
  auto back = config::Load(saved);
  CW_FUZZ_CHECK(back, "a saved record does not load: " + (back ? std::string() : back.error().Text()));
  CW_FUZZ_CHECK(*back == *c, "the record changed through a save");
  return 0;
}
