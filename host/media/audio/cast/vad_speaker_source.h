#pragma once
// The virtual speaker's sound read straight from the virtual audio driver: one overlapped
// READ_SPEAKER request at a time on the control device, each returned block one buffer of the
// cast. Silence after 30 ms without a block; a freshness report every 10 s.
//
// Lifetime: the read thread opens the device and issues the requests; Stop cancels the
// outstanding request (the thread then wakes within one 10 ms wait), joins the thread and
// closes the device.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/media/audio/cast/audio_source.h"

namespace platform {
class DeviceHandle;
class Event;
struct Overlapped;
}  // namespace platform

namespace host {

class VadSpeakerSource : public CastSourceBase {
 public:
  explicit VadSpeakerSource(const CastFormat& format);
  ~VadSpeakerSource() override;
  VadSpeakerSource(const VadSpeakerSource&) = delete;
  VadSpeakerSource& operator=(const VadSpeakerSource&) = delete;

  // Waits up to 1 s for the device; on failure stops itself and answers false.
  bool Start(Callback callback) override;
  void Stop() override;

  // The read thread's handling of one completed block of n bytes (public for the fuzz target).
  void HandleBlock(const uint8_t* data, size_t n);

  struct Stats {
    uint32_t blocks = 0;
    uint32_t gaps = 0;
    uint32_t protectedBlocks = 0;
    double ageSumMs = 0;
    double ageMaxMs = 0;
    uint32_t silenceMs = 0;
  };

 private:
  bool Open();
  // Sends READ_SPEAKER with the input word; false (with the error) when refused.
  bool IssueRead(uint32_t input, int* error);
  void ReadThread();
  void CancelPending();
  bool PrepareResampler(uint32_t serial, uint32_t rate, uint16_t channels, uint16_t bits, bool isFloat);
  void FreeResampler();
  void Report();

  std::mutex deviceMu_;  // the device pointer: made on the read thread, cancelled from Stop
  std::unique_ptr<platform::DeviceHandle> device_;
  std::unique_ptr<platform::Event> event_;
  std::unique_ptr<platform::Overlapped> overlapped_;
  bool pending_ = false;
  std::vector<uint8_t> readBuffer_;

  SwrContext* swr_ = nullptr;
  int64_t swrSerial_ = -1;
  uint32_t swrRate_ = 0;
  uint16_t swrChannels_ = 0;
  uint16_t swrBits_ = 0;
  bool swrFloat_ = false;
  std::vector<int32_t> widened_;

  const int64_t counterFrequency_;
  Stats stats_;
};

}  // namespace host
