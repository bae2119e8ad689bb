#pragma once
// The virtual audio device behind \\.\QELAudioCtl: shows and hides its two endpoints in the
// system's audio engine ("QEL Speaker", a render endpoint, and "QEL Mic", a capture one), feeds
// injected PCM to the microphone, and captures what applications play into the speaker (a
// loopback stream of the speaker endpoint, 10 ms blocks) for its readers.
//
// Lifetimes: owned by the device's context, created at device add and destroyed with the
// device. Start (power-up) starts the capture thread; Stop (power-down) joins it, hides both
// endpoints and completes what is left. A Reader is owned here, one per open handle, from the
// handle's create to its cleanup; READ_SPEAKER requests wait in their reader's list, cancelable,
// until a block comes, and the cancel callback or the reader's cleanup completes them
// otherwise. The lock guards everything below it; requests are completed outside it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/audio/speaker_blocks.h"
#include "platform/audio/audio_client.h"
#include "platform/wdf/wdf.h"

namespace qelaudio {

// What a handle's open found in the device's TestMode value (hardware key).
enum class HandleMode : uint32_t {
  Current = 0,
  Old = 1,     // a driver without READ_SPEAKER: that request is an invalid device request
  Refused = 2, // the open is refused (access denied)
};

struct Reader {
  HandleMode mode = HandleMode::Current;
  bool reading = false;  // sent READ_SPEAKER: the capture runs for it
  ReaderQueue queue;
  std::deque<WDFREQUEST> pending;
};

class VirtualAudioDevice {
 public:
  // cancel: the driver's cancel callback of kept READ_SPEAKER requests (it calls Cancel).
  explicit VirtualAudioDevice(PFN_WDF_REQUEST_CANCEL cancel) : cancel_(cancel) {}
  ~VirtualAudioDevice();
  VirtualAudioDevice(const VirtualAudioDevice&) = delete;
  VirtualAudioDevice& operator=(const VirtualAudioDevice&) = delete;

  void Start();
  void Stop();

  // endpoint 0 speaker, 1 microphone.
  NTSTATUS SetVisible(uint32_t endpoint, bool visible);
  NTSTATUS InjectMic(const int16_t* samples, size_t count);

  Reader* OpenReader(HandleMode mode);
  void CloseReader(Reader* reader);
  // READ_SPEAKER: completes the request with the next block, or keeps it until one comes.
  void Read(Reader* reader, WDFREQUEST request, bool first);
  // The cancel callback of a kept READ_SPEAKER.
  void Cancel(Reader* reader, WDFREQUEST request);

 private:
  struct Done {
    WDFREQUEST request;
    NTSTATUS status;
    size_t bytes;
  };

  void CaptureThread();
  bool WantCapture() const;  // under the lock
  // Hands a captured block to every reader; completes what it lets complete.
  void Deliver(const SpeakerBlock& block);
  // Fills the request from the reader's queue (under the lock).
  Done Fill(Reader* reader, WDFREQUEST request);
  static void Finish(const std::vector<Done>& done);

  const PFN_WDF_REQUEST_CANCEL cancel_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool speakerVisible_ = false;
  bool micVisible_ = false;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::unique_ptr<platform::audio::IMicFeed> feed_;
  // The loopback stream's event, also set to wake the capture thread.
  platform::audio::AudioEvent wake_{false};
  std::thread thread_;
};

}  // namespace qelaudio
