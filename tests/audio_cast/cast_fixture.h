#pragma once
// Shared pieces of the audio cast tests: a manual clock for the plugin's timers, a device that
// reads the sealed audio stream on loopback, a scripted virtual audio driver on the control
// device, and the plugin driven through its channel.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/method_channel.h"
#include "host/media/audio/cast/audio_caster_plugin.h"
#include "host/media/audio/cast/one_shot_timer.h"
#include "platform/devices/device_io.h"
#include "platform/process/com.h"
#include "tests/emulator/media/media_peer.h"
#include "tests/support/temp_env.h"

namespace audio_apps {
class Player;
}

namespace cast_test {

using Bytes = std::string;

// Timers that fire only when the test moves the clock.
class ManualTimers : public host::OneShotTimer {
 public:
  uintptr_t Set(uint32_t ms, Proc proc) override;
  void Kill(uintptr_t id) override;
  // Moves the clock, firing (on this thread) every timer that falls due on the way.
  void Advance(int64_t ms);
  int pending() const { return static_cast<int>(timers_.size()); }
  // Timers made so far; a failing clock makes none.
  int made() const { return made_; }
  bool failing = false;

 private:
  struct Entry {
    int64_t due;
    Proc proc;
  };
  int64_t now_ = 0;
  uintptr_t next_ = 1;
  int made_ = 0;
  std::map<uintptr_t, Entry> timers_;
};

// The parsed "QELA" header.
struct StreamHeader {
  int rate = 0, bits = 0, channels = 0, codingMode = -1, parameter = -1, version = -1;
};
std::optional<StreamHeader> ParseHeader(const Bytes& plain);

// A device reading the audio stream from the host's port on its own thread and opening every
// frame with the stream key.
class CastReader {
 public:
  CastReader(uint16_t port, Bytes key, int receiveBuffer = 0);
  ~CastReader();
  CastReader(const CastReader&) = delete;
  CastReader& operator=(const CastReader&) = delete;

  bool connected() const { return connected_; }
  // Frames opened so far, in order.
  std::vector<Bytes> frames() const;
  size_t count() const;
  int openFailures() const { return openFailures_.load(); }
  bool ended() const { return ended_.load(); }
  // Polls until at least n frames have been opened (or the stream ended).
  bool WaitFrames(size_t n, int timeoutMs = 20000) const;
  // Stops reading (the host's sends then fill the socket) until Resume.
  void Pause() { paused_ = true; }
  void Close();

 private:
  void Run();
  std::unique_ptr<emu::media::StreamClient> client_;
  emu::media::FrameOpener opener_;
  bool connected_ = false;
  mutable std::mutex mu_;
  std::vector<Bytes> frames_;
  std::atomic<int> openFailures_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The stream's PCM after the last header (or after header `which`), as floats per channel
// interleaved, for 16-bit or 24-bit samples.
std::vector<float> PcmAfterHeader(const std::vector<Bytes>& frames, const StreamHeader& header, size_t firstFrame);
// The header a receiver that joined a running cast opens with: the stream's join frame, its
// first frame.
std::optional<StreamHeader> JoinHeader(const std::vector<Bytes>& frames);
// Index of every header frame.
std::vector<size_t> HeaderIndexes(const std::vector<Bytes>& frames);

// A virtual audio driver on the control device: SET_ENDPOINT_VISIBLE shows and hides the
// engine's virtual endpoints; READ_SPEAKER answers as the test scripts it.
class ScriptedAudioDriver {
 public:
  // Answer of one READ_SPEAKER request: blocks the handler returns, or a pending request the
  // test completes (ReadSpeaker then returns an empty completion to hold it).
  using ReadHandler = std::function<platform::IoReply(const platform::IoRequest&)>;

  ScriptedAudioDriver();
  ~ScriptedAudioDriver();
  bool Publish();
  void SetReadHandler(ReadHandler handler);
  // Every SET_ENDPOINT_VISIBLE input seen, as (endpoint, visible).
  std::vector<std::pair<uint32_t, uint32_t>> visibility() const;
  int reads() const { return reads_.load(); }
  std::vector<uint32_t> readInputs() const;
  // From now on each READ_SPEAKER request takes the next pushed answer, waiting (pending) for
  // one when none is queued; a cancelled wait completes as cancelled.
  void FeedReads();
  void Push(platform::IoReply reply);
  void PushBlock(const std::vector<uint8_t>& block) { Push({platform::STATUS_SUCCESS, block}); }
  // A request is waiting for an answer.
  bool waiting() const;
  // Answers pushed that no request has taken yet.
  size_t queued() const;
  int cancelled() const { return cancelled_.load(); }
  // Closes the device: every handle goes.
  void Remove();

 private:
  platform::IoReply Handle(const platform::IoRequest& r);
  mutable std::mutex mu_;
  ReadHandler read_;
  bool feed_ = false;
  std::deque<platform::IoReply> queued_;
  std::optional<platform::IoCompletion> waiting_;
  std::atomic<int> cancelled_{0};
  std::vector<std::pair<uint32_t, uint32_t>> visibility_;
  std::vector<uint32_t> readInputs_;
  std::atomic<int> reads_{0};
  std::unique_ptr<platform::DeviceEndpoint> endpoint_;
};

// One READ_SPEAKER block.
struct SpeakerBlock {
  uint32_t version = 1;
  uint32_t headerSize = 48;
  uint32_t rate = 48000;
  uint16_t channels = 2;
  uint16_t bits = 16;
  uint8_t flags = 0;
  uint32_t serial = 1;
  std::optional<uint32_t> pcmCount;  // the PCM's length unless set
  uint64_t time = 0;
  Bytes pcm;
};
std::vector<uint8_t> BuildBlock(const SpeakerBlock& b);

// The plugin on a channel of its own, with manual timers, the given send wait, and the
// process's log in the test's folder.
class PluginRig {
 public:
  explicit PluginRig(std::chrono::milliseconds sendWait = host::kStreamSendWait, host::MuxLink* mux = nullptr);
  ~PluginRig();
  engine::MethodReply Call(const std::string& method, engine::EncodableValue args = {});
  // {ok, status} of startCast or setFormat; ok false with the error text for an error reply.
  std::pair<bool, std::string> CallOkStatus(const std::string& method, engine::EncodableValue args);
  host::AudioCasterPlugin& plugin() { return *plugin_; }
  ManualTimers& timers() { return timers_; }
  std::string LogText() const;
  void ResetPlugin();
  // The plugin's own calls to the application layer so far (method names, in order; the
  // arguments of the last one).
  std::vector<std::string> events() const { return events_; }
  engine::EncodableValue lastEventArgs() const { return lastEventArgs_; }
  const testing_support::TempEnv& env() const { return env_; }

 private:
  testing_support::TempEnv env_;
  platform::ComScope com_{platform::Apartment::Sta};  // the platform thread's apartment
  std::filesystem::path log_;
  ManualTimers timers_;
  engine::BinaryMessenger messenger_;
  std::unique_ptr<host::AudioCasterPlugin> plugin_;
  std::chrono::milliseconds sendWait_;
  host::MuxLink* mux_;
  std::vector<std::string> events_;
  engine::EncodableValue lastEventArgs_;
};

engine::EncodableValue Args(std::initializer_list<std::pair<const char*, engine::EncodableValue>> kv);
// The arguments of a TCP startCast on 127.0.0.1 with the test key.
engine::EncodableValue CastArgs(std::initializer_list<std::pair<const char*, engine::EncodableValue>> extra = {});
inline const Bytes kKey(32, '\x5A');

// Polls cond every pollMs (no event loop) until it holds or the limit passes.
bool Eventually(const std::function<bool()>& cond, int limitMs = 20000, int pollMs = 5);

// The meter's reading (getLevels) over a stretch in which the player wrote `seconds` of sound,
// read again stretch after stretch until `steady` holds for one or `limitMs` pass (a busy
// machine's gap in the player lowers one stretch's RMS); the last reading, empty without one.
std::vector<double> SteadyLevels(PluginRig& rig, const audio_apps::Player& player,
                                 const std::function<bool(const std::vector<double>&)>& steady, double seconds = 0.3,
                                 int limitMs = 30000);

struct Tone {
  double dbfs = -300;
  double hz = 0;
  double seconds = 0;  // of the loud span measured
  StreamHeader header;
};
// The tone in the first channel of the PCM since the header of the last format.
Tone MeasureTone(const std::vector<Bytes>& frames);
// Waits (measuring at a slow pace, so that the reader keeps up) until `seconds` of the tone are in.
Tone WaitTone(const CastReader& reader, double seconds);

}  // namespace cast_test
