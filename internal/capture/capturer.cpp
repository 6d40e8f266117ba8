// The capturer: endpoint listing with the default flags, finding an
// endpoint again and probing it.
#include <memory>

#include "internal/base/format.h"
#include "internal/capture/capture.h"
#include "internal/capture/capture_internal.h"

namespace cw::capture {

cw::Result<std::unique_ptr<Capturer>> New() { return New(PlatformBackend()); }

// The factory runs before any capturer exists, so a failed connection returns an error and leaves
// no half-built object behind. Wrapping with %w keeps the cause in the chain, where CodeOf can
// still find its result code.
cw::Result<std::unique_ptr<Capturer>> New(const BackendFactory& backend) {
  auto b = backend();
  if (!b) return Fail(Errorf("pa_context_new failed: %w", b.error()));
  return std::unique_ptr<Capturer>(std::make_unique<loopbackCapturer>(std::move(*b)));
}

// Leaves mde_ null, which the other methods check for, so a call after Close returns an error or
// an empty ID. A second Close does nothing more.
Status loopbackCapturer::Close() {
  mde_.reset();
  return {};
}

// A missing default is not an error for the listing: any failure becomes an empty ID, and
// Enumerate then marks no endpoint for that role.
std::string loopbackCapturer::defaultEndpointID(Role role) {
  if (!mde_) return "";
  auto id = mde_->DefaultEndpointID(role);
  return id ? *id : std::string();
}

cw::Result<std::vector<Device>> loopbackCapturer::Enumerate() {
  if (!mde_) return Fail(std::string(kNotInitialised));
  auto list = mde_->EnumRenderEndpoints();
  if (!list) return Fail(Errorf("pa_context_get_sink_info_list failed: %w", list.error()));
  const std::string console = defaultEndpointID(Role::Console);
  const std::string comms = defaultEndpointID(Role::Communications);
  std::vector<Device> out;
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const EndpointEntry& e = (*list)[i];
    Device d;
    d.Index = int64_t(i);
    d.Name = e.name.empty() ? Sprintf("<unnamed endpoint #%d>", i) : e.name;
    d.ID = e.id;
    // Without the empty check, an endpoint that has no ID would equal a missing default and be
    // marked as one.
    d.Default = !console.empty() && console == d.ID;
    d.DefaultComms = !comms.empty() && comms == d.ID;
    out.push_back(std::move(d));
  }
  if (out.empty()) return Fail(ErrNoActiveEndpoint());
  return out;
}

// Positions shift when endpoints come or go, so an endpoint is looked up
// again by its ID; only an endpoint without an ID falls back to its position.
cw::Result<size_t> loopbackCapturer::deviceByID(const Device& d) {
  if (!mde_) return Fail(std::string(kNotInitialised));
  auto list = mde_->EnumRenderEndpoints();
  if (!list) return Fail(Errorf("pa_context_get_sink_info_list failed: %w", list.error()));
  const int64_t count = int64_t(list->size());
  if (!d.ID.empty()) {
    for (size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].id == d.ID) return i;
    }
    // An ID that is gone fails even when d.Index is still in range, because another endpoint may
    // now sit at that position.
    return Fail(Errorf("capture: endpoint %q is no longer active (have %d)", d.ID, count));
  }
  // The comparison is signed, so -1 is caught before the cast to size_t. With three endpoints, 0
  // to 2 pass.
  if (d.Index < 0 || d.Index >= count) {
    return Fail(Errorf("capture: endpoint index %d out of range (have %d)", d.Index, count));
  }
  return size_t(d.Index);
}

// Only a failed listing fails the whole probe; trouble with one endpoint goes into that entry's
// Err. Each ProbeDevice call lists again, so three endpoints take four listings.
cw::Result<std::vector<DeviceProbe>> loopbackCapturer::Probe() {
  if (!mde_) return Fail(ErrNoActiveEndpoint());
  auto devices = Enumerate();
  if (!devices) return Fail(devices.error());
  std::vector<DeviceProbe> out;
  out.reserve(devices->size());
  for (const auto& d : *devices) out.push_back(ProbeDevice(d));
  return out;
}

// Goes through the opening steps without starting the stream, and the client is released on
// return. OK is set only after the last step, so each early return leaves it unset.
DeviceProbe loopbackCapturer::ProbeDevice(const Device& d) {
  DeviceProbe p;
  p.Device = d;
  auto pos = deviceByID(d);
  if (!pos) {
    p.Err = pos.error().Text();
    return p;
  }
  // mde_ needs no check of its own here, since deviceByID has already failed if it is null. The
  // position belongs to the listing deviceByID just made, so no other listing may come between the
  // two calls.
  auto iac = mde_->Activate(*pos);
  if (!iac) {
    p.Err = Sprintf("pa_context_get_sink_info_by_name 失败: %v", iac.error());
    return p;
  }
  auto wfx = (*iac)->GetMixFormat();
  if (!wfx) {
    p.Err = Sprintf("pa_sample_spec_valid 失败: %v", wfx.error());
    return p;
  }
  // An unreadable mix format does not end the probe: the format fields stay untouched and
  // Initialize gives the verdict. They are filled before Initialize so that its error text can
  // quote them.
  if (auto f = mixFormat(*wfx)) {
    p.SampleRate = f->SampleRate;
    p.Channels = f->Channels;
    p.BitsPerSample = f->BitsPerSample;
    p.Float = f->Float;
  }
  if (auto st = (*iac)->Initialize(*wfx, kDefaultFragment); !st) {
    p.Err = explainInitializeError(&st.error(), p.Format());
    return p;
  }
  if (auto n = (*iac)->GetBufferSize(); !n) {
    p.Err = Sprintf("pa_stream_get_buffer_attr 失败: %v", n.error());
    return p;
  }
  p.OK = true;
  return p;
}

}  // namespace cw::capture
