/*
 * Turns the raw display list, the work area and the DPI resource into the numbered monitor list,
 * and writes one monitor as JSON. orderMonitors works on its arguments alone and needs no display
 * server, so it can be tested with made-up displays. Its dpi argument comes from xftDPI, whose 0
 * for "no usable value" becomes 96 there.
 */
#include "internal/overlay/monitors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cw::overlay {

namespace {

std::optional<config::Rect> intersect(const config::Rect& a, const config::Rect& b) {
  int64_t x0 = std::max(a.X, b.X), y0 = std::max(a.Y, b.Y);
  int64_t x1 = std::min(a.X + a.Width, b.X + b.Width), y1 = std::min(a.Y + a.Height, b.Y + b.Height);
  // Rectangles that merely touch share no area: one ending at x 960 and one starting there give x0
  // = x1 = 960 and no result.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return config::Rect{x0, y0, x1 - x0, y1 - y0};
}

void writeRect(json::Writer& w, const config::Rect& r) {
  w.BeginArray().Int(r.X).Int(r.Y).Int(r.Width).Int(r.Height).EndArray();
}

}  // namespace

std::vector<config::MonitorInfo> orderMonitors(const std::vector<rawMonitor>& raw,
                                               std::optional<config::Rect> workArea, int64_t dpi,
                                               config::Extent screen) {
  if (dpi <= 0) dpi = 96;
  // Without a primary output (none set, or monitors defined without one)
  // the first display counts as primary.
  const bool anyPrimary = std::any_of(raw.begin(), raw.end(), [](const rawMonitor& r) { return r.Primary; });
  // The first display is recognized by its address, so r must refer to the element inside raw; a
  // copy would not match.
  auto primary = [&](const rawMonitor& r) { return anyPrimary ? r.Primary : &r == &raw.front(); };
  std::vector<config::MonitorInfo> out;
  // Pass 0 takes the primary displays and pass 1 the rest, which keeps the reported order within
  // each group: left, middle, right with right primary becomes right, left, middle.
  for (int pass = 0; pass < 2; pass++) {
    for (const rawMonitor& r : raw) {
      if (primary(r) != (pass == 0)) continue;
      config::Rect work = r.Full;
      if (workArea) work = intersect(r.Full, *workArea).value_or(r.Full);
      config::MonitorInfo m;
      m.Index = int64_t(out.size());
      m.Device = r.Device;
      m.X0 = r.Full.X, m.Y0 = r.Full.Y, m.X1 = r.Full.X + r.Full.Width, m.Y1 = r.Full.Y + r.Full.Height;
      m.WX0 = work.X, m.WY0 = work.Y, m.WX1 = work.X + work.Width, m.WY1 = work.Y + work.Height;
      m.DPI = dpi;
      m.Scale = double(dpi) / 96.0;
      m.Primary = primary(r);
      out.push_back(std::move(m));
    }
  }
  // The caller's dpi and workArea are not used for this entry.
  if (out.empty()) {
    config::MonitorInfo m;
    m.Device = "virtual-screen";
    m.X1 = m.WX1 = screen.Width;
    m.Y1 = m.WY1 = screen.Height;
    m.DPI = 96;
    m.Scale = 1;
    m.Primary = true;
    out.push_back(std::move(m));
  }
  return out;
}

int64_t xftDPI(std::string_view resources) {
  int64_t dpi = 0;
  for (std::string_view line : Split(resources, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || TrimSpace(line.substr(0, colon)) != "Xft.dpi") continue;
    // strtod needs a terminated string, which a view into the text does not give. It also accepts
    // "inf" and "nan", hence the isfinite test below, and 0.5 is the smallest value that rounds to
    // 1, so a result of 0 stays reserved for no usable value.
    std::string value(TrimSpace(line.substr(colon + 1)));
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // The last entry wins, as in the resource database.
    dpi = (end && *end == 0 && !value.empty() && std::isfinite(v) && v >= 0.5) ? int64_t(std::lround(v)) : 0;
  }
  return dpi;
}

void writeMonitorJSON(json::Writer& w, const config::MonitorInfo& m) {
  const config::Rect work = m.WorkRect();
  w.BeginObject();
  w.Field("device", m.Device).Field("dpi", m.DPI);
  w.Key("full");
  writeRect(w, m.FullRect());
  w.Field("index", m.Index);
  // The size and position in the label are those of the work area, so a 2560x1440 display with a
  // 40-pixel panel reads 2560x1400.
  w.Field("label", Sprintf("#%d %s %dx%d @ (%d,%d) DPI %d", m.Index, m.Device, work.Width, work.Height, work.X,
                           work.Y, m.DPI));
  w.Field("primary", m.Primary).Field("scale", m.Scale);
  w.Key("work");
  writeRect(w, work);
  w.EndObject();
}

}  // namespace cw::overlay
