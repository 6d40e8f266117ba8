/*
 * Keeps candidates as pairs of files in one directory, a WAV and a JSON record named by the same
 * id, with the directory itself as the only index. Add writes the audio first and the record last,
 * so listing, which goes by the records, finds a candidate only once its audio is in place. Ids
 * join a running number, picked up from the file names on opening, with a time stamp. Ids from
 * callers are checked before they become paths, and Prune removes orphaned audio, surplus consumed
 * pairs and the oldest candidates. Methods ending in Locked expect the caller to hold mu.
 */
#include "internal/recall/store.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>

#include "internal/base/canonical_audio.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/recall/ring.h"
#include "internal/recall/store_internal.h"
#include "internal/wav/wav.h"

namespace cw::recall {

const Error ErrCandidateNotFound = Error::Sentinel("候选项不存在");

namespace {

constexpr int kDefaultMaxFiles = 200;
constexpr int kMaxMaxFiles = 5000;
// Names taken by other processes between our scan and our save; after each
// clash the directory is scanned again, so a few tries are plenty.
constexpr int kMaxClashes = 16;

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Folds ASCII letters of s only, so the suffix has to be passed in lower case.
bool hasSuffixFold(std::string_view s, std::string_view lowerSuffix) {
  if (s.size() < lowerSuffix.size()) return false;
  std::string_view tail = s.substr(s.size() - lowerSuffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lowerSuffix[i]) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Puts the id in the text and keeps the sentinel as the cause, so a missing candidate can be told
// from other failures.
Error notFound(std::string_view id) {
  return Error::WithCause(Sprintf("%s: %s", ErrCandidateNotFound.Text(), id), ErrCandidateNotFound);
}

struct dirEntry {
  std::string name;
  bool isDir = false;
};

// The directory's entries in name order.
Result<std::vector<dirEntry>> readDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(ErrnoError("open", dir, ec.value()));
  std::vector<dirEntry> out;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it is the one that reports the error.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(ErrnoError("readdirent", dir, ec.value()));
    std::error_code e2;
    // If the type can't be determined the entry counts as a file; e2 keeps that failure from
    // ending the scan.
    out.push_back({it->path().filename().string(), it->is_directory(e2)});
  }
  if (ec) return Fail(ErrnoError("readdirent", dir, ec.value()));
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

// The candidate record with its fields in their JSON order: the one list
// that the metadata writer and reader go through. Its time is read in its
// place in the list, and the zero time is not special (the default rules).
struct candidateRecord {
  template <json::RecordOf<Candidate> C, class V>
  static void Fields(C& c, V&& visit) {
    // These keys are the format on disk. Renaming one turns the value in existing records into an
    // unknown key, which decoding skips without an error.
    visit("id", c.ID);
    visit("file", c.File);
    visit("seconds", c.Seconds);
    visit("peakDbfs", c.PeakDBFS);
    visit("silent", c.Silent);
    visit("frames", c.Frames);
    visit("createdAt", c.CreatedAt);
    visit("guessId", c.GuessID, json::Written::UnlessEmpty);
    visit("guessName", c.GuessName, json::Written::UnlessEmpty);
    // A score of 0 counts as empty and is left out; guessScoreValid, written beside it, still
    // tells that there was a guess.
    visit("guessScore", c.GuessScore, json::Written::UnlessEmpty);
    visit("guessScoreValid", c.GuessScoreValid, json::Written::UnlessEmpty);
    visit("source", c.Source, json::Written::UnlessEmpty);
  }
};

// Returns the document with a final newline, or the error's text when *ok is false; the caller has
// to look at *ok before using the string.
std::string encodeCandidate(const Candidate& c, bool* ok) {
  auto text = json::EncodeRecord<candidateRecord>(c);
  *ok = text.has_value();
  return text ? *text + "\n" : text.error().Text();
}

// Leniently: keys it does not know are ignored, absent and null ones leave
// the field. The first fault in field order is told.
Status decodeCandidate(std::string_view text, Candidate& c) {
  return json::DecodeRecord<candidateRecord>(text, "", "the candidate record", c);
}

// Sequence numbers hand out ids, so a bad read of one can only shift the
// numbering, never touch a file.
int64_t maxSeqIn(const std::vector<dirEntry>& entries) {
  int64_t best = 0;
  for (const auto& e : entries) {
    // A name ending in .used.wav passes this test as well, so the numbers of consumed candidates
    // are not given out again while their audio is there.
    if (e.isDir || !hasSuffixFold(e.name, ".wav")) continue;
    std::string_view base = std::string_view(e.name).substr(0, e.name.size() - 4);
    size_t dash = base.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    std::string_view digits = base.substr(0, dash);
    // Any 18-digit number fits in int64_t; a longer run could make std::stoll throw.
    if (!allDigits(digits) || digits.size() > 18) continue;
    best = std::max<int64_t>(best, std::stoll(std::string(digits)));
  }
  return best;
}

}  // namespace

// ---- helpers shared with the tests ----

Status validateID(std::string_view id) {
  // The allowed characters leave out the dot and the slash, so an accepted id can neither name a
  // parent directory nor add a path component.
  if (id.empty()) return Fail("候选项 id 为空");
  if (id.size() > 64) return Fail("候选项 id 太长（最多 64 个字符）");
  for (size_t i = 0; i < id.size();) {
    char c = id[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      ++i;
      continue;
    }
    // Takes the whole UTF-8 character, so the message does not quote a lone byte of it.
    size_t width = 1;
    DecodeRune(id, i, &width);
    return Fail(Sprintf("候选项 id 含非法字符 %q", id.substr(i, width)));
  }
  return {};
}

// Accepts at least six digits, a dash, and 15 characters made of eight digits, a dash and six
// digits, as in 000042-20261214-092555. Only the shape is checked, not whether date and time
// exist. The first part may grow past six digits, because %06d pads but does not cut. The length
// test has to come before rest[8] is read.
bool isCandidateID(std::string_view id) {
  size_t d1 = id.find('-');
  if (d1 == std::string_view::npos || d1 < 6) return false;
  std::string_view rest = id.substr(d1 + 1);
  return allDigits(id.substr(0, d1)) && rest.size() == 15 && rest[8] == '-' && allDigits(rest.substr(0, 8)) &&
         allDigits(rest.substr(9));
}

// Non-finite values become 0, since JSON has no way to write NaN or infinity.
double round2(double x) { return std::isfinite(x) ? std::round(x * 100) / 100 : 0; }
double round4(double x) { return std::isfinite(x) ? std::round(x * 10000) / 10000 : 0; }

namespace {

// An id a caller may name: well-formed, and of the form the store gives out,
// so no other file of the directory can be reached through it.
Status checkCallerID(std::string_view id) {
  // Malformed text gets its own message; a well-formed id of another shape is reported as not
  // found, just like a candidate that does not exist.
  CW_TRY(validateID(id));
  if (!isCandidateID(id)) return Fail(notFound(id));
  return {};
}

}  // namespace

// ---- opening ----

Result<std::shared_ptr<Store>> newStoreWith(std::string_view dirText, int maxFiles, FileCalls& calls) {
  // Opens a store: the directory text is trimmed, made absolute and created if need be, the limit
  // is brought into range, and the numbering starts after the highest number found. The absolute
  // path keeps the store on its directory if the process later changes its working directory.
  std::string_view trimmed = TrimSpace(dirText);
  if (trimmed.empty()) return Fail("候选项目录为空");
  std::string abs;
  {
    // Quotes the text as the caller gave it, before trimming.
    auto bad = [&](const Error& cause) { return Fail(Errorf("候选项目录无效 %q: %w", dirText, cause)); };
    if (auto st = CheckPath(trimmed); !st) return bad(st.error());
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(std::string(trimmed)), ec);
    if (ec) return bad(Error(ec.message()));
    // Normalising can leave a trailing slash, as /a/b/.. becomes /a/; the loop below strips it but
    // keeps a bare root.
    abs = p.lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  }
  if (auto st = MkdirAll(abs); !st) return Fail(Errorf("创建候选项目录 %s 失败: %w", abs, st.error()));
  // 0 and negative limits mean the default of 200, and 9000 is cut to 5000, so maxFiles is at
  // least 1 from here on.
  if (maxFiles <= 0) maxFiles = kDefaultMaxFiles;
  if (maxFiles > kMaxMaxFiles) maxFiles = kMaxMaxFiles;
  std::shared_ptr<Store> s(new Store(abs, maxFiles, calls));
  // In a directory without numbered WAV files this gives 0, and the first candidate gets 000001.
  s->seq = s->scanSeq();
  return s;
}

Result<std::shared_ptr<Store>> NewStore(std::string_view dir, int maxFiles) {
  return newStoreWith(dir, maxFiles, FileCalls::System());
}

Store::Store(std::string d, int m, FileCalls& c) : dir(std::move(d)), maxFiles(m), calls(c) {}

// An unreadable directory counts as 0 rather than as an error; Add then meets any names already
// taken as clashes and moves on.
int64_t Store::scanSeq() const {
  auto entries = readDir(dir);
  return entries ? maxSeqIn(*entries) : 0;
}

std::string Store::pathOf(std::string_view name) const { return (std::filesystem::path(dir) / name).string(); }
std::string Store::wavPath(std::string_view id) const { return pathOf(std::string(id) + ".wav"); }
std::string Store::jsonPath(std::string_view id) const { return pathOf(std::string(id) + ".json"); }
std::string Store::usedWAVPath(std::string_view id) const { return pathOf(std::string(id) + ".used.wav"); }
std::string Store::usedJSONPath(std::string_view id) const { return pathOf(std::string(id) + ".used.json"); }

// ---- writing ----

namespace {

// The texts of one file's steps; the last one takes the target path.
struct stepTexts {
  const char* create;
  const char* sync;
  const char* close;
  const char* install;
};
constexpr stepTexts kWAVSteps{"创建候选音频临时文件失败: %w", "同步候选音频失败: %w", "关闭候选音频失败: %w",
                              "安装候选音频 %s 失败: %w"};
constexpr stepTexts kJSONSteps{"创建候选项元数据临时文件失败: %w", "同步候选项元数据失败: %w",
                               "关闭候选项元数据失败: %w", "安装候选项元数据 %s 失败: %w"};

// A failed creation in the texts of its file; the writer's own failures
// carry theirs already. *clash tells a name another writer holds.
Status stepFailure(const WriteFailure& f, const stepTexts& t, const std::string& path, bool* clash) {
  // Only the last two steps can report a clash. An error from an earlier step leaves *clash
  // untouched, so the caller has to set it to false beforehand.
  switch (f.Step) {
    case WriteStep::Create: return Fail(Errorf(t.create, f.Err));
    case WriteStep::Write: return Fail(f.Err);
    case WriteStep::Sync: return Fail(Errorf(t.sync, f.Err));
    case WriteStep::Close: return Fail(Errorf(t.close, f.Err));
    case WriteStep::Move:
    case WriteStep::SyncDir: break;
  }
  *clash = IsExist(f.Err);
  return Fail(Errorf(t.install, path, f.Err));
}

}  // namespace

Status Store::writeWAVAtomic(const std::string& path, std::span<const int16_t> samples, bool* clash) const {
  // Temporary names end in .tmp, so numbering, listing and pruning, which go by .wav and .json,
  // pass over them.
  auto st = AtomicCreate(
      path, ".cand-*.wav.tmp",
      [&](int fd) -> Status {
        wav::FdWriter out(fd, path);
        wav::BufferedWriter w(out);
        if (auto s = wav::WriteInt16(w, kCanonicalRate, 1, samples); !s) return Fail(Errorf("写入候选音频失败: %w", s.error()));
        // The flush belongs inside this callback: samples still in the buffer have to reach the
        // file before the later steps, and a failure here can still be reported.
        if (auto f = w.Flush(); !f) return Fail(Errorf("刷新候选音频失败: %w", f.error()));
        return {};
      },
      calls);
  if (st) return {};
  return stepFailure(st.error(), kWAVSteps, path, clash);
}

Status Store::writeFileAtomic(const std::string& path, std::string_view data, bool* clash) const {
  auto st = AtomicCreate(
      path, ".cand-*.json.tmp",
      [&](int fd) -> Status {
        if (auto s = WriteAll(fd, data); !s) return Fail(Errorf("写入候选项元数据失败: %w", s.error()));
        return {};
      },
      calls);
  if (st) return {};
  return stepFailure(st.error(), kJSONSteps, path, clash);
}

// Writes one candidate under the next free number and returns it as stored. The lock is held
// throughout, so saves within this store can't take the same number; other processes are noticed
// by a name that already exists, and the loop then tries a later number.
Result<Candidate> Store::Add(std::span<const int16_t> samples, std::string_view guessID, std::string_view guessName,
                             double guessScore, std::string_view source) {
  if (samples.empty()) return Fail("候选音频为空（环形缓冲里还没有音频）");
  // Taken before waiting for the lock, so the stamp tells when the save was asked for, not when
  // its turn came.
  const SysTime now = Now();
  std::lock_guard lock(mu);

  const wav::LevelStats st = wav::StatsInt16(samples, 1);
  Candidate c;
  c.Seconds = double(samples.size()) / kCanonicalRate;
  c.Silent = st.Silent;
  c.Frames = int64_t(samples.size());
  c.CreatedAt = now;
  c.GuessID = std::string(TrimSpace(guessID));
  c.GuessName = std::string(TrimSpace(guessName));
  c.Source = std::string(source);
  // A silent clip has no finite peak and gets 0; readers have to look at Silent first, as Describe
  // does.
  c.PeakDBFS = (!st.Silent && std::isfinite(st.PeakDBFS)) ? round2(st.PeakDBFS) : 0;
  // Without an id a passed score is dropped, so a score is never stored without saying what it
  // belongs to.
  if (!c.GuessID.empty()) {
    c.GuessScoreValid = true;
    c.GuessScore = round4(guessScore);
  }
  const std::string stamp = FormatTime(now, "%Y%m%d-%H%M%S", true);

  std::optional<Error> lastClash;
  for (int attempt = 0; attempt < kMaxClashes; ++attempt) {
    // seq moves only on success or after a clash, so a save that fails otherwise leaves its number
    // free.
    const int64_t number = seq + 1;
    c.ID = Sprintf("%06d-%s", number, stamp);
    c.File = wavPath(c.ID);
    bool clash = false;
    if (auto w = writeWAVAtomic(c.File, samples, &clash); !w) {
      if (!clash) return Fail(w.error());
      // Another process saved under this number: continue after its files.
      seq = std::max(number, scanSeq());
      lastClash = w.error();
      continue;
    }
    bool encoded = false;
    std::string doc = encodeCandidate(c, &encoded);
    if (!encoded) {
      (void)removeFile(c.File);
      return Fail(Errorf("序列化候选项元数据失败: %w", Error(doc)));
    }
    // clash is still false here, because the audio was written without a failure. If this write
    // fails, the WAV has to go too: the next try uses another id and would leave it orphaned.
    if (auto j = writeFileAtomic(jsonPath(c.ID), doc, &clash); !j) {
      (void)removeFile(c.File);
      if (!clash) return Fail(j.error());
      // A scan would not help here, as it reads numbers from WAV names only; stepping by one gets
      // past the stray file.
      seq = number;  // a stray metadata file holds this number's name
      lastClash = j.error();
      continue;
    }
    seq = number;
    return c;
  }
  // Set whenever the loop runs out, since each try that does not return records its clash first.
  return Fail(*lastClash);
}

// ---- reading ----

Result<Candidate> Store::getLocked(std::string_view id) const {
  const std::string path = jsonPath(id);
  auto text = ReadFile(path);
  if (!text) {
    // Only a missing record means not found; permission or read errors keep their own cause.
    if (IsNotExist(text.error())) return Fail(notFound(id));
    return Fail(Errorf("读取候选项 %s 失败: %w", id, text.error()));
  }
  Candidate c;
  if (auto st = decodeCandidate(*text, c); !st) return Fail(Errorf("解析候选项 %s 的元数据失败: %w", id, st.error()));
  // The file's name says which candidate this is and where its audio lies;
  // what the document claims about either is not trusted.
  c.ID = std::string(id);
  c.File = wavPath(id);
  // A record without a frame count gets it from its duration: 3 seconds give 144000 frames.
  if (c.Frames == 0 && c.Seconds > 0) c.Frames = int64_t(std::round(c.Seconds * kCanonicalRate));
  return c;
}

// Lists newest first. With anyCaseJSON false only the exact .json ending counts, so an id appears
// at most once, which the count in Prune rests on.
Result<std::vector<Candidate>> Store::listLocked(bool anyCaseJSON) const {
  auto entries = readDir(dir);
  if (!entries) return Fail(Errorf("读取候选项目录 %s 失败: %w", dir, entries.error()));
  std::vector<Candidate> out;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    if (anyCaseJSON ? !hasSuffixFold(e.name, ".json") : !hasSuffix(e.name, ".json")) continue;
    if (hasSuffix(e.name, ".used.json")) continue;
    std::string_view id = std::string_view(e.name).substr(0, e.name.size() - 5);
    if (!isCandidateID(id)) continue;
    // A record that can't be read or decoded is left out, so one damaged file does not fail the
    // whole list.
    if (auto c = getLocked(id)) out.push_back(std::move(*c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    // Equal times are ordered by id, higher first, so saves made at the same moment keep a fixed
    // order.
    return a.ID > b.ID;
  });
  return out;
}

Result<std::vector<Candidate>> Store::List() {
  std::lock_guard lock(mu);
  return listLocked(true);
}

Result<Candidate> Store::Get(std::string_view id) {
  CW_TRY(checkCallerID(id));
  std::lock_guard lock(mu);
  return getLocked(id);
}

// Builds the path without looking at the disk, so an id of the right shape gets one even if no
// such audio exists.
Result<std::string> Store::WAVPath(std::string_view id) const {
  CW_TRY(checkCallerID(id));
  return wavPath(id);
}

Result<std::string> Store::Open(std::string_view id) const {
  // The id check happens in WAVPath, before any file is touched.
  auto path = WAVPath(id);
  if (!path) return Fail(path.error());
  auto data = ReadFile(*path);
  if (!data) {
    if (IsNotExist(data.error()))
      return Fail(
          Error::WithCause(Sprintf("%s: %s（音频文件缺失）", ErrCandidateNotFound.Text(), id), ErrCandidateNotFound));
    return Fail(Errorf("读取候选项音频 %s 失败: %w", id, data.error()));
  }
  return data;
}

// ---- removing ----

Status Store::Delete(std::string_view id) {
  CW_TRY(checkCallerID(id));
  std::lock_guard lock(mu);
  // One missing file is fine. If an earlier call removed the record but failed on the audio, the
  // next call removes the audio and succeeds; only when both are missing is the id reported as not
  // found.
  bool removed = false;
  // The metadata goes first: once it is gone the candidate is no longer
  // listed, and a WAV left behind is an orphan the next Prune removes.
  for (const std::string& path : {jsonPath(id), wavPath(id)}) {
    if (auto st = removeFile(path); st) {
      removed = true;
    } else if (!IsNotExist(st.error())) {
      return Fail(Errorf("删除候选项 %s 失败: %w", id, st.error()));
    }
  }
  if (!removed) return Fail(notFound(id));
  return {};
}

// Scans the directory once and sorts names into consumed records, records and audio, then removes
// in three rounds: audio without a record, consumed pairs over their share, and candidates over
// maxFiles. Failed removals are ignored and the files are met again by the next call; only an
// unreadable directory is an error.
Status Store::Prune() {
  std::lock_guard lock(mu);
  auto entries = readDir(dir);
  if (!entries) return Fail(Errorf("读取候选项目录 %s 失败: %w", dir, entries.error()));

  std::vector<std::string> consumed;
  std::set<std::string> metadata;
  // Audio is judged only after the scan, because a name ending in .WAV sorts before the .json of
  // the same id. The file name is kept beside the id so that the removal uses its real spelling.
  std::vector<std::pair<std::string, std::string>> audio;  // id, file name
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    std::string_view name = e.name;
    // Has to be tested before the plain .json ending, which these names also match.
    if (hasSuffix(name, ".used.json")) {
      std::string_view id = name.substr(0, name.size() - 10);
      if (isCandidateID(id)) consumed.emplace_back(id);
    } else if (hasSuffix(name, ".used.wav")) {
      continue;
    } else if (hasSuffixFold(name, ".json")) {
      std::string_view id = name.substr(0, name.size() - 5);
      if (isCandidateID(id)) metadata.emplace(id);
    } else if (hasSuffixFold(name, ".wav")) {
      std::string_view id = name.substr(0, name.size() - 4);
      if (isCandidateID(id)) audio.emplace_back(std::string(id), e.name);
    }
  }

  // A WAV without its metadata is what an interrupted save leaves.
  for (const auto& [id, name] : audio)
    if (!metadata.contains(id)) (void)removeFile(pathOf(name));

  // Consumed pairs get a quarter of the limit but at least one: 200 keeps 50, and 3 keeps 1.
  const size_t keep = size_t(std::max(maxFiles / 4, 1));
  // Highest id first. Zero padding makes text order the same as number order up to 999999, so the
  // entries from keep on are the oldest.
  std::sort(consumed.begin(), consumed.end(), std::greater<>());
  for (size_t i = keep; i < consumed.size(); ++i) {
    (void)removeFile(usedJSONPath(consumed[i]));
    (void)removeFile(usedWAVPath(consumed[i]));
  }

  // List would lock mu a second time, so the locked form is called directly.
  auto list = listLocked(false);
  if (!list) return Fail(list.error());
  // The list is newest first, so everything from index maxFiles on is the oldest surplus; with a
  // limit of 3 and 5 candidates, indexes 3 and 4 go.
  for (size_t i = size_t(maxFiles); i < list->size(); ++i) {
    const std::string& id = (*list)[i].ID;  // taken from the file's name
    (void)removeFile(jsonPath(id));
    (void)removeFile(wavPath(id));
  }
  return {};
}

}  // namespace cw::recall
