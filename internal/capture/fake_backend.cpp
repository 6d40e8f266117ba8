/*
 * Plays the part of the sound server with scripted endpoints, packets and errors, and records what
 * its callers do. The factory makes backends; a backend lists the endpoints and opens one by its
 * position in that listing; the resulting client then hands out packets from one queue common to
 * all clients. They all share one state object guarded by a single mutex, and a condition variable
 * wakes clients waiting for a packet, an interrupt or a new default. A client has to be started
 * before it reports any packet. The FakeAudio object must be owned by a shared_ptr, because its
 * factory takes a shared reference to it.
 */
#include "internal/capture/fake_backend.h"

#include <condition_variable>
#include <cstring>

#include "internal/capture/capture_internal.h"

namespace cw::capture::testing {

struct FakeAudio::impl {
  mutable std::mutex mu;
  std::condition_variable changed;  // packets, defaults or an interrupt: a waiting client looks again
  std::vector<FakeEndpoint> endpoints;
  std::vector<FakeEndpoint> listing;  // the latest listing, for Activate
  std::string console, comms;
  std::optional<Error> enumErr, factoryErr;
  std::function<void(FakeAudio&)> onEnumerate;
  std::deque<FakePacket> packets;
  std::optional<FakePacket> endless;
  int64_t endlessLeft = 0;
  // Owns the bytes that the last Packet points to, until ReleaseBuffer or the next successful
  // GetBuffer.
  std::optional<FakePacket> held;
  int backends = 0, clients = 0, started = 0, stopped = 0;
  int64_t released = 0;
  std::vector<std::string> activated;
  std::vector<SampleFormat> attempts;
  std::vector<std::chrono::microseconds> fragments;
  int64_t sizeQueries = 0;
  int waiting = 0;  // clients inside WaitPacket
  bool noLimit = false;  // waits ignore their time limit

  // Under mu: the next endless copy once the script has run out.
  void refill() {
    // Queues one copy at a time, so a huge count costs no memory. After PushEndless(p, 3) the
    // first look queues one copy and leaves endlessLeft at 2.
    if (packets.empty() && endless && endlessLeft > 0) {
      packets.push_back(*endless);
      endlessLeft--;
    }
  }
};

namespace {

// Works on its own copy of the endpoint, so a later SetEndpoints does not change a client that is
// already open. The constructor and destructor keep the count behind LiveClients.
class fakeClient final : public AudioClient {
 public:
  fakeClient(std::shared_ptr<FakeAudio::impl> d, FakeEndpoint ep) : d_(std::move(d)), ep_(std::move(ep)) {
    std::lock_guard lk(d_->mu);
    d_->clients++;
  }
  ~fakeClient() override {
    std::lock_guard lk(d_->mu);
    d_->clients--;
  }
  cw::Result<std::vector<uint8_t>> GetMixFormat() override {
    if (ep_.mixErr) return Fail(*ep_.mixErr);
    return ep_.mix;
  }
  Status Initialize(const std::vector<uint8_t>& format, std::chrono::microseconds fragment) override {
    auto f = mixFormat(format);
    {
      std::lock_guard lk(d_->mu);
      // Recorded before any check, so refused attempts show up too. An unreadable format is stored
      // as an empty SampleFormat, which keeps attempts and fragments in step.
      d_->attempts.push_back(f ? *f : SampleFormat{});
      d_->fragments.push_back(fragment);
    }
    if (initialised_) return Fail(BackendError(code::kInvalidArg, "fake: already initialised"));
    // An endpoint without an accept function takes any format that mixFormat can read. The
    // function is called without the lock, so it may call back into FakeAudio.
    if (!f || (ep_.accept && !ep_.accept(*f))) return Fail(ep_.initErr);
    initialised_ = true;
    return {};
  }
  cw::Result<uint32_t> GetBufferSize() override {
    if (ep_.bufferErr) return Fail(*ep_.bufferErr);
    return 48000u;
  }
  Status Start() override {
    if (ep_.startErr) return Fail(*ep_.startErr);
    std::lock_guard lk(d_->mu);
    d_->started++;
    running_ = true;
    return {};
  }
  Status Stop() override {
    std::lock_guard lk(d_->mu);
    d_->stopped++;
    running_ = false;
    return {};
  }
  cw::Result<uint32_t> GetNextPacketSize() override {
    std::lock_guard lk(d_->mu);
    d_->sizeQueries++;
    // Comes before the queue is looked at, so a moved default is reported even while packets are
    // waiting.
    if (defaultMovedLocked()) return Fail(BackendError(code::kDeviceInvalidated, "fake: the default endpoint changed"));
    d_->refill();
    if (!running_ || d_->packets.empty()) return 0u;
    FakePacket& p = d_->packets.front();
    if (p.sizeErr) {
      // Copied before the pop, because p refers to the element being removed. The packet goes with
      // its error, so the next query sees the one after it.
      Error e = *p.sizeErr;
      d_->packets.pop_front();
      return Fail(e);
    }
    // reportSize lets a script announce a size that differs from what GetBuffer delivers. The
    // packet stays queued, so asking again gives the same answer.
    return p.reportSize.value_or(p.frames);
  }
  cw::Result<Packet> GetBuffer() override {
    std::lock_guard lk(d_->mu);
    d_->refill();
    if (d_->packets.empty()) return Fail(BackendError(code::kBufferEmpty, "fake: empty"));
    FakePacket p = std::move(d_->packets.front());
    d_->packets.pop_front();
    // A packet that scripts an error is used up without becoming the held one, so a retry gets the
    // next packet.
    if (p.bufferEmpty) return Fail(BackendError(code::kBufferEmpty, "fake: empty"));
    if (p.bufferErr) return Fail(*p.bufferErr);
    // Moved into the shared state before its address is taken: the bytes of the local p would be
    // gone on return.
    d_->held = std::move(p);
    Packet out;
    out.frames = d_->held->frames;
    out.flags = d_->held->flags;
    if (!d_->held->nullData) {
      out.data = d_->held->data.data();
      out.bytes = d_->held->data.size();
    }
    return out;
  }
  // Returns success for a packet, an interrupt, a moved default and a timeout alike; the caller
  // finds out which by asking for the next packet size.
  Status WaitPacket(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(d_->mu);
    d_->waiting++;
    auto due = [&] {
      d_->refill();
      return woken_ || (running_ && !d_->packets.empty()) || defaultMovedLocked();
    };
    // An unlimited wait also ends when the setting is turned off. A wait that began with a time
    // limit keeps it.
    if (d_->noLimit)
      d_->changed.wait(lk, [&] { return due() || !d_->noLimit; });
    else
      d_->changed.wait_for(lk, timeout, due);
    d_->waiting--;
    // Cleared only after the wait, so an Interrupt that arrives beforehand is not lost: it makes
    // the next wait return at once, and only that one.
    woken_ = false;
    return {};
  }
  void Interrupt() override {
    std::lock_guard lk(d_->mu);
    woken_ = true;
    // All clients share the condition variable, so all are woken, but woken_ belongs to this
    // client and the others go back to waiting.
    d_->changed.notify_all();
  }
  Status WatchDefault(const std::string& expected) override {
    std::lock_guard lk(d_->mu);
    watched_ = expected;
    return {};
  }
  // The frame count is ignored. The release is counted even if it fails or nothing is held, and
  // the scripted error is copied out before the held packet is dropped.
  Status ReleaseBuffer(uint32_t) override {
    std::lock_guard lk(d_->mu);
    std::optional<Error> e;
    if (d_->held) e = d_->held->releaseErr;
    d_->held.reset();
    d_->released++;
    if (e) return Fail(*e);
    return {};
  }

 private:
  std::shared_ptr<FakeAudio::impl> d_;
  FakeEndpoint ep_;
  // Needs the lock. False until WatchDefault is called and while there is no console default;
  // watching "a" when the default becomes "b" makes it true.
  bool defaultMovedLocked() const { return watched_ && !d_->console.empty() && d_->console != *watched_; }

  bool initialised_ = false;
  bool running_ = false;
  bool woken_ = false;
  std::optional<std::string> watched_;  // the default this client watches for
};

class fakeBackend final : public Backend {
 public:
  fakeBackend(std::shared_ptr<FakeAudio> owner) : owner_(std::move(owner)), d_(owner_->d_) {
    std::lock_guard lk(d_->mu);
    d_->backends++;
  }
  ~fakeBackend() override {
    std::lock_guard lk(d_->mu);
    d_->backends--;
  }
  cw::Result<std::vector<EndpointEntry>> EnumRenderEndpoints() override {
    std::function<void(FakeAudio&)> hook;
    {
      std::lock_guard lk(d_->mu);
      hook = d_->onEnumerate;
    }
    // Called without the lock, because the hook receives the FakeAudio and its methods lock the
    // same non-recursive mutex. It runs before the snapshot, so endpoints it changes appear in
    // this very listing.
    if (hook) hook(*owner_);
    std::lock_guard lk(d_->mu);
    if (d_->enumErr) return Fail(*d_->enumErr);
    // Activate counts positions in this snapshot, so SetEndpoints cannot shift them until the next
    // listing. A failed listing keeps the old snapshot.
    d_->listing = d_->endpoints;
    std::vector<EndpointEntry> out;
    for (const auto& e : d_->listing) out.push_back({e.id, e.name});
    return out;
  }
  cw::Result<std::string> DefaultEndpointID(Role role) override {
    std::lock_guard lk(d_->mu);
    const std::string& id = role == Role::Console ? d_->console : d_->comms;
    if (id.empty()) return Fail(BackendError(code::kNotFound, "fake: no default"));
    return id;
  }
  cw::Result<std::unique_ptr<AudioClient>> Activate(size_t position) override {
    FakeEndpoint ep;
    {
      std::lock_guard lk(d_->mu);
      if (position >= d_->listing.size()) return Fail(BackendError(code::kInvalidArg, "fake: bad position"));
      ep = d_->listing[position];
      // Noted before the scripted error is returned, so failed activations are in the record as
      // well.
      d_->activated.push_back(ep.id);
    }
    if (ep.activateErr) return Fail(*ep.activateErr);
    // Must stay outside the locked block, since the client's constructor takes the same mutex.
    return std::unique_ptr<AudioClient>(std::make_unique<fakeClient>(d_, std::move(ep)));
  }

 private:
  // Declared before d_, which is initialised from it; swapping the two would read owner_ before it
  // is set. It also keeps the FakeAudio alive for the hook.
  std::shared_ptr<FakeAudio> owner_;
  std::shared_ptr<FakeAudio::impl> d_;
};

}  // namespace

FakeAudio::FakeAudio() : d_(std::make_shared<impl>()) {}

BackendFactory FakeAudio::Factory() {
  auto self = shared_from_this();
  // The captured pointer keeps the fake alive as long as the factory exists. The factory error is
  // read on each call, so it can be set or cleared later.
  return [self]() -> cw::Result<std::unique_ptr<Backend>> {
    {
      std::lock_guard lk(self->d_->mu);
      if (self->d_->factoryErr) return Fail(*self->d_->factoryErr);
    }
    return std::unique_ptr<Backend>(std::make_unique<fakeBackend>(self));
  };
}

void FakeAudio::SetEndpoints(std::vector<FakeEndpoint> eps) {
  std::lock_guard lk(d_->mu);
  d_->endpoints = std::move(eps);
}
// Wakes nobody: a client already waiting notices the new default only at its next wake-up.
// ChangeDefaults is the variant that notifies.
void FakeAudio::SetDefaults(std::string console, std::string comms) {
  std::lock_guard lk(d_->mu);
  d_->console = std::move(console);
  d_->comms = std::move(comms);
}
void FakeAudio::SetEnumError(std::optional<Error> e) {
  std::lock_guard lk(d_->mu);
  d_->enumErr = std::move(e);
}
void FakeAudio::SetFactoryError(std::optional<Error> e) {
  std::lock_guard lk(d_->mu);
  d_->factoryErr = std::move(e);
}
void FakeAudio::Push(FakePacket p) {
  std::lock_guard lk(d_->mu);
  d_->packets.push_back(std::move(p));
  d_->changed.notify_all();
}
// Replaces the earlier endless packet and its count rather than adding to them. Copies are used
// only once the pushed packets have run out.
void FakeAudio::PushEndless(FakePacket p, int64_t copies) {
  std::lock_guard lk(d_->mu);
  d_->endless = std::move(p);
  d_->endlessLeft = copies;
  d_->changed.notify_all();
}
void FakeAudio::ChangeDefaults(std::string console, std::string comms) {
  std::lock_guard lk(d_->mu);
  d_->console = std::move(console);
  d_->comms = std::move(comms);
  d_->changed.notify_all();
}
void FakeAudio::SetWaitsWithoutLimit(bool on) {
  std::lock_guard lk(d_->mu);
  d_->noLimit = on;
  d_->changed.notify_all();
}
void FakeAudio::OnEnumerate(std::function<void(FakeAudio&)> f) {
  std::lock_guard lk(d_->mu);
  d_->onEnumerate = std::move(f);
}
int FakeAudio::LiveBackends() const {
  std::lock_guard lk(d_->mu);
  return d_->backends;
}
int FakeAudio::LiveClients() const {
  std::lock_guard lk(d_->mu);
  return d_->clients;
}
int FakeAudio::Started() const {
  std::lock_guard lk(d_->mu);
  return d_->started;
}
int FakeAudio::Stopped() const {
  std::lock_guard lk(d_->mu);
  return d_->stopped;
}
// Includes an endless copy already queued, but not the packet a client currently holds.
size_t FakeAudio::PacketsLeft() const {
  std::lock_guard lk(d_->mu);
  return d_->packets.size();
}
int64_t FakeAudio::EndlessLeft() const {
  std::lock_guard lk(d_->mu);
  return d_->endlessLeft;
}
int64_t FakeAudio::PacketsReleased() const {
  std::lock_guard lk(d_->mu);
  return d_->released;
}
std::vector<std::string> FakeAudio::Activated() const {
  std::lock_guard lk(d_->mu);
  return d_->activated;
}
std::vector<SampleFormat> FakeAudio::InitializeAttempts() const {
  std::lock_guard lk(d_->mu);
  return d_->attempts;
}
std::vector<std::chrono::microseconds> FakeAudio::InitializeFragments() const {
  std::lock_guard lk(d_->mu);
  return d_->fragments;
}
int64_t FakeAudio::SizeQueries() const {
  std::lock_guard lk(d_->mu);
  return d_->sizeQueries;
}
// Lets a test hold back until a client is really inside WaitPacket before it pushes a packet or
// interrupts.
int FakeAudio::Waiting() const {
  std::lock_guard lk(d_->mu);
  return d_->waiting;
}

std::vector<uint8_t> FloatStereo48k() { return buildFormat(48000, 2, 32, true); }

std::vector<uint8_t> FloatBytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  // Skipped for an empty vector, whose data() may be null, which memcpy does not allow even for
  // zero bytes.
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace cw::capture::testing
