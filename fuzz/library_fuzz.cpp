// library::Open of any file, then the round trip Open, Save, Open, Save,
// Open. Every save of an opened file succeeds, unless the file lists an
// entry whose bytes are nowhere in it: then every save refuses and leaves
// the file as it was. The first save changes one item and may repair (new
// names, placeholder icons, a sample that Open left out but that the
// entries written byte for byte now give) but never loses or invents an
// item or changes another one, and it keeps every entry that the input's
// central directory lists under another item's directory; from then on
// the file is stable: the same items, warnings and manifest every time.
// Every byte range of the input that no entry the items hold covers is in
// the first save's file, runs of them that lie side by side still side by
// side, and the bytes before the archive first.
// Reading the file for its samples (on two threads, in an order drawn from
// the input) and for its item order gives what Open gives.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "fuzz_util.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/records_json.h"
#include "internal/library/store_internal.h"
#include "internal/library/zip_archive.h"

namespace {

using namespace cw;
using namespace cw::library;

// The item's document with the names a save gives its entries.
std::string savedForm(Item it) {
  for (size_t i = 0; i < it.Samples.size(); i++) it.Samples[i].File = SampleFile(int64_t(i) + 1);
  for (size_t i = 0; i < it.DisplayHints.size(); i++)
    if (!it.HintIcon(int64_t(i)).empty()) it.DisplayHints[i].Icon = HintFile(int64_t(i));
  auto doc = encodeItem(it);
  CW_FUZZ_CHECK(doc, "encoding an item that was read");
  return *doc;
}

// Sample files of each item that the file could not give, by item id.
using Dropped = std::map<std::string, std::set<std::string>>;

// With mended, b may hold samples after a's that a left out (mended lists
// them), and no others.
void expectSameItems(const Store& a, const Store& b, const char* step, const Dropped* mended = nullptr) {
  CW_FUZZ_CHECK(a.Order() == b.Order(), std::string(step) + ": items or their order changed");
  for (const auto& id : a.Order()) {
    auto x = a.Get(id), y = b.Get(id);
    CW_FUZZ_CHECK(x && y, std::string(step) + ": item in the order but not in the store");
    if (mended && y->Samples.size() > x->Samples.size()) {
      for (size_t i = x->Samples.size(); i < y->Samples.size(); i++) {
        auto d = mended->find(id);
        CW_FUZZ_CHECK(d != mended->end() && d->second.contains(y->Samples[i].File),
                      std::string(step) + ": item " + id + " gained a sample that was not left out");
      }
      y->Samples.resize(x->Samples.size());
      y->sampleWAV.resize(x->Samples.size());
    }
    CW_FUZZ_CHECK(savedForm(*x) == savedForm(*y), std::string(step) + ": item " + id + " changed");
    CW_FUZZ_CHECK(x->IconPNG() == y->IconPNG(), std::string(step) + ": icon changed");
    for (size_t i = 0; i < x->Samples.size(); i++)
      CW_FUZZ_CHECK(x->SampleWAV(int64_t(i)) == y->SampleWAV(int64_t(i)), std::string(step) + ": sample changed");
    for (size_t i = 0; i < x->DisplayHints.size(); i++)
      CW_FUZZ_CHECK(x->HintIcon(int64_t(i)) == y->HintIcon(int64_t(i)), std::string(step) + ": hint picture changed");
  }
}

std::vector<std::string> skippedDirs(const Store& st) {
  std::vector<std::string> ids;
  for (const auto& w : st.Warnings())
    if (w.Message == "缺少 meta.json，条目已跳过" || HasPrefix(w.Message, "meta.json 解析失败")) ids.push_back(w.Item);
  return ids;
}

std::vector<std::string> texts(const Store& st) {
  std::vector<std::string> out;
  for (const auto& w : st.Warnings()) out.push_back(w.Item + ": " + w.Message);
  return out;
}

struct keepingSink final : SampleSink {
  std::vector<std::string> wavs;
  std::mutex mu;
  void Entries(size_t count, size_t) override { wavs.assign(count, ""); }
  void Sample(size_t entry, size_t, std::string_view wav) override {
    std::lock_guard lock(mu);
    wavs[entry] = std::string(wav);
  }
};

Dropped expectReadsAgree(const Store& st, bool lastFirst) {
  Dropped dropped;
  auto order = ReadOrder(st.Path());
  CW_FUZZ_CHECK(order && *order == st.Order(), "the order read alone differs from Open's");
  keepingSink sink;
  auto listing = ReadSamples(st.Path(), sink, {2, lastFirst});
  CW_FUZZ_CHECK(listing, "a file that opens cannot be read for its samples");
  CW_FUZZ_CHECK(listing->Items.size() == st.Order().size(), "reading for samples: other items");
  for (size_t k = 0; k < listing->Items.size(); k++) {
    const ListedItem& li = listing->Items[k];
    auto it = st.Get(st.Order()[k]);
    CW_FUZZ_CHECK(it && li.Dir == st.Order()[k], "reading for samples: another order");
    for (const auto& d : li.Dropped) dropped[li.Dir].insert(d.File);
    CW_FUZZ_CHECK(li.Item.Samples.size() == it->Samples.size() && li.SampleEntry.size() == it->Samples.size(),
                  "reading for samples: other samples");
    for (size_t i = 0; i < it->Samples.size(); i++)
      CW_FUZZ_CHECK(li.Item.Samples[i].File == it->Samples[i].File &&
                        sink.wavs[li.SampleEntry[i]] == it->SampleWAV(int64_t(i)).str(),
                    "reading for samples: a sample differs");
  }
  return dropped;
}

// How many entries of the archive at path lie under each item directory.
std::map<std::string, size_t> entriesByItemDir(const std::string& path) {
  std::map<std::string, size_t> out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sb {};
  CW_FUZZ_CHECK(fd.Valid() && ::fstat(fd.Get(), &sb) == 0, "the scratch file cannot be opened");
  auto zr = ZipReader::Open(fd.Get(), int64_t(sb.st_size));
  if (!zr) return out;
  for (const auto& e : (*zr)->Entries()) {
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!HasPrefix(name, "items/")) continue;
    const size_t slash = name.find('/', 6);
    if (slash == std::string::npos || slash == 6) continue;
    const std::string id = name.substr(6, slash - 6);
    if (id == "." || id == ".." || !ValidUTF8(id) ||
        std::any_of(id.begin(), id.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; }))
      continue;
    out[id]++;
  }
  return out;
}

// Where the archive of the file at path starts: its first local header, or
// its directory.
uint64_t archiveStart(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sb {};
  CW_FUZZ_CHECK(fd.Valid() && ::fstat(fd.Get(), &sb) == 0, "the scratch file cannot be opened");
  auto zr = ZipReader::Open(fd.Get(), int64_t(sb.st_size));
  CW_FUZZ_CHECK(zr, "a file that opened as a library is no archive");
  const auto headers = (*zr)->LocalHeaders();
  return headers.empty() ? (*zr)->DirectoryStart() : headers.front();
}

bool unsaveable(const Store& st) {
  const auto warnings = st.Warnings();
  return std::any_of(warnings.begin(), warnings.end(),
                     [](const Warning& w) { return w.Message.find("的数据不在文件里") != std::string::npos; });
}

std::shared_ptr<Store> saveAndOpen(Store& st, const char* step) {
  auto saved = st.Save();
  CW_FUZZ_CHECK(saved, std::string(step) + ": an opened library cannot be saved: " +
                           (saved ? std::string() : saved.error().Text()));
  auto again = Open(st.Path());
  CW_FUZZ_CHECK(again, std::string(step) + ": a saved library does not open: " +
                           (again ? std::string() : again.error().Text()));
  return *again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteScratch("library.cwz", fuzz::Bytes(data, size));
  auto opened = Open(path);
  if (!opened) return 0;
  Store& a = **opened;
  (void)a.Stats();
  const Dropped dropped = expectReadsAgree(a, size % 2 == 1);
  if (unsaveable(a)) {
    CW_FUZZ_CHECK(!a.Save(), "an entry with no bytes in the file was dropped by a save");
    CW_FUZZ_CHECK(ReadFile(path).value_or("") == fuzz::Bytes(data, size), "a refused save changed the file");
    return 0;
  }

  // One item changed; every other item directory keeps all its entries.
  const auto listed = entriesByItemDir(path);
  std::string changed;
  if (!a.Order().empty()) {
    changed = a.Order().front();
    auto u = a.Update(changed, [](Item& it) -> Status {
      it.Name += " (changed)";
      return {};
    });
    CW_FUZZ_CHECK(u, "renaming an item that was read");
  }
  const auto spans = StoreAccess::KeptSpans(a);
  const uint64_t archiveAt = archiveStart(path);
  auto b = saveAndOpen(a, "first save");
  const auto written = entriesByItemDir(path);
  const std::string input(fuzz::Bytes(data, size)), output = ReadFile(path).value_or("");
  uint64_t lead = 0;  // the kept bytes before the archive, which stay first
  for (const auto& [at, length] : spans)
    if (at < archiveAt) lead = at + length;
  CW_FUZZ_CHECK(std::string_view(output).starts_with(std::string_view(input).substr(0, size_t(lead))),
                "first save: the bytes before the archive are no longer first");
  for (size_t k = 0; k < spans.size();) {
    uint64_t end = spans[k].first + spans[k].second;
    size_t next = k + 1;
    while (next < spans.size() && spans[next].first == end && end != archiveAt) end += spans[next++].second;
    CW_FUZZ_CHECK(end <= input.size(), "a kept range lies outside the input");
    CW_FUZZ_CHECK(output.find(std::string_view(input).substr(size_t(spans[k].first), size_t(end - spans[k].first))) !=
                      std::string::npos,
                  "first save: bytes of the input that no item holds were lost");
    k = next;
  }
  for (const auto& [id, n] : listed) {
    if (id == changed) continue;
    auto w = written.find(id);
    CW_FUZZ_CHECK(w != written.end() && w->second >= n, "first save: an entry of item directory " + id + " was lost");
  }
  expectSameItems(a, *b, "first save", &dropped);
  auto before = skippedDirs(a), after = skippedDirs(*b);
  CW_FUZZ_CHECK(std::all_of(after.begin(), after.end(),
                            [&](const std::string& id) { return std::count(before.begin(), before.end(), id) > 0; }),
                "first save: a directory became unloadable");

  auto c = saveAndOpen(*b, "second save");
  expectSameItems(*b, *c, "second save");
  CW_FUZZ_CHECK(texts(*b) == texts(*c), "second save: the warnings changed");
  auto mb = encodeManifest(b->Manifest()), mc = encodeManifest(c->Manifest());
  CW_FUZZ_CHECK(mb && mc && *mb == *mc, "second save: the manifest changed");
  return 0;
}
