// The index file "index.bin": a little-endian header with the parameter
// document and its fingerprint, the item and template records, the template
// values and the item thumbs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/index/index.h"
#include "internal/index/index_internal.h"

namespace cw::index {

namespace {

constexpr char kMagic[] = "CWZ1";
constexpr uint32_t kVersion = 1;
using dsp::kAlgorithm;
constexpr size_t kMaxStr = 4096;
constexpr uint64_t kMaxDim = 1048576;
constexpr uint64_t kMaxItems = 16777216;
// A template names its item by a u16 position.
constexpr size_t kMaxItemPosition = 65535;

class writer {
 public:
  void rawU16(uint16_t v) { put(&v, 2); }
  void rawU32(uint32_t v) { put(&v, 4); }
  void rawU64(uint64_t v) { put(&v, 8); }
  void u16(uint16_t v) { rawU16(v); }
  void u32(uint32_t v) { rawU32(v); }
  void u64(uint64_t v) { rawU64(v); }
  void f32(float v) { rawU32(std::bit_cast<uint32_t>(v)); }
  void str(std::string_view s) {
    if (s.size() > kMaxStr) s = s.substr(0, kMaxStr);
    u16(uint16_t(s.size()));
    buf.append(s);
  }
  void bytes(const void* p, size_t n) { buf.append(static_cast<const char*>(p), n); }
  std::string buf;

 private:
  static_assert(std::endian::native == std::endian::little);
  void put(const void* p, size_t n) { buf.append(static_cast<const char*>(p), n); }
};

const Error& errTruncated() {
  static const Error e = Error::Sentinel("文件被截断（数据不足）");
  return e;
}

class reader {
 public:
  explicit reader(std::string_view d) : data(d) {}
  Status need(int64_t n) {
    int64_t left = int64_t(data.size() - pos);
    if (n < 0 || n > left) return Fail(Errorf("%w: 需要 %d 字节，剩余 %d 字节", errTruncated(), n, left));
    return {};
  }
  Result<uint16_t> u16() { return get<uint16_t>(); }
  Result<uint32_t> u32() { return get<uint32_t>(); }
  Result<uint64_t> u64() { return get<uint64_t>(); }
  Result<float> f32() {
    auto v = get<uint32_t>();
    if (!v) return Fail(v.error());
    return std::bit_cast<float>(*v);
  }
  Result<std::string> str() {
    auto n = u16();
    if (!n) return Fail(n.error());
    if (*n > kMaxStr) return Fail(Sprintf("字符串长度 %d 超过上限 %d（索引文件已损坏）", *n, kMaxStr));
    CW_TRY(need(*n));
    std::string s(data.substr(pos, *n));
    pos += *n;
    return s;
  }
  size_t left() const { return data.size() - pos; }
  std::string_view data;
  size_t pos = 0;

 private:
  template <class T>
  Result<T> get() {
    CW_TRY(need(int64_t(sizeof(T))));
    T v;
    std::memcpy(&v, data.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
};

std::string shortFP(const std::string& s) { return s.size() > 12 ? s.substr(0, 12) + "…" : s; }

// A threshold as the file can hold it: within [0, 1] (NaN as 0).
double storedThreshold(double t) { return t >= 0 ? std::min(t, 1.0) : 0.0; }

bool fitsInt(double v) { return std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0; }

// Reads the stored parameter document into the index's params and fp.
// Numbers a real document never holds (non-finite, beyond int range) make
// the document unreadable rather than reaching the fingerprint serialiser.
Status paramsFromJSON(Index& ix, const std::string& document) {
  auto v = json::Parse(document);
  if (!v) return Fail(Errorf("索引里的特征参数无法解析: %w", v.error()));
  if (!v->IsObject())
    return Fail(Errorf("索引里的特征参数无法解析: %w",
                       Error(Sprintf("json: cannot unmarshal %s into the parameter document", json::Value::TypeName(v->type())))));
  dsp::ParamDoc d;
  json::Decoder dec(*v);
  dec.Get("algorithm", d.Algorithm)
      .Get("version", d.Version)
      .Get("sampleRate", d.SampleRate)
      .Get("frameSize", d.FrameSize)
      .Get("hopSize", d.HopSize)
      .Get("window", d.Window)
      .Get("melBands", d.MelBands)
      .Get("fMinHz", d.FMinHz)
      .Get("fMaxHz", d.FMaxHz)
      .Get("windowFrames", d.WindowFrames)
      .Get("norm", d.Norm)
      .Get("logFloorDb", d.LogFloorDB)
      .Get("floorMode", d.FloorMode);
  const json::Value* noise = dec.Find("noise");
  if (!dec.Ok()) return Fail(Errorf("索引里的特征参数无法解析: %w", dec.error()));
  if (noise && !noise->IsNull()) d.Noise = noise->Raw();

  if (d.Algorithm != kAlgorithm || d.Version != dsp::kAlgorithmVersion)
    return Fail(Sprintf("索引的算法/版本是 %s v%d，本程序是 %s v%d，请重新执行 index rebuild", d.Algorithm, d.Version,
                        kAlgorithm, dsp::kAlgorithmVersion));
  if (d.Norm != dsp::kNorm)
    return Fail(Sprintf("索引的归一化方式 %q 与当前程序 %q 不一致，请重新执行 index rebuild", d.Norm, dsp::kNorm));

  for (auto [name, x] : {std::pair{"fMinHz", d.FMinHz}, {"fMaxHz", d.FMaxHz}, {"logFloorDb", d.LogFloorDB}})
    if (!fitsInt(x))
      return Fail(Errorf("索引里的特征参数不合法: %w", Error(Sprintf("%s 的值 %v 超出范围", name, x))));

  for (auto [name, x] : {std::pair{"sampleRate", d.SampleRate}, {"frameSize", d.FrameSize}, {"hopSize", d.HopSize},
                         {"melBands", d.MelBands}, {"windowFrames", d.WindowFrames}})
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
      return Fail(Errorf("索引里的特征参数不合法: %w", Error(Sprintf("%s 的值 %d 超出范围", name, x))));

  dsp::Params p;
  p.SampleRate = int(d.SampleRate);
  p.FrameSize = int(d.FrameSize);
  p.HopSize = int(d.HopSize);
  p.MelBands = int(d.MelBands);
  p.WindowFrames = int(d.WindowFrames);
  p.FMinHz = int(std::round(d.FMinHz));
  p.FMaxHz = int(std::round(d.FMaxHz));
  p.Noise = dsp::NoiseParams{};
  if (noise && !noise->IsNull()) {
    dsp::NoiseParams np;
    if (!noise->IsObject())
      return Fail(Errorf("索引里的环境音参数无法解析: %w",
                         Error(Sprintf("json: cannot unmarshal %s into the noise parameters",
                                       json::Value::TypeName(noise->type())))));
    json::Decoder nd(*noise);
    nd.Get("method", np.Method)
        .Get("highPassHz", np.HighPassHz)
        .Get("overSubtract", np.OverSubtract)
        .Get("gainFloorDb", np.GainFloorDB)
        .Get("mix", np.Mix)
        .Get("frameGateDb", np.FrameGateDB)
        .Get("adaptiveGate", np.AdaptiveGate)
        .Get("gateMarginDb", np.GateMarginDB)
        .Get("gateFloorDbfs", np.GateFloorDBFS);
    if (!nd.Ok()) return Fail(Errorf("索引里的环境音参数无法解析: %w", nd.error()));
    for (auto [name, x] : {std::pair{"highPassHz", np.HighPassHz}, {"overSubtract", np.OverSubtract},
                           {"gainFloorDb", np.GainFloorDB}, {"mix", np.Mix}, {"frameGateDb", np.FrameGateDB},
                           {"gateMarginDb", np.GateMarginDB}, {"gateFloorDbfs", np.GateFloorDBFS}})
      if (!std::isfinite(x))
        return Fail(Errorf("索引里的环境音参数无法解析: %w", Error(Sprintf("%s 的值 %v 不是有限数", name, x))));
    p.Noise = np;
  }
  if (auto ok = p.Validate(); !ok) return Fail(Errorf("索引里的特征参数不合法: %w", ok.error()));
  IndexAccess::params(ix) = p;
  auto fp = dsp::FingerprintDoc(d);
  if (!fp) return Fail(Errorf("索引里的特征参数不合法: %w", fp.error()));
  IndexAccess::fp(ix) = std::move(*fp);
  return {};
}

}  // namespace

Result<std::string> Index::Encode() const {
  if (dim_ < 1 || uint64_t(dim_) > kMaxDim) return Fail(Sprintf("索引维数异常: %d", dim_));
  // Refuse what the file would read back differently, or not at all.
  if (items_.size() > kMaxItems)
    return Fail(Sprintf("索引的条目数 %d 超过文件格式的上限 %d", items_.size(), kMaxItems));
  for (size_t i = 0; i < items_.size(); ++i) {
    const auto& it = items_[i];
    if (it.samples < 0 || it.first < 0 || it.thumb < 0)
      return Fail(Sprintf("内部错误: 条目 %d 的计数为负", i));
  }
  writer w;
  w.bytes(kMagic, 4);
  w.u32(kVersion);
  w.str(kAlgorithm);
  auto doc = params_.ParamJSON();
  if (!doc) return Fail(doc.error());
  w.str(*doc);
  w.str(fp_);
  w.u32(uint32_t(dim_));
  w.u64(uint64_t(vecs_.size()));
  w.u32(uint32_t(items_.size()));
  for (const auto& it : items_) {
    w.str(it.id);
    w.str(it.name);
    w.u32(uint32_t(it.samples));
    w.u32(uint32_t(it.first));
    // The library keeps what its items say unchecked; the file holds what
    // it can read back, so one odd item does not cost the whole index.
    w.f32(float(storedThreshold(it.threshold)));
    w.u32(uint32_t(std::max(it.cooldownMs, 0)));
  }
  for (const auto& v : vecs_) {
    if (v.item < 0 || size_t(v.item) >= items_.size())
      return Fail(Sprintf("内部错误: 模板的条目下标 %d 越界", v.item));
    if (size_t(v.item) > kMaxItemPosition)
      return Fail(Sprintf("模板的条目下标 %d 超过索引文件能记下的上限 %d（条目太多）", v.item, kMaxItemPosition));
    w.str(v.sampleFile);
    w.u32(uint32_t(v.sampleIndex));
    w.u16(uint16_t(v.item));
    w.f32(v.scale);
  }
  const auto q = qValues();
  if (q.size() != vecs_.size() * size_t(dim_))
    return Fail(Sprintf("内部错误: 模板维数 %d != %d", vecs_.empty() ? 0 : q.size() / vecs_.size(), dim_));
  w.bytes(q.data(), q.size());
  for (const auto& it : items_) w.u32(uint32_t(it.thumb));
  return std::move(w.buf);
}

Status Index::Save(const std::string& path) const { return internal::saveWith(*this, path, FileCalls::System()); }

Status internal::saveWith(const Index& ix, const std::string& path, FileCalls& calls) {
  if (TrimSpace(path).empty()) return Fail("索引输出路径为空");
  CW_TRY(CheckPath(path));
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return Fail(Error(ec.message()));
  auto data = ix.Encode();
  if (!data) return Fail(data.error());
  const std::string dir = abs.parent_path().string();
  if (auto mk = MkdirAll(dir); !mk) return Fail(Errorf("创建目录 %s: %w", dir, mk.error()));
  auto st = AtomicReplace(abs.string(), ".index-*.bin.tmp", [&](int fd) { return WriteAll(fd, *data); }, calls);
  if (st) return {};
  const Error& cause = st.error().Err;
  switch (st.error().Step) {
    case WriteStep::Create: return Fail(Errorf("创建临时文件: %w", cause));
    case WriteStep::Write: return Fail(Errorf("写入临时索引: %w", cause));
    case WriteStep::Sync: return Fail(Errorf("同步临时索引: %w", cause));
    case WriteStep::Close: return Fail(Errorf("关闭临时索引: %w", cause));
    case WriteStep::Move:
    case WriteStep::SyncDir: break;
  }
  return Fail(Errorf("替换索引文件 %s: %w", abs.string(), cause));
}

namespace {

// Decodes the file's bytes; with `file` (which holds data) the template
// values stay in it, else they are copied.
Result<IndexPtr> decode(std::string_view data, std::shared_ptr<const std::string> file) {
  if (data.size() < 4 || data.substr(0, 4) != std::string_view(kMagic, 4))
    return Fail(Sprintf("不是 cobblewisp 索引文件（文件头应为 %q）", kMagic));
  reader r(data);
  r.pos = 4;
  auto version = r.u32();
  if (!version) return Fail(version.error());
  if (*version != kVersion)
    return Fail(Sprintf("索引格式版本 %d 不受支持（本程序支持 %d），请重新执行 index rebuild", *version, kVersion));
  auto algo = r.str();
  if (!algo) return Fail(algo.error());
  if (*algo != kAlgorithm)
    return Fail(Sprintf("索引的算法是 %q，本程序是 %q，请重新执行 index rebuild", *algo, kAlgorithm));
  auto doc = r.str();
  if (!doc) return Fail(doc.error());
  auto storedFP = r.str();
  if (!storedFP) return Fail(storedFP.error());
  auto D = r.u32();
  if (!D) return Fail(D.error());
  if (*D == 0 || *D > kMaxDim) return Fail(Sprintf("索引声明的维数 %d 不合理（文件已损坏）", *D));
  auto T = r.u64();
  if (!T) return Fail(T.error());
  auto N = r.u32();
  if (!N) return Fail(N.error());
  if (*N > kMaxItems) return Fail(Sprintf("索引声明的条目数 %d 不合理（文件已损坏）", *N));

  auto ix = IndexAccess::Make();
  IndexAccess::dim(*ix) = int(*D);
  CW_TRY(paramsFromJSON(*ix, *doc));
  const dsp::Params& p = IndexAccess::params(*ix);
  auto fpr = p.Fingerprint();
  if (!fpr) return Fail(Errorf("索引里的特征参数不合法: %w", fpr.error()));
  const std::string& computed = *fpr;
  if (computed != *storedFP)
    return Fail(Sprintf("特征指纹不匹配：索引是 %s，当前程序是 %s（参数已改动，请重新执行 index rebuild）",
                        shortFP(*storedFP), shortFP(computed)));
  const int64_t product = int64_t(p.MelBands) * int64_t(p.WindowFrames);
  if (int64_t(*D) != product) return Fail(Sprintf("索引维数 %d 与参数维数 %d 不一致（文件已损坏）", *D, product));

  const uint64_t nT = *T;
  auto& items = IndexAccess::items(*ix);
  for (uint32_t i = 0; i < *N; ++i) {
    auto id = r.str();
    if (!id) return Fail(id.error());
    auto name = r.str();
    if (!name) return Fail(name.error());
    auto samples = r.u32();
    if (!samples) return Fail(samples.error());
    auto first = r.u32();
    if (!first) return Fail(first.error());
    auto thr = r.f32();
    if (!thr) return Fail(thr.error());
    auto cd = r.u32();
    if (!cd) return Fail(cd.error());
    if (*first > nT) return Fail(Sprintf("条目 %d 的模板起点 %d 超出模板总数 %d（文件已损坏）", i, *first, nT));
    if (uint64_t(*first) + *samples > nT)
      return Fail(Sprintf("条目 %d 声明 %d 个样本，模板起点 %d，超出模板总数 %d（文件已损坏）", i, *samples, *first, nT));
    if (std::isnan(*thr) || *thr < 0 || *thr > 1)
      return Fail(Sprintf("条目 %d 的阈值 %v 不在 [0,1] 内（文件已损坏）", i, *thr));
    Index::Item it;
    it.id = std::move(*id);
    it.name = std::move(*name);
    it.samples = int(*samples);  // <= T, which the records below bound
    it.first = int(*first);
    it.threshold = double(*thr);
    // Stored as u32; values beyond int range cannot come from a build.
    it.cooldownMs = *cd > uint32_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(*cd);
    items.push_back(std::move(it));
  }
  auto& vecs = IndexAccess::vecs(*ix);
  for (uint64_t j = 0; j < nT; ++j) {
    auto file = r.str();
    if (!file) return Fail(file.error());
    auto si = r.u32();
    if (!si) return Fail(si.error());
    auto item = r.u16();
    if (!item) return Fail(item.error());
    auto scale = r.f32();
    if (!scale) return Fail(scale.error());
    if (*item >= *N) return Fail(Sprintf("模板 %d 的条目下标 %d 超出条目总数 %d（文件已损坏）", j, *item, *N));
    int sampleIndex = *si > uint32_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(*si);
    vecs.push_back({*scale, int(*item), std::move(*file), sampleIndex});
  }
  // Every template record took at least 12 bytes, so T x D cannot overflow here.
  const uint64_t block = nT * uint64_t(*D);
  if (r.left() < block) {
    auto need = r.need(int64_t(block));
    return Fail(Errorf("量化向量块不完整: %w", need.error()));
  }
  const auto* values = reinterpret_cast<const int8_t*>(data.data() + r.pos);
  if (file) {
    IndexAccess::qFile(*ix) = std::span<const int8_t>(values, size_t(block));
    IndexAccess::file(*ix) = std::move(file);
  } else {
    IndexAccess::q(*ix).assign(values, values + block);
  }
  r.pos += block;
  for (auto& it : items) {
    auto th = r.u32();
    if (!th) return Fail(th.error());
    it.thumb = *th > uint32_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(*th);
  }
  if (r.left() > 0) return Fail(Sprintf("索引尾部有 %d 字节的多余数据（文件版本或内容不匹配）", r.left()));
  return IndexPtr(std::move(ix));
}

}  // namespace

Result<IndexPtr> Decode(std::string_view data) { return decode(data, nullptr); }

Result<IndexPtr> Load(const std::string& path) {
  CW_TRY(CheckPath(path));
  // Read at once into a buffer of the file's size, which the index keeps
  // for its template values.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return Fail(ErrnoError("stat", path, errno));
  auto data = std::make_shared<std::string>();
  CW_TRY(ReadAt(fd.Get(), 0, size_t(sb.st_size), data.get(), path));
  std::string_view bytes(*data);
  auto ix = decode(bytes, std::move(data));
  if (!ix) return Fail(Errorf("%s: %w", path, ix.error()));
  return ix;
}

}  // namespace cw::index
