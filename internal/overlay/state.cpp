/*
 * Streams the two status records straight to the JSON writer, so the order of the calls is the
 * order of the keys, and a reader must expect some keys to be absent.
 */
#include "internal/overlay/state.h"

#include "internal/base/format.h"
#include "internal/overlay/monitors.h"

namespace cw::overlay {

// Upper-case digits without padding: 48879 gives "0xBEEF".
std::string windowHex(uint64_t window) { return Sprintf("0x%X", window); }

void State::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("visible", Visible).Field("enabled", Enabled).Field("hwnd", HWND).Field("hwndHex", HWNDHex);
  w.Field("className", ClassName).Field("x", X).Field("y", Y).Field("width", Width).Field("height", Height);
  w.Field("exStyle", ExStyle).Field("style", Style);
  w.Field("hotkey", Hotkey).Field("hotkeyRegistered", HotkeyRegistered);
  if (!HotkeyError.empty()) w.Field("hotkeyError", HotkeyError);
  w.Field("pending", Pending).Field("dropped", Dropped).Field("frames", Frames);
  w.Field("font", Font).Field("fontAsciiOnly", FontASCIIOnly);
  w.Key("monitors").BeginArray();
  for (const auto& m : Monitors) writeMonitorJSON(w, m);
  w.EndArray();
  // The settings write their own object as this key's value, so nothing may come between the two
  // calls.
  w.Key("config");
  Config.WriteJSON(w);
  if (!LastError.empty()) w.Field("lastError", LastError);
  w.Field("alpha", Alpha).Field("threadId", ThreadID);
  w.EndObject();
}

void RectDump::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  // Tested twice because "hwndHex", written in either case, sorts between "exStyle" and "style".
  if (HasWindow) w.Field("exStyle", ExStyle);
  w.Field("hwndHex", HWNDHex);
  if (HasWindow) {
    if (Resolved) {
      w.Key("resolved").BeginArray();
      for (int64_t v : *Resolved) w.Int(v);
      w.EndArray();
    } else {
      w.Field("resolvedError", ResolvedError);
    }
    w.Field("style", Style);
    if (WindowRect) {
      const auto& r = *WindowRect;
      w.Key("windowRect").BeginArray().Int(r[0]).Int(r[1]).Int(r[2]).Int(r[3]).EndArray();
      // Widened before subtracting: left -2000000000 and right 2000000000 give 4000000000, too
      // large for int32_t. A rectangle that checkRect refuses still shows its size here.
      w.Key("windowSize").BeginArray().Int(int64_t(r[2]) - r[0]).Int(int64_t(r[3]) - r[1]).EndArray();
    } else {
      w.Field("windowRectError", WindowRectError);
    }
  }
  w.EndObject();
}

}  // namespace cw::overlay
