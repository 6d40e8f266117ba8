// The endpoint records, device choice, mix-format parsing and the texts that
// explain endpoint failures.
#include <cstring>
#include <map>
#include <ostream>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/capture/capture.h"
#include "internal/capture/capture_internal.h"

namespace cw::capture {

namespace {

struct codeEntry {
  uint32_t code;
  Error value;
};

// One fixed value per known result code, so that CodeOf finds the code
// through any wrapping.
const std::vector<codeEntry>& codeTable() {
  // Built on the first call; initialisation of a function-local static is thread-safe, and the
  // entries live until the program ends.
  static const std::vector<codeEntry> table = [] {
    std::vector<codeEntry> t;
    for (uint32_t c : {code::kBufferEmpty, code::kDeviceInvalidated, code::kUnsupportedFormat,
                       code::kDeviceInUse, code::kEndpointCreateFailed, code::kServiceNotRunning,
                       code::kFail, code::kNotFound, code::kAccessDenied, code::kTimeout,
                       code::kInvalidArg}) {
      t.push_back({c, Error::Sentinel(Sprintf("result code 0x%08X", c))});
    }
    return t;
  }();
  return table;
}

// Reads the low byte first, so 0x80 0xBB gives 0xBB80, which is 48000. There is no bounds check:
// the caller must make sure that off + 1 is inside b.
uint16_t le16(const std::vector<uint8_t>& b, size_t off) { return uint16_t(b[off] | (b[off + 1] << 8)); }
uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  // Each byte is widened before the shift, because a byte of 0x80 or more moved up 24 bits would
  // not fit a signed int.
  return uint32_t(b[off]) | (uint32_t(b[off + 1]) << 8) | (uint32_t(b[off + 2]) << 16) |
         (uint32_t(b[off + 3]) << 24);
}

}  // namespace

// An unknown code is filed under kFail by one further call, so CodeOf later reports kFail for it.
// The recursion ends only because kFail is in the table; taking it out would make this call itself
// forever. The text is moved only on a match, so it is still whole for that second call.
Error BackendError(uint32_t resultCode, std::string text) {
  for (const auto& e : codeTable()) {
    if (e.code == resultCode) return Error::WithCause(std::move(text), e.value);
  }
  return BackendError(code::kFail, std::move(text));
}

// Returns 0 when no table value is in the chain, as for the endpoint sentinels below. If several
// are present, the table order decides.
uint32_t CodeOf(const Error& err) {
  for (const auto& e : codeTable()) {
    if (Is(err, e.value)) return e.code;
  }
  return 0;
}

// Callers recognise this error with Is, so each use has to refer to this single value or wrap it
// with %w; building a new error with the same text is no substitute.
const Error& ErrNoActiveEndpoint() {
  static const Error e = Error::Sentinel("capture: no active audio render endpoint found");
  return e;
}
const Error& ErrNoMatchingEndpoint() {
  static const Error e = Error::Sentinel("capture: no render endpoint matches the given name");
  return e;
}
const Error& ErrLoopbackUnsupported() {
  static const Error e = Error::Sentinel("capture: speaker loopback is only implemented on Windows");
  return e;
}

std::string SampleFormat::Kind() const { return Float ? "IEEE float" : "PCM"; }

std::string SampleFormat::String() const {
  return Sprintf("%d Hz / %d ch / %d-bit %s (tag=0x%04X%s)", SampleRate, Channels, BitsPerSample, Kind(),
                 FormatTag, Extensible ? ", WAVE_FORMAT_EXTENSIBLE" : "");
}

// A rate of 0 means no format was read: mixFormat refuses a zero rate, so a parsed format cannot
// be mistaken for this case.
std::string DeviceProbe::Format() const {
  if (SampleRate == 0) return "";
  return Sprintf("%d Hz / %d ch / %d-bit %s", SampleRate, Channels, BitsPerSample, Float ? "float" : "PCM");
}

std::string DeviceProbe::String() const {
  std::string s = Sprintf("%s  [%d] %s", OK ? "OK  " : "FAIL", Device.Index, Device.Name);
  // The format line also appears for a failed probe if the mix format had been read before the
  // failure.
  if (std::string f = Format(); !f.empty()) s += Sprintf("\n        混合格式: %s", f);
  if (!OK) s += Sprintf("\n        打不开  : %s", Err);
  return s;
}

std::string EndpointFailure::String() const {
  return Sprintf("[%d] %s：%s", Device.Index, Device.Name, Reason);
}

// An empty list and a name without a match give different errors, and isDeviceProblem relies on
// that difference to choose the advice. A blank name selects the default endpoint, or the first
// one if none is marked.
cw::Result<Device> MatchDevice(const std::vector<Device>& devices, std::string_view name) {
  if (devices.empty()) return Fail(ErrNoActiveEndpoint());
  if (TrimSpace(name).empty()) {
    for (const auto& d : devices) {
      if (d.Default) return d;
    }
    return devices.front();
  }
  const std::string needle = ToLower(name);
  // The list order decides, not the kind of match: endpoint 0 matching by ID wins over endpoint 1
  // matching by name.
  for (const auto& d : devices) {
    if (ToLower(d.Name).find(needle) != std::string::npos) return d;
    if (ToLower(d.ID).find(needle) != std::string::npos) return d;
  }
  return Fail(Errorf("%w: %q", ErrNoMatchingEndpoint(), std::string(name)));
}

// Reads the little-endian fields of a WAVEFORMATEX record at fixed offsets, and looks into the
// extension only for tag 0xFFFE.
cw::Result<SampleFormat> mixFormat(const std::vector<uint8_t>& wfx) {
  // A record shorter than the basic layout cannot be read at all.
  if (wfx.size() < 16) {
    return Fail(Errorf("capture: nonsense mix format (rate=%d ch=%d bits=%d)", 0, 0, 0));
  }
  SampleFormat f;
  f.FormatTag = le16(wfx, 0);
  f.Channels = le16(wfx, 2);
  f.SampleRate = le32(wfx, 4);
  // Needed only further down, to guess the sample kind when the sub-format is neither 1 nor 3.
  const uint16_t blockAlign = le16(wfx, 12);
  f.BitsPerSample = le16(wfx, 14);
  if (f.SampleRate == 0 || f.Channels == 0 || f.BitsPerSample == 0) {
    return Fail(Errorf("capture: nonsense mix format (rate=%d ch=%d bits=%d)", f.SampleRate, f.Channels,
                       f.BitsPerSample));
  }
  switch (f.FormatTag) {
    case 1:
      return f;
    case 3:
      f.Float = true;
      return f;
    case 0xFFFE: {
      f.Extensible = true;
      // A record of 16 or 17 bytes ends before this field, so the size counts as 0 and the record
      // is refused below.
      const uint16_t cbSize = wfx.size() >= 18 ? le16(wfx, 16) : 0;
      // The extension must be both declared and present.
      if (cbSize < 22 || wfx.size() < 40) {
        // Reports whichever size is too small. A record that declares 22 but is 30 bytes long
        // reports 30 - 18 = 12. The subtraction cannot go below zero, because a cbSize of 22 or
        // more was read only if the record has at least 18 bytes.
        return Fail(Errorf("capture: WAVE_FORMAT_EXTENSIBLE mix format with cbSize=%d (< 22)",
                           wfx.size() < 40 && cbSize >= 22 ? int64_t(wfx.size() - 18) : int64_t(cbSize)));
      }
      // The sub-format GUID starts at byte 24, and its first two bytes carry the same numbers as
      // the plain tags. The other 14 bytes are not compared.
      const uint16_t sub = le16(wfx, 24);
      if (sub == 1) {
        f.Float = false;
      } else if (sub == 3) {
        f.Float = true;
      } else {
        // With an unknown sub-format, four bytes per channel count as float: for 2 channels a
        // block of 8 gives float, a block of 6 does not.
        f.Float = blockAlign == uint16_t(4 * f.Channels);
      }
      return f;
    }
    default:
      return Fail(Errorf("capture: unsupported mix format tag 0x%04X", f.FormatTag));
  }
}

// The result code selects the advice, and the original error text is appended to it. An error with
// any other code comes back as its plain text, and null gives an empty string. Only the
// unsupported-format case uses the format argument.
std::string explainInitializeError(const Error* err, std::string_view format) {
  if (!err) return "";
  const uint32_t hr = CodeOf(*err);
  const std::string& text = err->Text();
  switch (hr) {
    case code::kDeviceInvalidated:
      return Sprintf("AUDCLNT_E_DEVICE_INVALIDATED (0x%08X)：端点在打开过程中被移除或默认设备变了。插拔耳机后重试即可。原始错误：%s",
                     hr, text);
    case code::kUnsupportedFormat:
      return Sprintf(
          "AUDCLNT_E_UNSUPPORTED_FORMAT (0x%08X)：这个端点拒绝了自己的混合格式 %s。常见原因：该设备前面挂了音效处理（均衡器 / "
          "EasyEffects）、开了空间音效（虚拟环绕模块）、有程序独占了声卡，或者蓝牙耳机切到了“免提/通话”模式。可先关掉音效与空间音效再试，"
          "或换一个端点（见 --device）。原始错误：%s",
          hr, std::string(format), text);
    case code::kDeviceInUse:
      return Sprintf("AUDCLNT_E_DEVICE_IN_USE (0x%08X)：端点正被独占占用。关掉正在使用它的程序（部分播放器/游戏/录音软件会独占声卡）后重试。原始错误：%s",
                     hr, text);
    case code::kEndpointCreateFailed:
      return Sprintf(
          "AUDCLNT_E_ENDPOINT_CREATE_FAILED (0x%08X)：音频引擎无法为该端点创建客户端，通常是驱动或音频服务异常（可试着重启 PulseAudio "
          "服务：systemctl --user restart pulseaudio，或 pipewire-pulse）。原始错误：%s",
          hr, text);
    case code::kServiceNotRunning:
      return Sprintf(
          "AUDCLNT_E_SERVICE_NOT_RUNNING (0x%08X)：PulseAudio 服务没有运行。用 systemctl --user start pulseaudio（或 pipewire-pulse）启动它。原始错误：%s",
          hr, text);
    default:
      return text;
  }
}

// A timeout counts as an unreachable server too, so the report then skips the endpoint list.
bool serverUnreachable(const Error* err) {
  if (!err) return false;
  const uint32_t c = CodeOf(*err);
  return c == code::kServiceNotRunning || c == code::kTimeout;
}

// Decides between advice about the sound setup and advice about the given name. Null and unknown
// errors count as device problems, so they get the full list of tips.
bool isDeviceProblem(const Error* err) {
  if (!err) return true;
  if (Is(*err, ErrNoMatchingEndpoint())) return false;
  if (Is(*err, ErrLoopbackUnsupported())) return false;
  return true;
}

std::string firstLine(std::string_view s) {
  const size_t i = s.find('\n');
  return std::string(i == std::string_view::npos ? s : s.substr(0, i));
}

// Picks a short piece of the first endpoint's name for the example command. "Speakers (Acme(R)
// Audio)" gives "Acme(R) Audio)" after the first bracket, "Acme(R" after the cut at the closing
// one, and "Acme" after the last cut. The result is a piece of the name itself, so MatchDevice
// will find it.
std::string firstDeviceHint(const std::vector<Device>& devices) {
  if (devices.empty()) return "<名字片段>";
  const std::string& name = devices.front().Name;
  const size_t open = name.find('(');
  if (open != std::string::npos && open > 0) {
    std::string rest = name.substr(open + 1);
    // A cut before position 2 is skipped, so that the hint does not shrink to one byte or none,
    // which would match almost anything.
    if (size_t close = rest.find(')'); close != std::string::npos && close >= 2) rest = rest.substr(0, close);
    if (size_t again = rest.find('('); again != std::string::npos && again >= 2) rest = rest.substr(0, again);
    std::string hint(TrimSpace(rest));
    if (!hint.empty()) return hint;
  }
  // Reached when there is no bracket, when the name starts with one, or when nothing follows it,
  // as in "Speakers (".
  return std::string(TrimSpace(name));
}

// The order matters: PrintTroubleshooting numbers the tips and tells the user to try them in turn.
const std::vector<std::string>& TroubleshootingTips() {
  static const std::vector<std::string> tips = {
      "关掉该播放设备的“音频增强 / 音效”：在 EasyEffects / PulseEffects 里关掉均衡器与音效，并用 pactl list modules short "
      "查看有没有 LADSPA / 均衡器模块挂在该设备前面（pactl unload-module <编号> 卸掉）。",
      "关掉空间音效：卸掉 module-virtual-surround-sink 等虚拟环绕模块（pactl unload-module <编号>），EasyEffects 里的空间音效也关掉。",
      "蓝牙耳机：在声音设置（或 pavucontrol → 配置）里选立体声（A2DP），不要选“免提 / 通话 / Hands-Free”（HSP/HFP）。",
      "关掉可能独占声卡的程序：播放器、直播/录音软件、用 JACK 或直接打开 ALSA 硬件设备（hw:）的软件、其它录屏工具。",
      "确认音频服务在运行：pactl info 应能显示服务器信息（PulseAudio，或 PipeWire 的 pipewire-pulse）；不行就 systemctl --user "
      "restart pulseaudio（或 pipewire-pulse）。",
      "更新或重装声卡驱动；插拔一次耳机/USB 声卡，让端点重新枚举。",
      "实在不行就用虚拟声卡兜底：pactl load-module module-null-sink sink_name=CABLE 建一个，把游戏声音同时输出到它，然后用 "
      "cobblewisp devices --probe 找到它的端点，--device \"CABLE\" 指定。",
  };
  return tips;
}

void PrintTroubleshooting(std::ostream& w) {
  w << "\n按顺序试这几件事（每改一项就重跑一次）：\n";
  const auto& tips = TroubleshootingTips();
  for (size_t i = 0; i < tips.size(); ++i) w << Sprintf("  %d. %s\n", i + 1, tips[i]);
  w << "\n诊断命令：\n";
  w << "  cobblewisp devices --probe       逐个端点试开一次，看谁可用、各自的混合格式\n";
  w << "  cobblewisp capture --seconds 3 --out test.wav --device \"<名字片段>\"\n";
}

// Ends in one of three ways. An unreachable server gets its own text and the tips, without a list.
// An error that is not a device problem gets the endpoint list and an example command, without
// tips. Everything else gets the list, or a note that there are no endpoints, and then the tips.
void PrintEndpointFailureReport(std::ostream& w, const std::vector<Device>& devices,
                                const std::vector<EndpointFailure>& failures, const Error* err) {
  std::string bar;
  // The width of 66 is the two spaces before the title plus the 64 columns it is padded to; change
  // them together or the right border shifts.
  for (int i = 0; i < 66; ++i) bar += "═";
  const bool device = isDeviceProblem(err);
  const bool unreachable = serverUnreachable(err);
  // Unreachable is tested first because such an error also counts as a device problem.
  const std::string title = unreachable ? "音频采集无法启动：连不上声音服务器，收不到任何系统声音"
                            : device    ? "音频采集无法启动：现在收不到任何系统声音，识别不会有结果"
                                        : "音频采集无法启动";
  w << "\n";
  w << "╔" << bar << "╗\n";
  w << "║  " << PadRightWidth(title, 64) << "║\n";
  w << "╚" << bar << "╝\n";
  if (unreachable) {
    // Without a server no endpoint can be listed: an empty list says
    // nothing about the machine's devices.
    w << "\n连不上声音服务器（PulseAudio，或 PipeWire 的 pipewire-pulse），所以既列不出也打不开任何播放端点。\n";
    // err is not null here, since serverUnreachable returns false for null.
    w << Sprintf("\n程序报的错：\n  %v\n", *err);
    if (const std::string choice = ServerChoice(); !choice.empty())
      w << Sprintf("\n要连的服务器由 %s 指定（不设它就连默认的声音服务器）。\n", choice);
    PrintTroubleshooting(w);
    return;
  }
  if (devices.empty()) {
    w << "\n这台机器上没有任何活动的播放端点（PulseAudio sink）。\n";
    w << "请先确认声卡驱动已安装、耳机/音箱已插好，然后在“声音设置”里能看到播放设备。\n";
  } else {
    w << "\n这台机器上的播放端点：\n";
    for (const auto& d : devices) {
      std::string labels;
      if (d.Default) labels += " [默认]";
      if (d.DefaultComms) labels += " [默认通讯]";
      const EndpointFailure* hit = nullptr;
      for (const auto& f : failures) {
        // Matched by position, not by ID, so the failures must stem from the same listing as
        // devices. If one endpoint has several failures, the last one is shown.
        if (f.Device.Index == d.Index) hit = &f;
      }
      if (hit) {
        w << Sprintf("  [%d] %s%s  —— 打不开\n", d.Index, d.Name, labels);
        w << Sprintf("       原因：%s\n", hit->Reason);
      } else {
        w << Sprintf("  [%d] %s%s\n", d.Index, d.Name, labels);
      }
    }
    if (err) w << Sprintf("\n程序报的错：\n  %v\n", *err);
    if (!device) {
      w << "\n--device 没有匹配到任何端点。用上面列出的名字（或它的一部分，不区分大小写）重试，\n";
      w << Sprintf("例如：cobblewisp capture --seconds 3 --out test.wav --device \"%s\"\n", firstDeviceHint(devices));
      return;
    }
  }
  PrintTroubleshooting(w);
}

}  // namespace cw::capture
