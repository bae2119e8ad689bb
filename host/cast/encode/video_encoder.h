#pragma once
// The abstract screen encoder, the vocabulary of backends and codecs, the
// order in which backends are tried, the encoder GPU preference and the
// capability and GPU-list answers of the screen caster's channel.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/device.h"

struct AVCodecContext;

namespace host {

using EncoderBackend = int32_t;
inline constexpr EncoderBackend kBackendNvenc = 0;
inline constexpr EncoderBackend kBackendAmf = 1;
inline constexpr EncoderBackend kBackendQsv = 2;

using VideoCodec = int32_t;
inline constexpr VideoCodec kCodecH264 = 0;
inline constexpr VideoCodec kCodecH265 = 1;
inline constexpr VideoCodec kCodecAv1 = 2;

inline constexpr uint32_t kVendorNvidia = 0x10DE;
inline constexpr uint32_t kVendorAmd = 0x1002;
inline constexpr uint32_t kVendorIntel = 0x8086;

// (bytes, length, presentation index); the bytes are valid only during the call.
using EncodedPacketCallback = std::function<void(const uint8_t*, uint64_t, int64_t)>;

struct EncoderCaps {
  EncoderBackend backend = kBackendNvenc;
  bool h264 = false;
  bool h265 = false;
  bool av1 = false;
  bool bit10 = false;
  bool operator==(const EncoderCaps&) const = default;
};

struct EncoderGpuEntry {
  EncoderBackend backend = kBackendNvenc;
  std::string name;
  uint32_t vendor = 0;
  bool capture = false;
  bool operator==(const EncoderGpuEntry&) const = default;
};

class IVideoEncoder {
 public:
  virtual ~IVideoEncoder() = default;
  // Takes over texture (encode size, on the encoder's device) and releases it before returning.
  // Every access unit produced is handed to callback on this thread. False on any failure.
  virtual bool EncodeFrame(std::shared_ptr<platform::gpu::Texture2D> texture, EncodedPacketCallback callback) = 0;
  // The next frame passed to EncodeFrame becomes a key frame.
  virtual void RequestKeyFrame() = 0;
  // Whether RepeatLastPicture can send the next frame: a picture was encoded and no key frame
  // is wanted.
  virtual bool CanRepeatLastPicture() const { return false; }
  // Sends a frame that shows the last picture again, without converting or encoding anything,
  // to callback on this thread. False when it cannot; the frame must then go to EncodeFrame.
  virtual bool RepeatLastPicture(const EncodedPacketCallback& callback) {
    (void)callback;
    return false;
  }
  virtual AVCodecContext* CodecContext() const = 0;
  virtual EncoderBackend Backend() const = 0;
  virtual VideoCodec Codec() const = 0;
  virtual bool Is10Bit() const = 0;
};

const char* EncoderBackendLongName(EncoderBackend b);
// Whether a hardware adapter of the backend's vendor is listed on this system.
bool EncoderGpuPresent(EncoderBackend b);
// The encoder that really runs for a backend's name ("libx264" where a software encoder plays
// the vendor's), or the name itself.
std::string EncoderInUse(EncoderBackend b, VideoCodec c);
// Without any GPU encoder's vendor on this system: says once, for the whole run, that video is
// encoded in software and by which encoders.
void NoteSoftwareEncodingOnce();
const char* EncoderBackendShortName(EncoderBackend b);
const char* VideoCodecName(VideoCodec c);
const char* EncoderNameFor(EncoderBackend b, VideoCodec c);

// "auto" -> -1, "nvenc" 0, "amf" 1, "qsv" 2; false for any other text.
bool ParseEncoderBackend(const std::string& text, int32_t* out);
void SetEncoderGpuPreference(int32_t value);
int32_t GetEncoderGpuPreference();

std::vector<EncoderBackend> BackendOrderForVendor(uint32_t vendorId);
// The backend of the first non-software vendor adapter in high-performance order, or -1.
EncoderBackend HighPerformanceGpuBackend();
EncoderBackend PreferredEncoderBackend(uint32_t captureVendorId);
// PCI vendor id of the device's adapter; 0 when it cannot be told.
uint32_t AdapterVendorOfDevice(const platform::gpu::Device* device);

// Tries the backends in order and returns the first encoder that initialises, or null.
std::unique_ptr<IVideoEncoder> ChooseEncoderBackends(int width, int height, int fps, int kbps, VideoCodec codec,
                                                     std::shared_ptr<platform::gpu::Device> device,
                                                     platform::gpu::DeviceContext* context, bool tenBit,
                                                     std::shared_ptr<platform::gpu::Texture2D> p010);

bool ProbeEncoder(const std::string& name);
bool ProbeEncoder10Bit(const std::string& name, bool main10);
// Per backend, probed once per process.
EncoderCaps BackendCaps(EncoderBackend b);
EncoderCaps FirstWorkingBackendCaps(const std::vector<EncoderBackend>& order);
// captureVendorId: vendor of the adapter desktop capture uses first (0 when none).
EncoderCaps QueryEncoderCaps(uint32_t captureVendorId);
std::vector<EncoderGpuEntry> ListEncoderGpus(uint32_t captureVendorId);
// Encoder probes run so far in this process (each opens an encoder).
int EncoderProbeCount();

}  // namespace host
