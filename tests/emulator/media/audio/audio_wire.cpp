/*
 * Translates between bytes and sound: it parses and builds stream headers, decodes PCM, measures a
 * tone, generates test signals and writes WAV files. Header fields are big-endian, while samples
 * and WAV fields are little-endian. Parsing checks only the size and the tag; whether the format
 * can be played is a separate question for valid(). AnalyzeTone scales samples to a full scale of
 * 1 before measuring, so its levels compare across bit depths.
 */
#include "tests/emulator/media/audio/audio_wire.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

namespace emu::media {

namespace {

// The bytes 00 00 BB 80 give 48000. The cast matters because a signed char would spread its sign
// bit over the higher bytes. The caller ensures that four bytes exist at the offset.
uint32_t ReadBe32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

uint16_t ReadBe16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// Lowest byte first: 48000 in four bytes is written as 80 BB 00 00.
void PutLe(Bytes& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Takes a copy because nth_element reorders its input. With an even count it returns the upper of
// the middle two, so 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

}  // namespace

// modeParameter and reserved are not looked at, so unusual values there do not make a header
// unplayable.
bool AudioHeader::valid() const {
  return version == 1 && coding == 0 && (bits == 16 || bits == 24) && (channels == 1 || channels == 2) &&
         (rate == 44100 || rate == 48000 || rate == 96000);
}

std::optional<AudioHeader> ParseAudioHeader(const Bytes& plain) {
  // Anything without this exact size and tag is no header, and the receiver then takes it for PCM.
  if (plain.size() != kAudioHeaderSize || plain.compare(0, 4, "QELA") != 0) return std::nullopt;
  AudioHeader h;
  h.version = static_cast<uint8_t>(plain[4]);
  h.coding = static_cast<uint8_t>(plain[5]);
  h.bits = static_cast<uint8_t>(plain[6]);
  h.channels = static_cast<uint8_t>(plain[7]);
  h.rate = ReadBe32(plain, 8);
  h.modeParameter = ReadBe16(plain, 12);
  h.reserved = ReadBe16(plain, 14);
  return h;
}

Bytes EncodeAudioHeader(const AudioHeader& h) {
  Bytes b = "QELA";
  b += static_cast<char>(h.version);
  b += static_cast<char>(h.coding);
  b += static_cast<char>(h.bits);
  b += static_cast<char>(h.channels);
  for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((h.rate >> shift) & 0xFF);
  b += static_cast<char>(h.modeParameter >> 8);
  b += static_cast<char>(h.modeParameter & 0xFF);
  b += static_cast<char>(h.reserved >> 8);
  b += static_cast<char>(h.reserved & 0xFF);
  return b;
}

int32_t PcmSample(const char* p, int bits) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (bits == 24) {
    int32_t v = u[0] | u[1] << 8 | u[2] << 16;
    // Extends the 24-bit sign: FF FF FF reads as 16777215, and subtracting 16777216 gives -1.
    return v & 0x800000 ? v - 0x1000000 : v;
  }
  return static_cast<int16_t>(u[0] | u[1] << 8);
}

// The size of the most negative sample, which therefore maps to exactly -1.0.
double FullScale(int bits) { return bits == 24 ? 8388608.0 : 32768.0; }

// The floor keeps log10 away from zero and joins smoothly, since a ratio of 1e-6 is -120 dB. A
// ratio of 0.5 gives about -6.
double ToDbfs(double ratio) { return ratio <= 1e-6 ? -120.0 : 20.0 * std::log10(ratio); }

// Fills the result in stages and returns early with what it has: sample count, then RMS and peak,
// then frequency and level once enough cycles are found. An impossible channel or format gives
// default figures.
ToneStats AnalyzeTone(const Bytes& pcm, const AudioFormat& f, int channel, double lastSeconds) {
  ToneStats s;
  const size_t frameBytes = static_cast<size_t>(f.frameBytes());
  if (frameBytes == 0 || channel < 0 || channel >= f.channels || f.rate <= 0) return s;
  size_t frames = pcm.size() / frameBytes;
  size_t first = 0;
  if (lastSeconds > 0) {
    const auto want = static_cast<size_t>(lastSeconds * f.rate);
    // If less sound exists than asked for, all of it is used.
    if (want < frames) first = frames - want;
  }
  const double scale = FullScale(f.bits);
  std::vector<double> x;
  x.reserve(frames - first);
  for (size_t i = first; i < frames; ++i)
    x.push_back(PcmSample(pcm.data() + i * frameBytes + static_cast<size_t>(channel) * (f.bits / 8), f.bits) / scale);
  s.samples = x.size();
  if (x.empty()) return s;

  double sum = 0, peak = 0;
  for (double v : x) {
    sum += v * v;
    peak = std::max(peak, std::abs(v));
  }
  s.rmsDbfs = ToDbfs(std::sqrt(sum / static_cast<double>(x.size())));
  s.peakDbfs = ToDbfs(peak);
  // Silence has no crossings worth measuring, so the frequency keeps its default.
  if (peak <= 1e-6) return s;

  // Rising crossings with hysteresis: the signal must have gone below -h since the last one, so
  // noise near zero and stretches of silence do not count.
  const double h = 0.1 * peak;
  std::vector<double> crossings;
  std::vector<double> cyclePeaks;
  bool armed = false;
  double cyclePeak = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    cyclePeak = std::max(cyclePeak, std::abs(x[i]));
    if (x[i] < -h) armed = true;
    if (armed && x[i - 1] < 0 && x[i] >= 0) {
      // Places the crossing between two samples on a straight line: from -0.1 to 0.3 it lies a
      // quarter of a sample after the first. The divisor is positive because the signs differ.
      const double t = static_cast<double>(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
      // The stretch before the first crossing may be a partial cycle, so its peak is not used.
      if (!crossings.empty()) cyclePeaks.push_back(cyclePeak);
      crossings.push_back(t);
      cyclePeak = 0;
      armed = false;
    }
  }
  // Three crossings give two full periods, the least accepted here.
  if (crossings.size() < 3) return s;
  std::vector<double> periods;
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  const double median = Median(periods);
  // The mean of the periods near the median: a gap or a glitch moves a few periods only.
  double total = 0;
  size_t n = 0;
  for (double p : periods)
    if (std::abs(p - median) <= 0.01 * median) {
      total += p;
      ++n;
    }
  const double period = n > 0 ? total / static_cast<double>(n) : median;
  // The period is in samples: 48 samples at 48000 Hz are 1000 Hz.
  s.frequencyHz = period > 0 ? f.rate / period : 0;
  // The median over cycles keeps a single click from raising the level, unlike peakDbfs.
  s.levelDbfs = ToDbfs(Median(cyclePeaks));
  return s;
}

TestSignal::TestSignal(Kind kind, double frequencyHz, double levelDbfs, int rate, uint32_t seed)
    : kind_(kind), frequency_(frequencyHz), level_(levelDbfs), rate_(rate), rng_(seed) {}

Bytes TestSignal::Next(size_t samples) {
  Bytes out;
  out.reserve(samples * 2);
  // A level of -20 gives about 3277. For a tone this is the peak; for noise it is the standard
  // deviation, so single samples go beyond it.
  const double amplitude = std::pow(10.0, level_ / 20.0) * 32767.0;
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double step = 2.0 * std::numbers::pi * frequency_ / rate_;
  for (size_t i = 0; i < samples; ++i) {
    // Stays zero for a kind that is neither tone nor noise, which gives silence.
    double v = 0;
    if (kind_ == Kind::tone) {
      v = amplitude * std::sin(phase_);
      // The phase carries over between calls, so consecutive blocks join without a click, and
      // wrapping it keeps the sine's argument small.
      phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
    } else if (kind_ == Kind::noise) {
      v = amplitude * gauss(rng_);
    }
    // Clamped first, because a loud noise sample could otherwise wrap round to the opposite sign.
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    out += static_cast<char>(static_cast<uint16_t>(s) & 0xFF);
    out += static_cast<char>(static_cast<uint16_t>(s) >> 8);
  }
  return out;
}

bool WriteWav(const std::string& path, const Bytes& pcm, const AudioFormat& f) {
  const size_t frameBytes = static_cast<size_t>(f.frameBytes());
  // The RIFF size field has 32 bits and holds the data size plus 36, so larger data would overflow
  // it.
  if (frameBytes == 0 || pcm.size() > 0xFFFFFFFFu - 36) return false;
  const auto data = static_cast<uint32_t>(pcm.size() - pcm.size() % frameBytes);
  Bytes head = "RIFF";
  // The 36 bytes are "WAVE" (4), the format chunk (8 + 16) and the data chunk's header (8).
  PutLe(head, 36 + data, 4);
  head += "WAVEfmt ";
  PutLe(head, 16, 4);
  PutLe(head, 1, 2);  // integer PCM
  PutLe(head, static_cast<uint32_t>(f.channels), 2);
  PutLe(head, static_cast<uint32_t>(f.rate), 4);
  PutLe(head, static_cast<uint32_t>(f.rate) * static_cast<uint32_t>(frameBytes), 4);
  PutLe(head, static_cast<uint32_t>(frameBytes), 2);
  PutLe(head, static_cast<uint32_t>(f.bits), 2);
  head += "data";
  PutLe(head, data, 4);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(pcm.data(), static_cast<std::streamsize>(data));
  // Closing flushes the buffer, so the check below also catches a late write error, besides a file
  // that did not open.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace emu::media
