// The stand-in audio engine: the endpoint table of table.h, streams over the shared rings of
// ring.h, endpoint volumes, the policy object's calls and the virtual driver's endpoints.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/engine.h"
#include "platform/audio/sample_convert.h"
#include "platform/audio/shared_client.h"
#include "platform/audio/standin/ring.h"
#include "platform/audio/standin/table.h"
#include "platform/process/com.h"

namespace platform::audio {
namespace standin {
namespace {

// How far ahead MicFeed resumes once its cursor has fallen behind the play position: 1440 frames,
// or three blocks, at 48000 Hz.
constexpr int64_t kMicLeadMs = 30;

const char* VirtualName(VirtualEndpoint which) { return which == VirtualEndpoint::Speaker ? "QEL Speaker" : "QEL Mic"; }
const char* VirtualId(VirtualEndpoint which) { return which == VirtualEndpoint::Speaker ? kVirtualSpeakerId : kVirtualMicId; }

// Moves the defaults that named a gone endpoint to the first remaining endpoint of its flow.
void RepairDefaults(Table& t, const std::string& goneId) {
  for (int f = 0; f < 2; ++f) {
    // Stays empty when the flow has no other endpoint, which leaves its defaults empty too.
    std::string replacement;
    for (const auto& e : t.entries) {
      if (static_cast<int>(e.e.endpoint.flow) == f && e.e.endpoint.id != goneId) {
        replacement = e.e.endpoint.id;
        break;
      }
    }
    for (auto& d : t.defaults[f])
      if (d == goneId) d = replacement;
  }
}

// The ring of an active endpoint and what the stream needs of its entry.
struct Opened {
  std::unique_ptr<Ring> ring;
  StandInEndpoint endpoint;
  int64_t instance = 0;
};

// Holds StateLock from loading the table to opening the ring, so the ring fits the entry just
// read. Without needArrived, an endpoint that is still waiting for its arrival time is accepted as
// well.
HResult OpenActive(const std::string& id, bool needArrived, Opened* out) {
  StateLock lock;
  Table t = LoadTable();
  const int64_t now = MonoNs();
  Entry* e = needArrived ? t.FindActive(id, now) : t.Find(id);
  if (!e) return E_NOTFOUND;
  out->endpoint = e->e;
  // Streams work with the mix in effect now, which can differ from the stored one while a change
  // is pending.
  out->endpoint.mix = e->MixAt(now);
  out->instance = e->instance;
  out->ring = Ring::OpenLocked(id, out->endpoint.mix, e->ValidUntil(now), e->e.volume, e->e.muted);
  return out->ring ? S_OK : E_OUTOFMEMORY;
}

// A stream of one endpoint over its shared ring. Positions are frames on the ring's timeline, and
// the period equals one ring block, so a recorded packet is exactly one block.
class Client final : public detail::SharedClient {
 public:
  // The base is built first and reads the ring's block size, so the ring may be moved out of
  // opened only afterwards. The mix must be one SampleFormatOf knows, because its result is
  // dereferenced.
  Client(std::string id, Opened opened)
      : SharedClient(opened.endpoint.endpoint.flow, opened.endpoint.mix, opened.ring->blockFrames()),
        id_(std::move(id)),
        sample_(*SampleFormatOf(mix())),
        ring_(std::move(opened.ring)) {}
  // The ring and the other members go before the base destructor runs, so the timer is stopped
  // here already.
  ~Client() override { StopTimer(); }

 private:
  // A silent chunk carries its length without samples.
  struct Chunk {
    std::vector<float> samples;
    uint32_t frames = 0;
    bool silent = false;
  };

  bool Gone() const override { return ring_->Invalid(MonoNs()); }
  HResult Fault(AudioStep step) override { return InjectedFailure(step, id_); }

  HResult BeforeInitialize() override {
    if (Gone()) return AUDCLNT_E_DEVICE_INVALIDATED;
    return Fault(AudioStep::Initialize);
  }

  // The ring was opened when the client was activated, so there is nothing left to open and the
  // asked buffer size stands.
  HResult OpenStream(StreamKind, uint32_t*) override { return S_OK; }

  HResult StartStream() override {
    const int64_t now = ring_->FrameAt(MonoNs());
    if (kind() == StreamKind::Render) {
      // Staged audio begins at the play position, or later if frames written earlier still lie
      // ahead of it.
      writePos_ = std::max(writePos_, now);
      for (const auto& chunk : staged_) {
        if (!chunk.silent) ring_->Write(writePos_, chunk.samples.data(), chunk.frames, false);
        // Silence moves the position without writing, so it leaves other streams' sound in place.
        writePos_ += chunk.frames;
      }
      staged_.clear();
      stagedFrames_ = 0;
    } else {
      // Starts at the block now playing, which can be read once it is over: frame 1000 with a
      // period of 480 gives 960.
      readPos_ = now / period() * period();
    }
    return S_OK;
  }

  uint32_t Queued() override {
    int64_t queued = stagedFrames_;
    // After Start the count is how far writePos_ leads the play position; before it, just the
    // staged frames count.
    if (started()) queued += std::max<int64_t>(0, writePos_ - ring_->FrameAt(MonoNs()));
    return static_cast<uint32_t>(std::min<int64_t>(queued, bufferFrames()));
  }

  // Frames of whole blocks that have played and not been read. A reader that fell further
  // behind than its buffer loses the oldest.
  uint32_t Recorded() override {
    if (!started()) return 0;
    const uint32_t period = this->period();
    // Rounded down to finished blocks, because writers may still add to the block that is playing.
    const int64_t played = ring_->FrameAt(MonoNs()) / period * period;
    // Writers may run 200 blocks ahead in a ring of 400, so older history gets overwritten; 400 -
    // 200 - 2 leaves 198 blocks that can be relied on.
    const int64_t keep = std::min<int64_t>(bufferFrames(), int64_t{Ring::kBlocks - Ring::kMaxAheadBlocks - 2} * period);
    // Both terms are multiples of the period, so readPos_ stays on a block border. With played at
    // 48000, keep at 4800 and readPos_ at 38400, reading goes on from 43200.
    if (played - readPos_ > keep) readPos_ = played - keep;
    return static_cast<uint32_t>(std::max<int64_t>(0, played - readPos_));
  }

  HResult ReadPacket(const uint8_t** data, bool* silent) override {
    const uint32_t period = this->period();
    // Recorded also moves readPos_ forward for a late reader, so it has to run before the block is
    // chosen.
    if (Recorded() < period) return AUDCLNT_S_BUFFER_EMPTY;
    const size_t samples = size_t{period} * static_cast<size_t>(mix().channels);
    floats_.resize(samples);
    const bool written = ring_->ReadBlock(readPos_ / period, floats_.data());
    if (kind() == StreamKind::Capture) {
      // What a capture device records goes through its volume; loopback is taken before it.
      const float gain = ring_->muted() ? 0.0f : ring_->volume();
      if (gain != 1.0f)
        for (auto& s : floats_) s *= gain;
    }
    bytes_.resize(samples * static_cast<size_t>(BytesPerSample(sample_)));
    SamplesFromFloat(floats_.data(), samples, sample_, bytes_.data());
    *data = bytes_.data();
    *silent = !written;
    return S_OK;
  }

  // Gets 0 or one period, which keeps readPos_ on a block border. After 0 the same block is
  // offered again unless the reader falls too far behind.
  void Consume(uint32_t frames) override { readPos_ += frames; }

  // Turns the released bytes into floats and either stages them until Start or mixes them into the
  // ring at writePos_.
  HResult WritePacket(uint32_t frames, bool silent) override {
    const size_t samples = size_t{frames} * static_cast<size_t>(mix().channels);
    floats_.resize(samples);
    if (!silent) SamplesToFloat(renderBuffer(), sample_, samples, floats_.data());
    if (!started()) {
      staged_.push_back({silent ? std::vector<float>{} : floats_, frames, silent});
      stagedFrames_ += frames;
      return S_OK;
    }
    // An underrun played silence; the late frames play from now on.
    writePos_ = std::max(writePos_, ring_->FrameAt(MonoNs()));
    // Adds rather than replaces, so streams of several clients on the endpoint sound together.
    if (!silent) ring_->Write(writePos_, floats_.data(), frames, false);
    writePos_ += frames;
    return S_OK;
  }

  const std::string id_;
  const SampleFormat sample_;
  std::unique_ptr<Ring> ring_;

  std::vector<float> floats_;
  // Capture and loopback.
  std::vector<uint8_t> bytes_;
  // A multiple of the period.
  int64_t readPos_ = 0;
  // Render.
  int64_t writePos_ = 0;
  std::vector<Chunk> staged_;  // written before Start
  int64_t stagedFrames_ = 0;
};

// Volume control bound to one instance of an endpoint. Once the table holds another instance under
// the same id, as after a format change, calls that reach the entry fail as invalidated and a new
// object must be activated.
class Volume final : public IEndpointVolume {
 public:
  Volume(std::string id, int64_t instance) : id_(std::move(id)), instance_(instance) {}

  HResult GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    Entry e;
    if (HResult hr = Read(AudioStep::GetVolume, &e); Failed(hr)) return hr;
    *level = e.e.volume;
    return S_OK;
  }
  HResult SetMasterVolumeLevelScalar(float level) override {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    return Write(AudioStep::SetVolume, [level](Entry& e) { e.e.volume = level; });
  }
  HResult GetMute(bool* muted) override {
    if (!muted) return E_POINTER;
    Entry e;
    if (HResult hr = Read(AudioStep::GetMute, &e); Failed(hr)) return hr;
    *muted = e.e.muted;
    return S_OK;
  }
  HResult SetMute(bool muted) override {
    return Write(AudioStep::SetMute, [muted](Entry& e) { e.e.muted = muted; });
  }

 private:
  // Needs no StateLock since it loads the table once and changes nothing. The endpoint is checked
  // before an injected failure is looked up; Write does it the other way round.
  HResult Read(AudioStep step, Entry* out) {
    Table t = LoadTable();
    Entry* e = t.FindActive(id_, MonoNs());
    if (!e || e->instance != instance_) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (HResult hr = InjectedFailure(step, id_); Failed(hr)) return hr;
    *out = *e;
    return S_OK;
  }
  // Applies change to the entry with StateLock held from load to save, so that a change made by
  // another process in between is not lost.
  template <class F>
  HResult Write(AudioStep step, F change) {
    if (HResult hr = InjectedFailure(step, id_); Failed(hr)) return hr;
    StateLock lock;
    Table t = LoadTable();
    Entry* e = t.FindActive(id_, MonoNs());
    if (!e || e->instance != instance_) return AUDCLNT_E_DEVICE_INVALIDATED;
    change(*e);
    SaveTable(t);
    // Running streams take their level from the ring header and not from the table, so the new
    // values are copied there.
    Ring::SetLevelLocked(id_, e->e.volume, e->e.muted);
    return S_OK;
  }

  const std::string id_;
  const int64_t instance_;
};

// 48 kHz mono 16-bit PCM into the virtual microphone's ring, at the ring's rate and channels.
class MicFeed final : public IMicFeed {
 public:
  // Opens the ring on first use, converts the samples and queues them at cursor_, keeping at most
  // one second ahead of the play position.
  HResult Write(const int16_t* samples, size_t count) override {
    if (!samples && count > 0) return E_POINTER;
    if (count == 0) return S_OK;
    // A format change invalidates the ring. The conversion state is cleared with it, since the new
    // ring may have another rate and its own timeline.
    if (!ring_ || ring_->Invalid(MonoNs())) {
      ring_.reset();
      Opened o;
      // The virtual microphone may be fed before it has arrived, hence false.
      if (Failed(OpenActive(kVirtualMicId, false, &o))) return AUDCLNT_E_DEVICE_INVALIDATED;
      ring_ = std::move(o.ring);
      cursor_ = 0;
      phase_ = 0.0;
      prev_ = 0.0f;
    }
    Convert(samples, count);
    const int64_t frames = static_cast<int64_t>(out_.size()) / ring_->channels();
    // A short input at a low ring rate can yield no output yet; phase_ carries the remainder into
    // the next call.
    if (frames == 0) return S_OK;
    const int64_t rate = ring_->rate();
    const int64_t now = ring_->FrameAt(MonoNs());
    // After a gap the feed resumes a little ahead of the play position, so that small delays in
    // the next calls do not cause dropouts.
    if (cursor_ < now) cursor_ = now + rate * kMicLeadMs / 1000;
    const size_t ch = static_cast<size_t>(ring_->channels());
    const float* data = out_.data();
    int64_t n = frames;
    // At 48000 Hz with now 100000, cursor_ 147000 and 4800 new frames, 3800 are too many. keep is
    // then 43200: frames from 103800 on move to 100000, cursor_ becomes 143200, and the new data
    // ends at 148000, one second ahead.
    const int64_t overflow = cursor_ + n - now - rate;  // more than a second queued
    if (overflow > 0) {
      const int64_t keep = cursor_ - now - overflow;
      if (keep > 0) {
        // Drop the oldest queued frames: what remains moves up to the play position.
        moved_.resize(static_cast<size_t>(keep) * ch);
        ring_->ReadFrames(now + overflow, moved_.data(), static_cast<uint32_t>(keep));
        ring_->Write(now, moved_.data(), static_cast<uint32_t>(keep), true);
        cursor_ = now + keep;
      } else {
        // The new data alone fills the second, so its own start is skipped. With cursor_ 1440
        // ahead and 50000 new frames, keep is -2000 and the last 48000 frames are written from now
        // on.
        data += static_cast<size_t>(-keep) * ch;
        n += keep;
        cursor_ = now;
      }
    }
    // Replaces instead of adding, because after a move the old copies of the queued frames still
    // lie in this range.
    ring_->Write(cursor_, data, static_cast<uint32_t>(n), true);
    cursor_ += n;
    return S_OK;
  }

 private:
  // Fills out_ with interleaved frames at the ring's rate, copying the mono sample to each
  // channel. phase_ and prev_ join consecutive calls without a jump.
  void Convert(const int16_t* in, size_t count) {
    const size_t ch = static_cast<size_t>(ring_->channels());
    out_.clear();
    auto put = [&](float v) {
      for (size_t c = 0; c < ch; ++c) out_.push_back(v);
    };
    if (ring_->rate() == 48000) {
      for (size_t i = 0; i < count; ++i) put(static_cast<float>(in[i]) / 32768.0f);
      return;
    }
    // Linear interpolation; phase_ is the next output's place after prev_ (the last input).
    const double step = 48000.0 / ring_->rate();
    auto at = [&](int64_t i) { return i < 0 ? prev_ : static_cast<float>(in[i]) / 32768.0f; };
    const int64_t n = static_cast<int64_t>(count);
    double t = phase_ - 1.0;  // in input indices: -1 is prev_
    // At 96000 Hz step is 0.5: two inputs with phase_ 0 are sampled at -1, -0.5, 0, 0.5 and 1. The
    // loop leaves t at 1.5, so phase_ becomes 0.5 and the next call starts halfway between prev_
    // and its first input.
    while (t <= static_cast<double>(n - 1)) {
      const int64_t i = static_cast<int64_t>(std::floor(t));
      const float frac = static_cast<float>(t - static_cast<double>(i));
      const float a = at(i);
      // At the last input frac is 0, so a can stand in for the neighbour that has not come yet.
      const float b = i + 1 < n ? at(i + 1) : a;
      put(a + (b - a) * frac);
      t += step;
    }
    phase_ = t - static_cast<double>(n - 1);
    prev_ = at(n - 1);
  }

  std::unique_ptr<Ring> ring_;
  // The ring frame where the next converted frame goes.
  int64_t cursor_ = 0;
  double phase_ = 0.0;
  float prev_ = 0.0f;
  std::vector<float> out_;
  std::vector<float> moved_;
};

// Keeps no state of its own: calls that need the endpoints load the table afresh. Changes to it
// run under StateLock, while plain lookups do without.
class StandIn final : public detail::Engine {
 public:
  HResult CreateEnumerator() override { return InjectedFailure(AudioStep::CreateEnumerator, {}); }
  HResult CreatePolicy() override { return InjectedFailure(AudioStep::CreatePolicyConfig, {}); }

  std::optional<std::string> DefaultEndpoint(Flow flow, Role role) override {
    Table t = LoadTable();
    const std::string id = t.defaults[static_cast<int>(flow)][static_cast<int>(role)];
    const Entry* e = t.FindActive(id, MonoNs());
    // A default may name an endpoint that has not arrived yet; until then the flow counts as
    // having none.
    if (!e || e->e.endpoint.flow != flow) return std::nullopt;
    return id;
  }

  std::vector<Endpoint> List(Flow flow) override {
    std::vector<Endpoint> out;
    const int64_t now = MonoNs();
    for (auto& e : LoadTable().entries)
      if (e.e.endpoint.flow == flow && e.Arrived(now)) out.push_back(std::move(e.e.endpoint));
    return out;
  }

  HResult SetDefault(const std::string& id, Role role) override {
    // Indexed by the numeric value of Role, so the order must follow that enum.
    constexpr AudioStep kSteps[] = {AudioStep::SetDefaultConsole, AudioStep::SetDefaultMultimedia,
                                    AudioStep::SetDefaultCommunications};
    if (HResult hr = InjectedFailure(kSteps[static_cast<int>(role)], id); Failed(hr)) return hr;
    StateLock lock;
    Table t = LoadTable();
    const Entry* e = t.FindActive(id, MonoNs());
    if (!e) return E_NOTFOUND;
    // The flow comes from the entry, so setting a render endpoint cannot alter a capture default.
    t.defaults[static_cast<int>(e->e.endpoint.flow)][static_cast<int>(role)] = id;
    SaveTable(t);
    return S_OK;
  }

  HResult Activate(const std::string& id, std::unique_ptr<IAudioClient>* client) override {
    {
      Table t = LoadTable();
      // An unknown endpoint gives E_NOTFOUND ahead of any injected failure. OpenActive looks it up
      // again under StateLock, as it may vanish in between.
      if (!t.FindActive(id, MonoNs())) return E_NOTFOUND;
    }
    if (HResult hr = InjectedFailure(AudioStep::Activate, id); Failed(hr)) return hr;
    Opened o;
    if (HResult hr = OpenActive(id, true, &o); Failed(hr)) return hr;
    *client = std::make_unique<Client>(id, std::move(o));
    return S_OK;
  }

  HResult ActivateVolume(const std::string& id, std::unique_ptr<IEndpointVolume>* volume) override {
    Table t = LoadTable();
    const Entry* e = t.FindActive(id, MonoNs());
    if (!e) return E_NOTFOUND;
    if (HResult hr = InjectedFailure(AudioStep::ActivateEndpointVolume, id); Failed(hr)) return hr;
    *volume = std::make_unique<Volume>(id, e->instance);
    return S_OK;
  }

  // Changes the mix at once or after the configured delay, then renews the instance, which ends
  // the endpoint's streams and volume objects. With a hold other than None or Refuse the mix
  // stays, yet the streams still end and the call succeeds.
  HResult SetFormat(const std::string& id, const WaveFormat&, const WaveFormat& mix) override {
    if (HResult hr = InjectedFailure(AudioStep::SetEndpointFormat, id); Failed(hr)) return hr;
    StateLock lock;
    Table t = LoadTable();
    const int64_t now = MonoNs();
    Entry* e = t.FindActive(id, now);
    if (!e) return E_NOTFOUND;
    if (e->e.hold == FormatHold::Refuse) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (e->e.hold == FormatHold::None) {
      // Just the rate and channels are taken from the caller; the mix is set to the 32-bit layout
      // SampleFormatOf reads as Float32.
      const WaveFormat target{mix.rate, mix.channels, 32, 3};
      // Asking for the mix already in effect with no change pending leaves running streams alone.
      if (e->MixAt(now) == target && !e->pendingMix) return S_OK;
      // Stores the mix in effect now before pendingMix is overwritten, so it still holds during
      // the delay.
      e->e.mix = e->MixAt(now);
      if (t.rateDelayMs > 0) {
        e->pendingMix = target;
        e->pendingAtNs = now + int64_t{t.rateDelayMs} * 1'000'000;
      } else {
        e->e.mix = target;
        e->pendingMix.reset();
      }
    }
    e->instance = now;
    SaveTable(t);
    // Comes after the save and under the same lock, so a client that opens next finds the new
    // entry and a new ring.
    Ring::InvalidateLocked(id);
    return S_OK;
  }

  HResult SetVirtualPresent(VirtualEndpoint which, bool present) override {
    // Qualified because the member of the same name returns an empty string for an absent
    // endpoint.
    const std::string id = standin::VirtualId(which);
    StateLock lock;
    Table t = LoadTable();
    Entry* e = t.Find(id);
    if (present == (e != nullptr)) return S_OK;
    const int64_t now = MonoNs();
    if (present) {
      Entry n;
      n.e.endpoint = {id, VirtualName(which), which == VirtualEndpoint::Speaker ? Flow::Render : Flow::Capture};
      // The entry exists from now on, but List and the lookups of active endpoints pass over it
      // until this time.
      n.arrivesAtNs = now + int64_t{t.arrivalDelayMs} * 1'000'000;
      n.instance = now;
      t.entries.push_back(std::move(n));
    } else {
      std::erase_if(t.entries, [&](const Entry& x) { return x.e.endpoint.id == id; });
      // Runs after the entry is erased and hands its default roles to another endpoint of the
      // flow.
      RepairDefaults(t, id);
    }
    SaveTable(t);
    Ring::InvalidateLocked(id);
    return S_OK;
  }

  std::string VirtualId(VirtualEndpoint which) override {
    const std::string id = standin::VirtualId(which);
    Table t = LoadTable();
    // Uses Find, so an endpoint that is present but still arriving already has its id reported.
    return t.Find(id) ? id : std::string();
  }

  HResult OpenFeed(std::unique_ptr<IMicFeed>* feed) override {
    Table t = LoadTable();
    if (!t.Find(kVirtualMicId)) return E_NOTFOUND;
    *feed = std::make_unique<MicFeed>();
    return S_OK;
  }
};

}  // namespace
}  // namespace standin

namespace detail {

Engine& StandInEngine() {
  // Allocated once and not deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static standin::StandIn* engine = new standin::StandIn;
  return *engine;
}

}  // namespace detail

// ---- controls ----

using standin::Entry;
using standin::MonoNs;
using standin::Ring;
using standin::StateLock;
using standin::Table;

// Replaces the whole table except for the two delays. An endpoint whose mix is unchanged keeps its
// instance and its running streams; the rest start anew.
void SetStandInEndpoints(const std::vector<StandInEndpoint>& endpoints, const std::string& defaultRenderId,
                         const std::string& defaultCaptureId) {
  StateLock lock;
  Table old = standin::LoadTable();
  const int64_t now = MonoNs();
  Table t;
  t.arrivalDelayMs = old.arrivalDelayMs;
  t.rateDelayMs = old.rateDelayMs;
  for (const auto& e : endpoints) {
    Entry n;
    n.e = e;
    if (!standin::ValidMix(n.e.mix)) n.e.mix = WaveFormat{};
    // The negated range also catches NaN, which becomes full volume.
    if (!(n.e.volume >= 0.0f && n.e.volume <= 1.0f)) n.e.volume = 1.0f;
    const Entry* before = old.FindActive(e.endpoint.id, now);
    // Compared with the old mix in effect now, so a pending change that has not come due does not
    // count.
    n.instance = before && before->MixAt(now) == n.e.mix ? before->instance : now;
    t.entries.push_back(std::move(n));
  }
  const std::string* ids[] = {&defaultRenderId, &defaultCaptureId};
  for (int f = 0; f < 2; ++f) {
    const Entry* e = ids[f]->empty() ? nullptr : t.Find(*ids[f]);
    // One id serves all roles of its flow. An id that is missing from the list or belongs to the
    // other flow leaves the defaults empty.
    t.defaults[f].fill(e && static_cast<int>(e->e.endpoint.flow) == f ? *ids[f] : std::string());
  }
  standin::SaveTable(t);
  for (const auto& e : old.entries) {
    const Entry* now_ = t.Find(e.e.endpoint.id);
    // Rings of removed or renewed endpoints end here, while kept ones just receive the new level.
    if (!now_ || now_->instance != e.instance)
      Ring::InvalidateLocked(e.e.endpoint.id);
    else
      Ring::SetLevelLocked(e.e.endpoint.id, now_->e.volume, now_->e.muted);
  }
}

bool GetStandInEndpoint(const std::string& id, StandInEndpoint* out) {
  Table t = standin::LoadTable();
  const int64_t now = MonoNs();
  const Entry* e = t.FindActive(id, now);
  if (!e) return false;
  // out may be null when the caller just wants to know whether the endpoint is active.
  if (out) {
    *out = e->e;
    out->mix = e->MixAt(now);
  }
  return true;
}

// Takes effect at once whatever the hold or the rate delay, drops a pending change, and reaches
// endpoints that have not arrived yet.
HResult SetStandInMixFormat(const std::string& id, const WaveFormat& mix) {
  if (!standin::ValidMix(mix)) return E_INVALIDARG;
  StateLock lock;
  Table t = standin::LoadTable();
  Entry* e = t.Find(id);
  if (!e) return E_NOTFOUND;
  e->e.mix = mix;
  e->pendingMix.reset();
  e->instance = MonoNs();
  standin::SaveTable(t);
  Ring::InvalidateLocked(id);
  return S_OK;
}

HResult SetStandInFormatHold(const std::string& id, FormatHold hold) {
  StateLock lock;
  Table t = standin::LoadTable();
  Entry* e = t.Find(id);
  if (!e) return E_NOTFOUND;
  // Read by the next SetFormat; the instance and ring stay, so open streams go on.
  e->e.hold = hold;
  standin::SaveTable(t);
  return S_OK;
}

void SetStandInArrivalDelayMs(int ms) {
  StateLock lock;
  Table t = standin::LoadTable();
  // Used when a virtual endpoint is added, so one already on its way keeps its arrival time.
  // Negative values count as 0.
  t.arrivalDelayMs = std::max(0, ms);
  standin::SaveTable(t);
}

void SetStandInRateFollowDelayMs(int ms) {
  StateLock lock;
  Table t = standin::LoadTable();
  // Read when SetFormat runs; a change already pending keeps its due time.
  t.rateDelayMs = std::max(0, ms);
  standin::SaveTable(t);
}

void InjectAudioFailure(AudioStep step, HResult hr, const std::string& endpointId, int times) {
  standin::InjectFault(step, hr, endpointId, times);
}

void ClearAudioFailures() { standin::ClearFaults(); }

}  // namespace platform::audio
