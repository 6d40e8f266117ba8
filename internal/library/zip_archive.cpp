#include "internal/library/zip_archive.h"

#include <libdeflate.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"

namespace cw::library {
namespace {

// A file descriptor seen through minizip's stream callbacks. Reads use
// pread at a logical position; writes are buffered and flushed on seek,
// tell of the file end, and close.
struct FdStream {
  int fd = -1;
  int64_t size = 0;  // reading: the archive size
  int64_t pos = 0;   // logical position
  std::string wbuf;
  int64_t wstart = 0;  // file offset of wbuf[0]
  int err = 0;
  int64_t end = 0;  // furthest byte written or the archive size
  std::string rbuf;  // reading window
  int64_t rstart = 0;

  bool flush() {
    size_t off = 0;
    while (off < wbuf.size()) {
      ssize_t n = ::pwrite(fd, wbuf.data() + off, wbuf.size() - off, wstart + int64_t(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      off += size_t(n);
    }
    wstart += int64_t(wbuf.size());
    wbuf.clear();
    return true;
  }
};

constexpr size_t kWriteBuffer = size_t(1) << 20;
// The central directory is read a record at a time and each local header
// once: a window that holds a few of either is enough.
constexpr size_t kReadWindow = size_t(16) << 10;

voidpf ZCALLBACK fdOpen(voidpf opaque, const void*, int) { return opaque; }

bool preadAll(FdStream* s, char* buf, size_t n, int64_t at, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t k = ::pread(s->fd, buf + *got, n - *got, at + int64_t(*got));
    if (k < 0) {
      if (errno == EINTR) continue;
      s->err = errno;
      return false;
    }
    if (k == 0) break;
    *got += size_t(k);
  }
  return true;
}

// Small reads (the central directory is read a few bytes at a time) are
// served from a window; large ones go straight to the file.
uLong ZCALLBACK fdRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  char* out = static_cast<char*>(buf);
  uLong done = 0;
  while (done < size) {
    if (s->pos >= s->rstart && s->pos < s->rstart + int64_t(s->rbuf.size())) {
      size_t off = size_t(s->pos - s->rstart);
      size_t k = std::min<size_t>(size - done, s->rbuf.size() - off);
      std::memcpy(out + done, s->rbuf.data() + off, k);
      done += uLong(k);
      s->pos += int64_t(k);
      continue;
    }
    size_t want = size - done;
    if (want >= kReadWindow) {
      size_t got = 0;
      preadAll(s, out + done, want, s->pos, &got);
      done += uLong(got);
      s->pos += int64_t(got);
      break;
    }
    s->rbuf.resize(kReadWindow);
    size_t got = 0;
    bool ok = preadAll(s, s->rbuf.data(), kReadWindow, s->pos, &got);
    s->rbuf.resize(got);
    s->rstart = s->pos;
    if (!ok || got == 0) break;
  }
  return done;
}

uLong ZCALLBACK fdWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  if (s->err) return 0;
  // Writes always continue the buffered run; a seek flushes first.
  if (s->pos != s->wstart + int64_t(s->wbuf.size())) {
    if (!s->flush()) return 0;
    s->wstart = s->pos;
  }
  s->wbuf.append(static_cast<const char*>(buf), size);
  s->pos += int64_t(size);
  s->end = std::max(s->end, s->pos);
  if (s->wbuf.size() >= kWriteBuffer && !s->flush()) return 0;
  return size;
}

ZPOS64_T ZCALLBACK fdTell(voidpf, voidpf stream) { return ZPOS64_T(static_cast<FdStream*>(stream)->pos); }

long ZCALLBACK fdSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<FdStream*>(stream);
  int64_t end = std::max(s->size, s->end);
  int64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = end; break;
    default: return -1;
  }
  int64_t target = base + int64_t(offset);
  if (target < 0) return -1;
  if (!s->wbuf.empty() && !s->flush()) return -1;
  s->wstart = target;
  s->pos = target;
  return 0;
}

int ZCALLBACK fdClose(voidpf, voidpf stream) {
  auto* s = static_cast<FdStream*>(stream);
  return s->flush() ? 0 : -1;
}

int ZCALLBACK fdError(voidpf, voidpf stream) { return static_cast<FdStream*>(stream)->err; }

zlib_filefunc64_def fileFuncs(FdStream* s) {
  zlib_filefunc64_def f{};
  f.zopen64_file = fdOpen;
  f.zread_file = fdRead;
  f.zwrite_file = fdWrite;
  f.ztell64_file = fdTell;
  f.zseek64_file = fdSeek;
  f.zclose_file = fdClose;
  f.zerror_file = fdError;
  f.opaque = s;
  return f;
}

Error zipError(int code, const FdStream& s, std::string_view op = "read") {
  if (s.err) return ErrnoError(op, "", s.err);
  switch (code) {
    case UNZ_BADZIPFILE: return Error("zip: not a valid zip file");
    case UNZ_CRCERROR: return Error("zip: checksum error");
    case UNZ_ERRNO: return Error("zip: read error");
    case Z_DATA_ERROR: return Error("flate: corrupt input");
    case Z_MEM_ERROR: return Error("flate: out of memory");
    default: return Error(Sprintf("zip: error %d", code));
  }
}

const Error& errOverlap() {
  static const Error e("zip: entry overlaps another entry");
  return e;
}

// The extra field without its ZIP64 block (whose sizes and offsets the
// writer makes anew) and without a malformed tail.
Bytes withoutZip64(std::string_view extra) {
  Bytes out;
  while (extra.size() >= 4) {
    const uint16_t id = uint16_t(uint8_t(extra[0]) | uint8_t(extra[1]) << 8);
    const size_t len = size_t(uint8_t(extra[2]) | uint8_t(extra[3]) << 8);
    if (4 + len > extra.size()) break;
    if (id != 0x0001) out.append(extra.substr(0, 4 + len));
    extra.remove_prefix(4 + len);
  }
  return out;
}

// Where the central directory lies, as the end record (or the ZIP64 end
// record it points to) declares it, found as minizip finds it: the last
// signature in the file's last 64 KiB.
struct directoryBounds {
  uint64_t endAt = 0;   // the end record's offset: the directory's bytes end there
  uint64_t count = 0;   // the entries it counts
  uint64_t size = 0;    // the directory's declared size
  uint64_t offset = 0;  // and offset, as minizip positions its records
};

uint64_t le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

// The bytes [at, at + n) of the file, or nothing where they are not all there.
std::optional<std::string> bytesAt(int fd, int64_t fileSize, uint64_t at, size_t n) {
  if (at > uint64_t(fileSize) || n > uint64_t(fileSize) - at) return std::nullopt;
  std::string b;
  if (!ReadAt(fd, int64_t(at), n, &b)) return std::nullopt;
  return b;
}

std::optional<uint64_t> lastSignature(int fd, int64_t fileSize, std::string_view sig) {
  const uint64_t back = std::min<uint64_t>(0xFFFF, uint64_t(fileSize));
  auto tail = bytesAt(fd, fileSize, uint64_t(fileSize) - back, size_t(back));
  if (!tail) return std::nullopt;
  const size_t at = tail->rfind(sig);
  // minizip takes a signature at the file's first byte for none.
  if (at == std::string::npos || uint64_t(fileSize) - back + at == 0) return std::nullopt;
  return uint64_t(fileSize) - back + at;
}

std::optional<directoryBounds> readBounds(int fd, int64_t fileSize) {
  if (auto loc = lastSignature(fd, fileSize, "PK\x06\x07")) {
    auto l = bytesAt(fd, fileSize, *loc, 20);
    if (l && le(*l, 4, 4) == 0 && le(*l, 16, 4) == 1) {
      const uint64_t at = le(*l, 8, 8);
      if (auto r = bytesAt(fd, fileSize, at, 56); r && r->starts_with("PK\x06\x06"))
        return directoryBounds{at, le(*r, 24, 8), le(*r, 40, 8), le(*r, 48, 8)};
    }
  }
  auto at = lastSignature(fd, fileSize, "PK\x05\x06");
  if (!at) return std::nullopt;
  auto r = bytesAt(fd, fileSize, *at, 22);
  if (!r) return std::nullopt;
  return directoryBounds{*at, le(*r, 8, 2), le(*r, 12, 4), le(*r, 16, 4)};
}

constexpr uint64_t kCentralRecord = 46;  // a central directory record's fixed part

}  // namespace

// ---------------------------------------------------------------- reader

struct ZipReader::Impl {
  FdStream stream;
  unzFile uf = nullptr;
  // Where the central directory starts in the file: no entry's stored
  // bytes reach into it.
  uint64_t directoryStart = 0;
  // Stored byte ranges of the entries located so far: start -> (end, entry).
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> taken;
  ~Impl() {
    if (uf) unzClose(uf);
  }

  // Takes the stored bytes of e, just opened, for e alone; false when
  // another entry located before holds any of them. The declared size
  // counts up to the central directory, so a damaged size blocks what
  // follows it.
  bool claim(const EntryInfo& e, const Located& at) {
    const uint64_t start = at.start, end = at.start + at.length;
    if (end == start) return true;
    auto next = taken.lower_bound(start);
    if (next != taken.end() && next->first == start && next->second.second == e.offsetInCentralDir) return true;
    if (next != taken.end() && next->first < end) return false;
    if (next != taken.begin() && std::prev(next)->second.first > start) return false;
    taken.emplace(start, std::pair{end, e.offsetInCentralDir});
    return true;
  }

  // Where the stored bytes of e, just opened, lie: from the data's start
  // for the declared compressed size, up to the central directory at most
  // (a size that runs into it is cut there, and the entry is short).
  Located located(const EntryInfo& e) {
    Located at;
    at.start = unzGetCurrentFileZStreamPos64(uf);
    at.length = at.start >= directoryStart ? 0 : std::min(e.compressedSize, directoryStart - at.start);
    return at;
  }

  // The records of the central directory: every record inside its
  // declared offset and size, whatever the end record counts. *declared
  // receives that count.
  Status readCentralDirectory(std::vector<EntryInfo>* entries, uint64_t* declared) {
    zlib_filefunc64_def f = fileFuncs(&stream);
    uf = unzOpen2_64("library", &f);
    if (!uf) {
      if (stream.err) return Fail(ErrnoError("read", "", stream.err));
      return Fail("zip: not a valid zip file");
    }
    // minizip found the end record; it is read here once more for the
    // directory's size, which minizip keeps to itself.
    unz_global_info64 gi{};
    auto bounds = readBounds(stream.fd, stream.size);
    if (unzGetGlobalInfo64(uf, &gi) != UNZ_OK || !bounds || bounds->count != gi.number_entry ||
        bounds->size > bounds->endAt)
      return Fail("zip: not a valid zip file");
    *declared = bounds->count;
    directoryStart = bounds->endAt - bounds->size;
    const uint64_t end = bounds->offset + bounds->size;
    std::vector<char> name(65536);
    for (uint64_t pos = bounds->offset, k = 0; pos < end; k++) {
      unz64_file_pos at{pos, k};
      int rc = unzGoToFilePos64(uf, &at);
      if (rc != UNZ_OK) return Fail(zipError(rc, stream));
      unz_file_info64 info{};
      rc = unzGetCurrentFileInfo64(uf, &info, name.data(), uLong(name.size()), nullptr, 0, nullptr, 0);
      if (rc != UNZ_OK) return Fail(zipError(rc, stream));
      const uint64_t next = pos + kCentralRecord + info.size_filename + info.size_file_extra + info.size_file_comment;
      if (next > end) return Fail("zip: not a valid zip file");
      EntryInfo e;
      e.name.assign(name.data(), std::min<size_t>(info.size_filename, name.size()));
      e.offsetInCentralDir = pos;
      e.posInZipDirectory = k;
      e.compressedSize = info.compressed_size;
      e.size = info.uncompressed_size;
      e.method = uint16_t(info.compression_method);
      e.flag = uint16_t(info.flag);
      e.crc = uint32_t(info.crc);
      e.dosTime = uint32_t(info.dosDate);
      entries->push_back(std::move(e));
      pos = next;
    }
    // More records than the end record counts lose nothing (the caller
    // warns); fewer mean that entries it counts are not in the directory.
    if (entries->size() < *declared)
      return Fail(Error(Sprintf("中央目录里只有 %d 个条目，结尾记录记有 %d 个", entries->size(), *declared)));
    return {};
  }
};

ZipReader::~ZipReader() = default;

Result<std::unique_ptr<ZipReader>> ZipReader::Open(int fd, int64_t size) {
  std::unique_ptr<ZipReader> r(new ZipReader());
  r->impl_ = std::make_unique<Impl>();
  r->impl_->stream.fd = fd;
  r->impl_->stream.size = size;
  CW_TRY(r->impl_->readCentralDirectory(&r->entries_, &r->declaredCount_));
  return r;
}

Result<ZipReader::Located> ZipReader::Locate(const EntryInfo& e) {
  unzFile uf = impl_->uf;
  impl_->stream.err = 0;
  unz64_file_pos pos{e.offsetInCentralDir, e.posInZipDirectory};
  int rc = unzGoToFilePos64(uf, &pos);
  if (rc == UNZ_OK && (e.flag & 1)) return Fail(Errorf("打开 %s: %w", e.name, Error("zip: encrypted entry")));
  if (rc == UNZ_OK && e.method != 0 && e.method != Z_DEFLATED)
    return Fail(Errorf("打开 %s: %w", e.name, Error("zip: unsupported compression algorithm")));
  // Opened as stored bytes: the local header is checked, nothing inflated.
  int method = 0, level = 0;
  if (rc == UNZ_OK) rc = unzOpenCurrentFile2(uf, &method, &level, 1);
  if (rc != UNZ_OK) return Fail(Errorf("打开 %s: %w", e.name, zipError(rc, impl_->stream)));
  const Located at = impl_->located(e);
  unzCloseCurrentFile(uf);
  if (!impl_->claim(e, at)) return Fail(Errorf("打开 %s: %w", e.name, errOverlap()));
  return at;
}

Result<std::string_view> ZipReader::ReadStored(const EntryInfo& e, const Located& at, std::string* scratch) const {
  if (auto st = ReadAt(impl_->stream.fd, at.start, size_t(at.length), scratch); !st)
    return Fail(Errorf("读取 %s: %w", e.name, st.error()));
  return std::string_view(*scratch);
}

Status CheckLimit(const ZipReader::EntryInfo& e, int64_t limit) {
  if (e.size > uint64_t(std::max<int64_t>(limit, 0)))
    return Fail(Errorf("读取 %s: %w", e.name, Error(Sprintf("解压后超过上限 %d 字节", limit))));
  return {};
}

namespace {

struct decompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread, made on its first entry.
libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, decompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

Status Inflate(const ZipReader::EntryInfo& e, std::string_view stored, std::string* out) {
  // The content must fill the declared size exactly, and its stream the
  // declared compressed size: a stream that ends early, goes on, or is
  // followed by other bytes does not hold what the records describe (and a
  // copy of the stored bytes would carry those bytes on).
  Error failure;
  bool failed = false;
  auto fail = [&](Error err) {
    failure = std::move(err);
    failed = true;
    return size_t(0);
  };
  auto endsEarly = [&](size_t used) {
    return fail(Error(Sprintf("zip: 数据在第 %d 字节处结束，条目声明了 %d 字节", used, e.compressedSize)));
  };
  const size_t n = size_t(e.size);
  FillString(*out, n, [&](char* p) {
    if (stored.size() < e.compressedSize) return fail(Error("unexpected EOF"));
    if (e.method == 0) {
      if (stored.size() < n) return fail(Error("unexpected EOF"));
      if (stored.size() > n) return endsEarly(n);
      std::memcpy(p, stored.data(), n);
      return n;
    }
    // Nothing stored for nothing declared: no stream to check.
    if (n == 0 && stored.empty()) return n;
    libdeflate_decompressor* d = threadDecompressor();
    if (!d) return fail(Error("flate: out of memory"));
    size_t used = 0;
    switch (libdeflate_deflate_decompress_ex(d, stored.data(), stored.size(), p, n, &used, nullptr)) {
      case LIBDEFLATE_SUCCESS: return used == stored.size() ? n : endsEarly(used);
      case LIBDEFLATE_SHORT_OUTPUT: return fail(Error("unexpected EOF"));
      case LIBDEFLATE_INSUFFICIENT_SPACE: return fail(Error("zip: checksum error"));
      default: return fail(Error("flate: corrupt input"));
    }
  });
  if (!failed && libdeflate_crc32(0, out->data(), out->size()) != e.crc) fail(Error("zip: checksum error"));
  if (failed) {
    out->clear();
    return Fail(Errorf("读取 %s: %w", e.name, failure));
  }
  return {};
}

Result<Bytes> ZipReader::Read(const EntryInfo& e, int64_t limit, bool* openFailed, Located* at, std::string* stored) {
  if (openFailed) *openFailed = true;
  auto where = Locate(e);
  if (!where) return Fail(where.error());
  if (openFailed) *openFailed = false;
  if (at) *at = *where;
  CW_TRY(CheckLimit(e, limit));
  std::string scratch;
  auto raw = ReadStored(e, *where, stored ? stored : &scratch);
  if (!raw) return Fail(raw.error());
  Bytes out;
  CW_TRY(Inflate(e, *raw, &out));
  return out;
}

Result<RawEntry> ZipReader::ReadRaw(const EntryInfo& e, int64_t limit) {
  unzFile uf = impl_->uf;
  impl_->stream.err = 0;
  unz64_file_pos pos{e.offsetInCentralDir, e.posInZipDirectory};
  int rc = unzGoToFilePos64(uf, &pos);
  RawEntry raw;
  unz_file_info64 info{};
  if (rc == UNZ_OK) rc = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc == UNZ_OK) {
    raw.centralExtra.resize(info.size_file_extra);
    raw.comment.resize(info.size_file_comment);
    rc = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, raw.centralExtra.data(), uLong(raw.centralExtra.size()),
                                 raw.comment.data(), uLong(raw.comment.size()));
  }
  if (rc == UNZ_OK && e.compressedSize > uint64_t(std::max<int64_t>(limit, 0)))
    return Fail(Errorf("读取 %s: %w", e.name, Error(Sprintf("超过上限 %d 字节", limit))));
  int method = 0, level = 0;
  if (rc == UNZ_OK) rc = unzOpenCurrentFile2(uf, &method, &level, 1);
  if (rc != UNZ_OK) return Fail(Errorf("打开 %s: %w", e.name, zipError(rc, impl_->stream)));
  ScopeExit closeEntry([&] { unzCloseCurrentFile(uf); });
  const Located at = impl_->located(e);
  if (!impl_->claim(e, at)) return Fail(Errorf("打开 %s: %w", e.name, errOverlap()));
  int localSize = unzGetLocalExtrafield(uf, nullptr, 0);
  if (localSize > 0) {
    raw.localExtra.resize(size_t(localSize));
    if (unzGetLocalExtrafield(uf, raw.localExtra.data(), unsigned(localSize)) != localSize) raw.localExtra.clear();
  }
  raw.localExtra = withoutZip64(raw.localExtra);
  raw.centralExtra = withoutZip64(raw.centralExtra);
  // A comment is handed to the writer as C text.
  raw.comment.resize(std::strlen(raw.comment.c_str()));
  raw.method = uint16_t(method);
  raw.flag = uint16_t(info.flag);
  raw.crc = e.crc;
  raw.size = e.size;
  raw.dosTime = uint32_t(info.dosDate);
  raw.versionMadeBy = uint16_t(info.version);
  raw.internalAttr = uint16_t(info.internal_fa);
  raw.externalAttr = uint32_t(info.external_fa);
  auto stored = ReadStored(e, at, &raw.data);
  if (!stored) return Fail(stored.error());
  return raw;
}

// ---------------------------------------------------------------- writer

struct ZipWriter::Impl {
  FdStream stream;
  zipFile zf = nullptr;
  ~Impl() {
    if (zf) zipClose(zf, nullptr);
  }
};

ZipWriter::~ZipWriter() = default;

namespace {

constexpr int kDeflateLevel = Z_DEFAULT_COMPRESSION;
int strategyFor(const std::string& name) { return name.ends_with(".json") ? Z_DEFAULT_STRATEGY : Z_RLE; }
constexpr uLong kVersionMadeBy = (3u << 8) | 20u;  // Unix, ZIP 2.0
constexpr uLong kUnixMode0644 = 0x81A40000u;        // regular file, rw-r--r--

// The current UTC time as an MS-DOS date and time (two-second steps).
uint32_t dosTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  uint32_t year = uint32_t(tm.tm_year + 1900);
  year = year >= 1980 ? year - 1980 : 0;
  const uint32_t date = uint32_t(tm.tm_mday) + 32 * uint32_t(tm.tm_mon + 1) + 512 * year;
  const uint32_t time = uint32_t(tm.tm_sec / 2) + 32 * uint32_t(tm.tm_min) + 2048 * uint32_t(tm.tm_hour);
  return date << 16 | time;
}

uLong nameFlags(const std::string& name) {
  for (unsigned char c : name)
    if (c >= 0x80) return 1u << 11;  // UTF-8 name
  return 0;
}

// Writes the stored bytes of the entry just opened (raw) and closes it with
// the given size and CRC.
int writeStored(zipFile zf, std::string_view data, uint64_t size, uint32_t crc) {
  int rc = ZIP_OK;
  size_t off = 0;
  while (rc == ZIP_OK && off < data.size()) {
    unsigned n = unsigned(std::min<size_t>(data.size() - off, size_t(1) << 30));
    rc = zipWriteInFileInZip(zf, data.data() + off, n);
    off += n;
  }
  int rc2 = zipCloseFileInZipRaw64(zf, size, crc);
  return rc == ZIP_OK ? rc2 : rc;
}

}  // namespace

Result<Compressed> Compress(const std::string& name, std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, strategyFor(name)) != Z_OK)
    return Fail(Errorf("写入 %s: %w", name, Error("flate: out of memory")));
  ScopeExit end([&] { deflateEnd(&z); });
  Compressed c;
  int rc = Z_OK;
  const size_t n = size_t(deflateBound(&z, uLong(data.size())));
  FillString(c.data, n, [&](char* p) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.next_out = reinterpret_cast<Bytef*>(p);
    z.avail_out = uInt(n);
    size_t left = data.size();
    // zlib counts in 32 bits: hand the input over in pieces.
    do {
      const size_t piece = std::min<size_t>(left, size_t(1) << 30);
      z.avail_in = uInt(piece);
      left -= piece;
      rc = deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
    } while (rc == Z_OK && left);
    return size_t(z.total_out);
  });
  if (rc != Z_STREAM_END) return Fail(Errorf("写入 %s: %w", name, Error(Sprintf("flate: error %d", rc))));
  c.facts.crc = uint32_t(libdeflate_crc32(0, data.data(), data.size()));
  c.facts.size = data.size();
  c.facts.dosTime = dosTimeNow();
  return c;
}

RawEntry CompressedEntry(const std::string& name, std::string_view data, uint32_t dosTime) {
  RawEntry raw;
  raw.name = name;
  raw.method = Z_DEFLATED;
  raw.flag = uint16_t(nameFlags(name));
  raw.dosTime = dosTime;
  raw.versionMadeBy = uint16_t(kVersionMadeBy);
  raw.externalAttr = uint32_t(kUnixMode0644);
  if (auto c = Compress(name, data)) {
    raw.crc = c->facts.crc;
    raw.size = c->facts.size;
    raw.data = std::move(c->data);
  }
  return raw;
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(int fd) {
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  w->impl_ = std::make_unique<Impl>();
  w->impl_->stream.fd = fd;
  zlib_filefunc64_def f = fileFuncs(&w->impl_->stream);
  w->impl_->zf = zipOpen2_64("library", APPEND_STATUS_CREATE, nullptr, &f);
  if (!w->impl_->zf) return Fail("zip: cannot start archive");
  return w;
}

Status ZipWriter::Add(const std::string& name, std::string_view data) {
  auto c = Compress(name, data);
  if (!c) return Fail(c.error());
  auto at = AddStored(name, c->facts, c->data);
  if (!at) return Fail(at.error());
  return {};
}

Result<uint64_t> ZipWriter::AddStored(const std::string& name, const EntryFacts& facts, std::string_view stored) {
  zipFile zf = impl_->zf;
  zip_fileinfo zi{};
  zi.dosDate = facts.dosTime ? facts.dosTime : dosTimeNow();
  zi.external_fa = kUnixMode0644;
  int zip64 = (facts.size >= 0xFFFFFFFFull || stored.size() >= 0xFFFFFFFFull) ? 1 : 0;
  int rc = zipOpenNewFileInZip4_64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kDeflateLevel,
                                   1, -MAX_WBITS, DEF_MEM_LEVEL, strategyFor(name), nullptr, 0, kVersionMadeBy,
                                   nameFlags(name), zip64);
  // The local header is written: the stored bytes follow it.
  const uint64_t at = uint64_t(impl_->stream.pos);
  if (rc == ZIP_OK) rc = writeStored(zf, stored, facts.size, facts.crc);
  if (rc != ZIP_OK) return Fail(Errorf("写入 %s: %w", name, zipError(rc, impl_->stream, "write")));
  return at;
}

Status ZipWriter::AddRaw(const RawEntry& e) {
  zipFile zf = impl_->zf;
  zip_fileinfo zi{};
  // As it was stored: time, attributes, flags (an encrypted entry stays
  // one), extra fields and comment.
  zi.dosDate = e.dosTime ? e.dosTime : dosTimeNow();
  zi.internal_fa = e.internalAttr;
  zi.external_fa = e.externalAttr;
  const std::string_view data = e.data;
  int zip64 = (e.size >= 0xFFFFFFFFull || data.size() >= 0xFFFFFFFFull) ? 1 : 0;
  int rc = zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, e.localExtra.data(), uInt(e.localExtra.size()),
                                   e.centralExtra.data(), uInt(e.centralExtra.size()),
                                   e.comment.empty() ? nullptr : e.comment.c_str(), e.method, kDeflateLevel, 1,
                                   -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, e.versionMadeBy,
                                   e.flag, zip64);
  if (rc == ZIP_OK) rc = writeStored(zf, data, e.size, e.crc);
  if (rc != ZIP_OK) return Fail(Errorf("写入 %s: %w", e.name, zipError(rc, impl_->stream, "write")));
  return {};
}

Status ZipWriter::Close() {
  zipFile zf = impl_->zf;
  impl_->zf = nullptr;
  int rc = zipClose(zf, nullptr);
  if (rc != ZIP_OK) return Fail(zipError(rc, impl_->stream, "write"));
  if (impl_->stream.err) return Fail(ErrnoError("write", "", impl_->stream.err));
  return {};
}

}  // namespace cw::library
