// The option parser of every command: arguments (separated by NUL in the
// input) against a set with one option of each kind, and the number and
// duration forms on each argument.
#include <sstream>
#include <vector>

#include "fuzz_util.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cw;
  std::vector<std::string> args;
  std::string_view in = fuzz::Bytes(data, size);
  for (;;) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  FlagSet fs("fuzz");
  std::ostringstream sink;
  fs.SetOutput(&sink);
  std::string* s = fs.String("device", "", "device name");
  bool* b = fs.Bool("json", false, "JSON output");
  int* n = fs.Int("top", 5, "results");
  int64_t* i = fs.Int64("frames", 0, "frames");
  double* f = fs.Float64("seconds", 5, "seconds");
  Duration* d = fs.DurationFlag("wait", Duration(0), "wait");
  auto st = fs.Parse(args);
  CW_FUZZ_CHECK(fs.Parsed(), "Parse left the set unparsed");
  if (st) {
    CW_FUZZ_CHECK(fs.NArg() <= args.size(), "more arguments than given");
    for (const auto& name : fs.Visited()) CW_FUZZ_CHECK(fs.IsSet(name), "visited but not set: " + name);
  }
  (void)s, (void)b, (void)n, (void)i, (void)f, (void)d;

  static const int bases[] = {0, 2, 8, 10, 16, 36};
  static const int bits[] = {8, 16, 32, 64};
  for (size_t k = 0; k < args.size() && k < 16; k++) {
    const std::string& a = args[k];
    const int base = bases[(a.size() + k) % std::size(bases)], bitSize = bits[k % std::size(bits)];
    if (auto v = ParseInt(a, base, bitSize)) {
      const int64_t lim = bitSize == 64 ? INT64_MAX : (int64_t(1) << (bitSize - 1)) - 1;
      CW_FUZZ_CHECK(*v <= lim && *v >= -lim - 1, "ParseInt out of its bit size");
    }
    (void)ParseFloat(a), (void)ParseBool(a);
    if (auto dur = ParseDuration(a)) {
      auto back = ParseDuration(FormatDuration(*dur));
      CW_FUZZ_CHECK(back && back->ns == dur->ns, "a duration does not read back: " + FormatDuration(*dur));
    }
  }
  return 0;
}
