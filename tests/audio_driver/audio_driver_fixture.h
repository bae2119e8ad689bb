#pragma once
// The virtual audio driver as the system runs it, for one test: a private system root, the
// driver host program, and the driver's device node installed with qeldevnode; the stand-in
// audio engine on the same root. Tests talk to \\.\QELAudioCtl as QEL does.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices/device_io.h"
#include "platform/process/com.h"
#include "tests/support/driver_host_fixture.h"

namespace audio_driver_test {

// The device node of the driver ("ROOT\MEDIA\nnnn"); empty when none is installed.
std::string AudioNodeId();
// Writes the driver's TestMode for the opens from now on (0 current, 1 old, 2 refusing).
bool SetTestMode(uint32_t mode);
// Until \\.\QELAudioCtl opens (10 s at most).
bool WaitForControlDevice();
std::unique_ptr<platform::DeviceHandle> OpenControl(int* error = nullptr, uint32_t flags = 0);

// SET_ENDPOINT_VISIBLE on a handle of its own; true when it succeeded.
bool SetVisible(uint32_t endpoint, bool visible, int* error = nullptr);
// Until the endpoint of the flow named `name` is listed (present) or gone (!present), 10 s at most.
bool WaitListed(bool render, const std::string& name, bool present);

// A READ_SPEAKER block as the host reads it.
struct Block {
  uint32_t version = 0, headerSize = 0, rate = 0, serial = 0, pcmBytes = 0;
  uint16_t channels = 0, bits = 0;
  uint8_t flags = 0;
  uint64_t time = 0;
  size_t received = 0;
  std::vector<uint8_t> pcm;  // what followed the header (the smaller of the count and what came)
  bool isFloat() const { return flags & 1; }
  bool gap() const { return flags & 2; }
};
Block ParseBlock(const uint8_t* data, size_t n);

// A reader of the virtual speaker over one overlapped handle, one request at a time.
class SpeakerReader {
 public:
  explicit SpeakerReader(platform::DeviceHandle& handle, uint32_t outCap = 131120);
  ~SpeakerReader();
  // Issues the next request (input 1 the first time); false with the error when not issued.
  bool Issue(int* error = nullptr);
  // The outstanding request's result, waiting up to ms for it (0: not at all). False with
  // ERROR_IO_INCOMPLETE while it is still pending.
  bool Result(uint32_t ms, Block* block, int* error);
  bool Cancel(int* error);
  platform::DeviceHandle& handle() { return handle_; }

 private:
  platform::DeviceHandle& handle_;
  std::vector<uint8_t> buffer_;
  std::unique_ptr<platform::Event> event_;
  platform::Overlapped ov_;
  bool first_ = true;
  bool pending_ = false;
};

// Reads blocks until `seconds` of audio are in; the longest run without a gap is kept.
struct Capture {
  std::vector<Block> blocks;
  std::vector<float> run;  // interleaved float samples of the longest gap-free run
  int channels = 0;
  int rate = 0;
};
Capture ReadSeconds(SpeakerReader& reader, double seconds);

// Level and frequency of a tone, as the medians over its 10 ms windows that carry sound: a
// window the playing or injecting side left silent on a loaded machine does not count.
struct Tone {
  double dbfs = -300;
  double hz = 0;
  size_t windows = 0;
};
Tone SoundingTone(const std::vector<float>& mono, int rate, double hz);

// INJECT_MIC of 48 kHz mono samples on the handle in 10 ms blocks as they would come in real
// time, kept a little ahead as a receive buffer would; false at the first failed request.
bool InjectPaced(platform::DeviceHandle& handle, const std::vector<int16_t>& samples);

}  // namespace audio_driver_test

class AudioDriverTest : public DriverHostTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  platform::ComScope com_{platform::Apartment::Mta};
};
