#pragma once
// The audio bytes as the device sees them, from the wire format alone: the cast's 16-byte stream
// header ("QELA", version 1, coding 0, bits, channels, rate u32 and mode parameter u16, both
// big-endian), interleaved little-endian PCM of 16 or packed 24 bits, and the microphone's bare
// 48000 Hz mono 16-bit blocks. Beside them what a device does with the sound: a test signal
// (a sine or white noise at a given level), a measurement of a received tone and a WAV file.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace emu::media {

using Bytes = std::string;

inline constexpr uint8_t kAudioChannel = 4;
inline constexpr uint8_t kMicChannel = 5;
inline constexpr uint16_t kDefaultAudioPort = 8185;
inline constexpr uint16_t kDefaultMicPort = 8186;
inline constexpr size_t kAudioHeaderSize = 16;
inline constexpr int kMicRate = 48000;
inline constexpr int kMicBlockSamples = 480;  // 10 ms
// The largest microphone record the host reads on TCP.
inline constexpr uint32_t kMaxMicRecord = 1'048'576;

struct AudioFormat {
  int rate = 48000;
  int bits = 16;
  int channels = 2;
  int frameBytes() const { return bits / 8 * channels; }
  bool operator==(const AudioFormat&) const = default;
};

struct AudioHeader {
  uint8_t version = 0;
  uint8_t coding = 0;
  uint8_t bits = 0;
  uint8_t channels = 0;
  uint32_t rate = 0;
  uint16_t modeParameter = 0;
  uint16_t reserved = 0;
  // Version 1, raw PCM, 16 or 24 bits, 1 or 2 channels, 44100, 48000 or 96000 Hz.
  bool valid() const;
  AudioFormat format() const { return {static_cast<int>(rate), bits, channels}; }
};

// A frame's plaintext is a header when it is exactly 16 bytes starting with "QELA"; its fields are
// read whatever they hold (valid() says whether a device can play it).
std::optional<AudioHeader> ParseAudioHeader(const Bytes& plain);
Bytes EncodeAudioHeader(const AudioHeader& h);

// One sample of little-endian PCM at `bits` (16 or 24), as a signed value of that width.
int32_t PcmSample(const char* p, int bits);
double FullScale(int bits);

// A tone's figures over a stretch of one channel.
struct ToneStats {
  size_t samples = 0;
  double frequencyHz = 0;  // median period between rising zero crossings (gaps do not move it)
  double levelDbfs = -120;  // the sine's amplitude: median peak of its cycles
  double rmsDbfs = -120;    // over every sample of the stretch
  double peakDbfs = -120;   // largest sample
};
// Of channel `channel` of interleaved PCM, over its last `lastSeconds` (0: all of it).
ToneStats AnalyzeTone(const Bytes& pcm, const AudioFormat& f, int channel = 0, double lastSeconds = 0);
double ToDbfs(double ratio);

// The device's microphone signal: a sine of a frequency and an amplitude in dBFS, white noise of
// that RMS level, or silence. Phase and noise run on from block to block.
class TestSignal {
 public:
  enum class Kind { tone, noise, silence };
  TestSignal(Kind kind = Kind::tone, double frequencyHz = 440, double levelDbfs = -12, int rate = kMicRate,
             uint32_t seed = 1);
  // The next `samples` samples as mono s16le.
  Bytes Next(size_t samples);
  Kind kind() const { return kind_; }
  double frequencyHz() const { return frequency_; }
  double levelDbfs() const { return level_; }

 private:
  Kind kind_;
  double frequency_;
  double level_;
  int rate_;
  double phase_ = 0;
  std::mt19937 rng_;
};

// A canonical RIFF/WAVE file of the PCM as it stands; false when it cannot be written.
bool WriteWav(const std::string& path, const Bytes& pcm, const AudioFormat& f);

}  // namespace emu::media
