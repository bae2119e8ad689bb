/*
 * Drives the audio cast from both ends in tests: the plugin is called through its method channel,
 * and a reader thread takes what it sends, opening each sealed frame and keeping the plain bytes
 * in order. Header frames are told from PCM by their shape alone, and the measuring functions use
 * them to find where the current format begins. A scripted driver answers the plugin's control
 * requests from a handler or from a queue the test fills. Its state and the reader's frames are
 * shared between threads under a mutex each, while the manual clock has no lock and fires its
 * timers on the thread that advances it.
 */
#include "tests/audio_cast/cast_fixture.h"

#include <chrono>

#include "host/process_log.h"
#include "tests/emulator/media/audio/audio_wire.h"
#include "tests/support/audio_apps.h"
#include "tests/support/qt_app.h"

namespace cast_test {

using engine::EncodableMap;
using engine::EncodableValue;

uintptr_t ManualTimers::Set(uint32_t ms, Proc proc) {
  // Ids start at 1, so 0 can only mean that no timer was made; a refused call does not count in
  // made_ either.
  if (failing) return 0;
  ++made_;
  const uintptr_t id = next_++;
  timers_[id] = {now_ + ms, std::move(proc)};
  return id;
}

void ManualTimers::Kill(uintptr_t id) { timers_.erase(id); }

// Fires timers in order of due time, and for equal times the lowest id first, because the map is
// walked upwards and only a strictly earlier one replaces the choice. The search starts afresh
// after each firing, so a timer set by a procedure can still fire in the same call: with one due
// at 100 whose procedure sets another for 50 ms, Advance(200) fires both, at 100 and at 150.
void ManualTimers::Advance(int64_t ms) {
  const int64_t end = now_ + ms;
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    if (next == timers_.end()) break;
    // The clock stands at the due time while the procedure runs, so a timer it sets counts from
    // there and not from the end of the advance.
    now_ = next->second.due;
    const uintptr_t id = next->first;
    // A copy, because the procedure may kill its own timer, which erases the map entry that holds
    // it.
    Proc proc = next->second.proc;
    // A thread timer keeps firing until killed: the procedure kills it.
    next->second.due = now_ + 1'000'000'000;
    proc(id);
  }
  now_ = end;
}

std::optional<StreamHeader> ParseHeader(const Bytes& p) {
  if (p.size() != 16 || p.compare(0, 4, "QELA") != 0) return std::nullopt;
  // Goes through uint8_t because a plain char may be signed, and a byte such as 0x80 would then
  // spread its sign over the higher bits.
  auto u = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  StreamHeader h;
  h.version = u(4);
  h.codingMode = u(5);
  h.bits = u(6);
  h.channels = u(7);
  // The rate is big-endian: bytes 00 00 BB 80 give 0xBB80, which is 48000.
  h.rate = int((uint32_t(u(8)) << 24) | (uint32_t(u(9)) << 16) | (uint32_t(u(10)) << 8) | u(11));
  h.parameter = (u(12) << 8) | u(13);
  if (u(14) || u(15)) return std::nullopt;
  return h;
}

CastReader::CastReader(uint16_t port, Bytes key, int receiveBuffer)
    : client_(std::make_unique<emu::media::StreamClient>(port, "127.0.0.1", receiveBuffer)),
      opener_(std::move(key), host::kAudioChannel) {
  connected_ = client_->connected();
  // The thread starts in the body, once every member it uses exists. Without a connection it never
  // starts, and ended_ then stays false.
  if (connected_) thread_ = std::thread([this] { Run(); });
}

CastReader::~CastReader() { Close(); }

// May be called twice, as the destructor does after an explicit Close. The flags and the shutdown
// come before the join so that Run can leave its loop, and client_ is freed only after it because
// Run reads through that pointer.
void CastReader::Close() {
  stop_ = true;
  paused_ = false;
  if (client_) client_->Shutdown();
  if (thread_.joinable()) thread_.join();
  client_.reset();
}

void CastReader::Run() {
  while (!stop_) {
    // A pause is seen only between frames: a read already under way still delivers its frame.
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto frame = client_->ReadFrame();
    if (!frame) break;
    auto plain = opener_.Open(*frame);
    // A frame that does not open is counted and dropped and reading goes on, so indexes into
    // frames_ count opened frames only.
    if (!plain) {
      ++openFailures_;
      continue;
    }
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(*plain));
  }
  ended_ = true;
}

std::vector<Bytes> CastReader::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

size_t CastReader::count() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

bool CastReader::WaitFrames(size_t n, int timeoutMs) const {
  // The wait also stops when the stream ends, so the count is checked again: 3 frames and then the
  // end gives false for n = 5.
  return Eventually([&] { return count() >= n || ended_; }, timeoutMs) && count() >= n;
}

std::optional<StreamHeader> JoinHeader(const std::vector<Bytes>& frames) {
  if (frames.empty()) return std::nullopt;
  return ParseHeader(frames[0]);
}

std::vector<size_t> HeaderIndexes(const std::vector<Bytes>& frames) {
  std::vector<size_t> out;
  for (size_t i = 0; i < frames.size(); ++i)
    if (ParseHeader(frames[i])) out.push_back(i);
  return out;
}

// The header's bits must be 16 or 24, since the width derived from them is also the step of the
// inner loop. Repeated headers are skipped, and bytes at the end of a frame that do not fill a
// sample are left out.
std::vector<float> PcmAfterHeader(const std::vector<Bytes>& frames, const StreamHeader& h, size_t first) {
  std::vector<float> out;
  const int width = h.bits / 8;
  for (size_t i = first; i < frames.size(); ++i) {
    if (ParseHeader(frames[i])) continue;
    const Bytes& f = frames[i];
    for (size_t k = 0; k + width <= f.size(); k += width) {
      const auto* s = reinterpret_cast<const uint8_t*>(f.data() + k);
      // Little-endian samples scaled to -1..1: bytes 00 C0 are -16384, which gives -0.5.
      if (width == 2) {
        out.push_back(static_cast<int16_t>(s[0] | (s[1] << 8)) / 32768.0f);
      } else {
        // The three bytes go to the top of 32 bits so that the sample's sign lands in the sign
        // bit: 00 00 40 becomes 0x40000000, which gives 0.5.
        const int32_t v = static_cast<int32_t>((uint32_t(s[0]) << 8) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 24));
        out.push_back(static_cast<float>(v / 2147483648.0));
      }
    }
  }
  return out;
}

ScriptedAudioDriver::ScriptedAudioDriver()
    : endpoint_(
          std::make_unique<platform::DeviceEndpoint>([this](const platform::IoRequest& r) { return Handle(r); })) {}

// The endpoint goes first because its handler works on this object's mutex and queues.
ScriptedAudioDriver::~ScriptedAudioDriver() { endpoint_.reset(); }

bool ScriptedAudioDriver::Publish() { return endpoint_->PublishNamed("QELAudioCtl"); }

void ScriptedAudioDriver::SetReadHandler(ReadHandler handler) {
  std::lock_guard lock(mu_);
  read_ = std::move(handler);
}

std::vector<std::pair<uint32_t, uint32_t>> ScriptedAudioDriver::visibility() const {
  std::lock_guard lock(mu_);
  return visibility_;
}

std::vector<uint32_t> ScriptedAudioDriver::readInputs() const {
  std::lock_guard lock(mu_);
  return readInputs_;
}

platform::IoReply ScriptedAudioDriver::Handle(const platform::IoRequest& r) {
  auto u32 = [&](size_t at) {
    return uint32_t(r.input[at]) | (uint32_t(r.input[at + 1]) << 8) | (uint32_t(r.input[at + 2]) << 16) |
           (uint32_t(r.input[at + 3]) << 24);
  };
  if (r.code == host::kIoctlSetEndpointVisible && r.input.size() == 8) {
    const uint32_t which = u32(0), visible = u32(4);
    {
      std::lock_guard lock(mu_);
      visibility_.push_back({which, visible});
    }
    platform::audio::SetVirtualEndpointPresent(
        which == 0 ? platform::audio::VirtualEndpoint::Speaker : platform::audio::VirtualEndpoint::Mic, visible != 0);
    return {};
  }
  if (r.code == host::kIoctlReadSpeaker) {
    ReadHandler read;
    {
      std::lock_guard lock(mu_);
      if (r.input.size() == 4) readInputs_.push_back(u32(0));
      // Copied under the lock and called after it is released, so a handler may use this object's
      // own locking methods.
      read = read_;
      ++reads_;
      // Once feeding is on, the queue decides every read and the handler is no longer asked.
      if (feed_) {
        if (!queued_.empty()) {
          platform::IoReply reply = std::move(queued_.front());
          queued_.pop_front();
          return reply;
        }
        waiting_ = r.completion;
        // Takes no lock, so it can run whether or not mu_ is held. It leaves waiting_ set; Push
        // and waiting() tell from Answered() that the request is gone.
        r.completion.OnCancel([this, c = r.completion] {
          ++cancelled_;
          c.Complete({platform::STATUS_CANCELLED, {}});
        });
        return {platform::STATUS_PENDING, {}};
      }
    }
    if (!read) return {platform::STATUS_INVALID_DEVICE_REQUEST, {}};
    return read(r);
  }
  return {platform::STATUS_INVALID_DEVICE_REQUEST, {}};
}

void ScriptedAudioDriver::FeedReads() {
  std::lock_guard lock(mu_);
  feed_ = true;
}

void ScriptedAudioDriver::Push(platform::IoReply reply) {
  std::optional<platform::IoCompletion> c;
  {
    std::lock_guard lock(mu_);
    // A request that was cancelled counts as no request, so the answer is kept for the next read
    // instead of being lost.
    if (!waiting_ || waiting_->Answered()) {
      waiting_.reset();
      queued_.push_back(std::move(reply));
      return;
    }
    c = std::move(waiting_);
    // Moving from an optional leaves it engaged, so it has to be emptied by hand or the request
    // would still look held.
    waiting_.reset();
  }
  // Completed outside the lock, so whatever the completion sets off may come back into Handle.
  c->Complete(std::move(reply));
}

bool ScriptedAudioDriver::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_ && !waiting_->Answered();
}

size_t ScriptedAudioDriver::queued() const {
  std::lock_guard lock(mu_);
  return queued_.size();
}

void ScriptedAudioDriver::Remove() { endpoint_->Remove(); }

std::vector<uint8_t> BuildBlock(const SpeakerBlock& b) {
  // At least 48 bytes, so that every fixed field fits even when a test states a smaller header
  // size. The PCM follows this buffer: a stated size of 64 puts it at 64, a stated 16 still at 48.
  std::vector<uint8_t> out(std::max<uint32_t>(b.headerSize, 48), 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, b.version);
  put32(4, b.headerSize);
  put32(8, b.rate);
  out[12] = uint8_t(b.channels), out[13] = uint8_t(b.channels >> 8);
  out[14] = uint8_t(b.bits), out[15] = uint8_t(b.bits >> 8);
  out[18] = b.flags;
  put32(20, b.serial);
  // A test can state a count that differs from the PCM really attached.
  put32(24, b.pcmCount.value_or(uint32_t(b.pcm.size())));
  for (int i = 0; i < 8; ++i) out[40 + i] = uint8_t(b.time >> (8 * i));
  out.insert(out.end(), b.pcm.begin(), b.pcm.end());
  return out;
}

PluginRig::PluginRig(std::chrono::milliseconds sendWait, host::MuxLink* mux)
    : log_(env_.dir() / "qel_screencast.log"), sendWait_(sendWait), mux_(mux) {
  host::Log().OpenAt(log_);
  testing_support::qtApp();
  host::AudioCastPort() = 0;  // each cast on a free port
  ResetPlugin();
  messenger_.SetHandler(engine::BinaryMessenger::Side::kNative, "com.qel/audio_caster",
                        [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
                          // Looks plugin_ up at each call, so ResetPlugin can swap the plugin
                          // without setting the handler again.
                          plugin_->HandleMethodCall(call, std::move(result));
                        });
  messenger_.SetHandler(engine::BinaryMessenger::Side::kApp, "com.qel/audio_caster",
                        [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
                          events_.push_back(call.method);
                          lastEventArgs_ = call.arguments;
                          result->Success();
                        });
}

PluginRig::~PluginRig() {
  // The plugin goes while the log is still open and before the process-wide port returns to its
  // default.
  plugin_.reset();
  host::AudioCastPort() = host::kAudioDefaultPort;
  host::Log().CloseForTest();
}

void PluginRig::ResetPlugin() {
  // The old plugin is gone before the new one is built, so two never share the clock and the
  // messenger. The clock itself keeps its time and ids.
  plugin_.reset();
  host::AudioCasterPlugin::Options options;
  options.timer = &timers_;
  options.sendWait = sendWait_;
  options.mux = mux_;
  options.messenger = &messenger_;
  plugin_ = std::make_unique<host::AudioCasterPlugin>(options);
}

engine::MethodReply PluginRig::Call(const std::string& method, EncodableValue args) {
  std::optional<engine::MethodReply> reply;
  messenger_.Invoke(engine::BinaryMessenger::Side::kApp, "com.qel/audio_caster",
                    engine::MethodCall{method, std::move(args)}, [&](engine::MethodReply r) { reply = std::move(r); });
  // The reply may come later than Invoke returns, so events are run until it does, for up to 60
  // seconds.
  testing_support::runUntil([&] { return reply.has_value(); }, 60000);
  return reply.value_or(engine::MethodReply::Error("no reply"));
}

std::pair<bool, std::string> PluginRig::CallOkStatus(const std::string& method, EncodableValue args) {
  const engine::MethodReply r = Call(method, std::move(args));
  if (!r.ok()) return {false, r.code + ": " + r.message};
  const EncodableMap* m = engine::AsMap(r.value);
  if (!m) return {false, "no map"};
  return {engine::GetBool(*m, "ok").value_or(false), engine::GetString(*m, "status").value_or("")};
}

std::string PluginRig::LogText() const {
  host::Log().Flush();
  return testing_support::ReadAll(log_);
}

EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv) {
  EncodableMap m;
  for (const auto& [k, v] : kv) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

EncodableValue CastArgs(std::initializer_list<std::pair<const char*, EncodableValue>> extra) {
  EncodableMap m{{EncodableValue("transport"), EncodableValue("tcp")},
                 {EncodableValue("peerIp"), EncodableValue("127.0.0.1")},
                 {EncodableValue("key"), EncodableValue(std::vector<uint8_t>(kKey.begin(), kKey.end()))}};
  // Written after the defaults, so an entry with the same name replaces one, as a test does to
  // send a 31-byte key.
  for (const auto& [k, v] : extra) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

// The condition is checked before the time, so it is tried at least once and one that already
// holds costs no sleep.
bool Eventually(const std::function<bool()>& cond, int limitMs, int pollMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

std::vector<double> SteadyLevels(PluginRig& rig, const audio_apps::Player& player,
                                 const std::function<bool(const std::vector<double>&)>& steady, double seconds,
                                 int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  const int rate = player.format().rate > 0 ? player.format().rate : 48000;
  // At 48000 Hz, 0.3 seconds are 14400 frames.
  const auto want = static_cast<uint64_t>(seconds * rate);
  std::vector<double> last;
  do {
    rig.Call("getLevels");  // starts the stretch
    const uint64_t from = player.framesWritten();
    Eventually([&] { return player.framesWritten() >= from + want; }, limitMs);
    const engine::MethodReply r = rig.Call("getLevels");
    const auto* list = r.value.get_if<std::vector<double>>();
    if (!list) return {};
    last = *list;
    // A reading that never turns steady is still returned once the time is up, so callers check
    // the values themselves.
    if (steady(last)) break;
  } while (std::chrono::steady_clock::now() < end);
  return last;
}

Tone MeasureTone(const std::vector<Bytes>& frames) {
  Tone t;
  const auto headers = HeaderIndexes(frames);
  if (headers.empty()) return t;
  const Bytes& last = frames[headers.back()];
  t.header = *ParseHeader(last);
  size_t from = headers.back();
  // Steps back over repeats of the same header, so PCM between them counts as one stretch: for
  // headers A B B B it starts at the first B.
  for (auto it = headers.rbegin(); it != headers.rend() && frames[*it] == last; ++it) from = *it;
  const auto ch = audio_apps::Channel(PcmAfterHeader(frames, t.header, from), t.header.channels, 0);
  auto [b, e] = audio_apps::LoudSpan(ch, t.header.rate, -40);
  // Nothing loud enough yet: the header is filled in, but seconds stays 0 and WaitTone goes on
  // waiting.
  if (e <= b) return t;
  t.seconds = double(e - b) / t.header.rate;
  // The device's measure: median period and median cycle peak, which a stretch the player ran dry
  // on a loaded machine does not move.
  Bytes pcm;
  for (size_t i = from; i < frames.size(); ++i)
    if (!ParseHeader(frames[i])) pcm += frames[i];
  const auto tone = emu::media::AnalyzeTone(pcm, {t.header.rate, t.header.bits, t.header.channels}, 0, t.seconds);
  t.dbfs = tone.levelDbfs;
  t.hz = tone.frequencyHz;
  return t;
}

Tone WaitTone(const CastReader& reader, double seconds) {
  Tone t;
  Eventually(
      [&] {
        t = MeasureTone(reader.frames());
        return t.seconds >= seconds;
      },
      30000, 250);
  // After the time limit this is the last measurement, which may be shorter than asked.
  return t;
}

}  // namespace cast_test
