/*
 * Passes each block unchanged to the audio driver's control device, one request per block, with no
 * buffer or conversion on this side. Write does nothing until Open has succeeded; the status text
 * from the last attempt outlives Close.
 */
#include "host/media/mic/vad_mic_sink.h"

#include <cstdio>

#include "host/media/audio/driver/audio_driver_client.h"
#include "platform/devices/device_io.h"

namespace host {
namespace {

// Bound of each wait on the driver host: a hung one fails the writes, it never holds them.
constexpr uint32_t kDriverWaitMs = 2000;

}  // namespace

VadMicSink::~VadMicSink() { Close(); }

bool VadMicSink::Open() {
  if (open_ && device_) return true;
  int error = 0;
  device_ = platform::OpenDevice(kAudioControlDevice, &error, 0, kDriverWaitMs);
  if (!device_) {
    if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
      status_ = "loi: driver chua cai";
    else
      status_ = "loi: mo control device (" + std::to_string(error) + ")";
    return false;
  }
  open_ = true;
  status_ = "QEL Mic inject OK (bom 48k/16/mono, driver tu convert format)";
  std::printf("[mic] VadMicSink: %s\n", status_.c_str());
  std::fflush(stdout);
  return true;
}

void VadMicSink::Write(const uint8_t* pcm, size_t bytes) {
  if (!open_ || !device_ || !pcm || bytes == 0 || bytes > platform::kMaxIoBytes) return;
  uint32_t returned = 0;
  int error = 0;
  // The outcome is not looked at: a failed request loses its block and leaves the sink open, so
  // the next Write tries again on the same handle.
  platform::DeviceIoControl(*device_, kIoctlInjectMic, pcm, uint32_t(bytes), nullptr, 0, &returned, &error);
}

void VadMicSink::Close() {
  open_ = false;
  device_.reset();
}

}  // namespace host
