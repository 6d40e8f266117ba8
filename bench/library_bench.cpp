// Open and Save of libraries of sound effects (1,000 and 10,000 items, about
// 53 MB per 1,000; bench/library_fixture.h), each beside what bounds it on
// this machine, measured on the same file in the same run:
// - Open beside a plain read of the file's bytes into one reused buffer
//   and a plain inflate of every entry of the file in memory (zlib's
//   streaming inflate and libdeflate's whole-buffer one, one thread, into
//   one reused buffer, with the CRC): Open reads, checks and inflates every
//   entry on all cores into buffers of its own, which it keeps;
// - Save of an unchanged library, and Save after one item's name changed,
//   beside a plain copy of the file with fsync (1 MiB at a time, as cp);
// - the first Save of a library made in memory (every entry compressed);
// - the peak resident memory of a Save that must compress every entry (its
//   file was replaced on disk) beside that of a Save that copies them, each
//   in a child process of its own that opened the library.
// Also Open and Save of the 100-item library with hint pictures that the
// server benchmark serves.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <fstream>

#include "bench/library_fixture.h"
#include "internal/base/allocator.h"
#include "internal/base/files.h"

namespace {

// The program's allocator setting, so that the figures are the program's.
const bool kAllocatorSet = (cw::KeepFreedMemory(), true);

using namespace cw::bench;

const std::string& fileOf(benchmark::State& state) { return effectsLibrary(int(state.range(0))).file; }

void fileCounters(benchmark::State& state, const std::string& file) {
  const auto bytes = int64_t(fs::file_size(file));
  state.counters["MB"] = double(bytes) / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

std::string readWhole(const std::string& file) {
  std::string out;
  plainRead(file, out);
  return out;
}

void BM_Open(benchmark::State& state) {
  const std::string& file = fileOf(state);
  for (auto _ : state) {
    auto st = Open(file);
    if (!st) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(st);
  }
  fileCounters(state, file);
}

void BM_PlainRead(benchmark::State& state) {
  const std::string& file = fileOf(state);
  static std::string buf;  // warm from one run to the next: the read alone is measured
  for (auto _ : state) {
    plainRead(file, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  fileCounters(state, file);
}

// Where each entry's Deflate stream lies in the file, from minizip.
struct Stream {
  size_t at, len, size;
};
std::vector<Stream> streamsOf(const std::string& file) {
  std::vector<Stream> out;
  unzFile uf = unzOpen64(file.c_str());
  if (!uf) std::abort();
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(uf, &method, &level, 1) != UNZ_OK) std::abort();
    out.push_back({size_t(unzGetCurrentFileZStreamPos64(uf)), size_t(info.compressed_size),
                   size_t(info.uncompressed_size)});
    unzCloseCurrentFile(uf);
  }
  unzClose(uf);
  return out;
}

// Every entry of the file in memory inflated with zlib's streaming inflate.
void BM_PlainInflateZlib(benchmark::State& state) {
  const std::string& file = fileOf(state);
  const auto streams = streamsOf(file);
  const std::string data = readWhole(file);
  std::string out;
  for (auto _ : state) {
    for (const auto& s : streams) {
      out.resize(s.size);
      z_stream z{};
      inflateInit2(&z, -MAX_WBITS);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + s.at));
      z.avail_in = uInt(s.len);
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
      inflateEnd(&z);
      benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size())));
    }
  }
  fileCounters(state, file);
}

// The same with libdeflate's whole-buffer inflate and checksum.
void BM_PlainInflateLibdeflate(benchmark::State& state) {
  const std::string& file = fileOf(state);
  const auto streams = streamsOf(file);
  const std::string data = readWhole(file);
  std::string out;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    for (const auto& s : streams) {
      out.resize(s.size);
      if (libdeflate_deflate_decompress(d, data.data() + s.at, s.len, out.data(), s.size, nullptr) !=
          LIBDEFLATE_SUCCESS)
        state.SkipWithError("inflate failed");
      benchmark::DoNotOptimize(libdeflate_crc32(0, out.data(), out.size()));
    }
  }
  libdeflate_free_decompressor(d);
  fileCounters(state, file);
}

// A copy of the file into a new one, flushed to disk: the bound of any save.
void BM_PlainCopyFsync(benchmark::State& state) {
  const std::string& file = fileOf(state);
  const std::string copy = file + ".copy";
  std::string buf(size_t(1) << 20, '\0');
  for (auto _ : state) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
      if (!cw::WriteAll(out, std::string_view(buf.data(), size_t(n)))) state.SkipWithError("copy failed");
    if (::fsync(out) != 0) state.SkipWithError("fsync failed");
    ::close(in);
    ::close(out);
  }
  fs::remove(copy);
  fileCounters(state, file);
}

// A store opened once and saved to a file of its own.
std::shared_ptr<Store> storeCopy(const std::string& file, const std::string& name) {
  const std::string copy = fs::path(file).parent_path() / name;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  auto st = Open(copy);
  if (!st) std::abort();
  return *st;
}

void BM_SaveUnchanged(benchmark::State& state) {
  const std::string& file = fileOf(state);
  auto st = storeCopy(file, "save-unchanged.cwz");
  for (auto _ : state)
    if (!st->Save()) state.SkipWithError("save failed");
  fs::remove(st->Path());
  fileCounters(state, file);
}

// What PATCH /api/items/{id} does to the library: one change, one save.
void BM_SaveOneChange(benchmark::State& state) {
  const std::string& file = fileOf(state);
  auto st = storeCopy(file, "save-change.cwz");
  const std::string id = st->Order()[st->Order().size() / 2];
  int k = 0;
  for (auto _ : state) {
    if (!st->Update(id, [&](Item& it) -> cw::Status {
          it.Name = "renamed " + std::to_string(k++);
          return {};
        }))
      state.SkipWithError("update failed");
    if (!st->Save()) state.SkipWithError("save failed");
  }
  fs::remove(st->Path());
  fileCounters(state, file);
}

// Every entry compressed: the first save of a library built in memory.
void BM_SaveAllNew(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::string dir = makeTempDir("cwsavenew");
  auto st = New(dir + "/new.cwz", "new");
  const std::string icon = PlaceholderIcon();
  for (int k = 0; k < n; k++) {
    Item it;
    it.Name = "effect " + std::to_string(k);
    it.Samples.push_back(Sample{});
    if (!st->AddItem(&it, icon, {effectWav(uint32_t(k))})) std::abort();
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh bytes for every item: nothing was compressed before.
    for (const auto& id : st->Order())
      (void)st->Update(id, [](Item& it) -> cw::Status {
        it.iconPNG = Bytes(it.iconPNG.str());
        for (auto& w : it.sampleWAV) w = Bytes(w.str());
        return {};
      });
    state.ResumeTiming();
    if (!st->Save()) state.SkipWithError("save failed");
  }
  fileCounters(state, st->Path());
  fs::remove_all(dir);
}

// This process's resident memory in MB: now, and at its peak since the
// start or the last resetPeak.
std::array<double, 2> resident() {
  std::ifstream in("/proc/self/status");
  std::array<double, 2> mb{0, 0};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) mb[0] = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) mb[1] = std::stod(line.substr(6)) / 1024;
  }
  return mb;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// In a child process: the memory the opened library holds, and the peak of
// its save, both in MB above what the child started with (this process's
// own memory, which it shares). With replaced, the file is put anew on disk
// first, so that the save can copy nothing and compresses every entry.
std::array<double, 2> savePeak(const std::string& file, bool replaced) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double base = resident()[0];
    auto st = Open(file);
    std::array<double, 2> out{-1, -1};
    if (st) {
      out[0] = resident()[0] - base;
      if (replaced) {
        fs::copy_file(file, file + ".new", fs::copy_options::overwrite_existing);
        fs::rename(file + ".new", file);
      }
      resetPeak();
      if ((*st)->Save()) out[1] = resident()[1] - base;
    }
    (void)!::write(fds[1], out.data(), sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::array<double, 2> out{-1, -1};
  if (::read(fds[0], out.data(), sizeof out) != ssize_t(sizeof out)) out = {-1, -1};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

void BM_SavePeakMemory(benchmark::State& state) {
  const std::string& file = fileOf(state);
  const std::string copy = fs::path(file).parent_path() / "save-peak.cwz";
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  std::array<double, 2> copying{}, compressing{};
  for (auto _ : state) {
    copying = savePeak(copy, false);
    compressing = savePeak(copy, true);
  }
  fs::remove(copy);
  if (copying[1] < 0 || compressing[1] < 0) state.SkipWithError("open or save failed");
  state.counters["StoreMB"] = copying[0];
  state.counters["CopySavePeakMB"] = copying[1];
  state.counters["AllNewSavePeakMB"] = compressing[1];
  state.counters["AllNewOverCopy"] = compressing[1] / copying[1];
}

BENCHMARK(BM_PlainRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInflateZlib)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInflateLibdeflate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopyFsync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveUnchanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOneChange)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAllNew)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePeakMemory)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The 100-item library with hint pictures.
void BM_OpenHints(benchmark::State& state) {
  LibraryFixture& f = libraryFixture();
  for (auto _ : state) {
    auto st = Open(f.file);
    if (!st) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(st);
  }
  fileCounters(state, f.file);
}
BENCHMARK(BM_OpenHints)->Unit(benchmark::kMillisecond);

void BM_SaveHints(benchmark::State& state) {
  LibraryFixture& f = libraryFixture();
  auto st = Open(f.file);
  if (!st) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state)
    if (!(*st)->Save()) state.SkipWithError("save failed");
  fileCounters(state, f.file);
}
BENCHMARK(BM_SaveHints)->Unit(benchmark::kMillisecond);

}  // namespace
