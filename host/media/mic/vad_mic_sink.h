#pragma once
// The microphone sink that feeds "QEL Mic": each block goes to the virtual audio driver as an
// INJECT_MIC request on a control-device handle held while open.
#include <memory>
#include <string>

#include "host/media/mic/audio_sink.h"
#include "platform/devices/device_io.h"

namespace host {

class VadMicSink : public IAudioSink {
 public:
  VadMicSink() = default;
  ~VadMicSink() override;
  VadMicSink(const VadMicSink&) = delete;
  VadMicSink& operator=(const VadMicSink&) = delete;

  bool Open() override;
  void Write(const uint8_t* pcm, size_t bytes) override;
  void Close() override;
  std::string Describe() override { return status_; }

 private:
  std::unique_ptr<platform::DeviceHandle> device_;
  bool open_ = false;
  std::string status_;
};

}  // namespace host
