/*
 * Generates test tones, measures the level and frequency of float samples, and runs a playing and
 * a recording client of IAudioClient, each on a worker thread. Begin and Recorder::Start reset the
 * stream state, start the thread and poll ready_ until the stream is open or has failed, so their
 * return value covers every opening step. After that the threads share only atomics and, under
 * mu_, the error text, format and recording. Player's source fields are plain members, so they are
 * written only after Stop has joined the previous worker. Samples travel as interleaved floats and
 * are converted to or from the mix format at the client's buffers.
 */
#include "tests/support/audio_apps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "platform/audio/sample_convert.h"
#include "platform/process/com.h"

namespace audio_apps {

using namespace platform;
using namespace platform::audio;

namespace {

double DbToAmp(double db) { return std::pow(10.0, db / 20.0); }
// Zero has no logarithm, so silence reads as -300 dB, a finite floor that still compares and
// sorts.
double AmpToDb(double a) { return a > 0 ? 20.0 * std::log10(a) : -300.0; }

char Hex(unsigned v) { return "0123456789ABCDEF"[v & 15]; }
std::string HrText(HResult hr) {
  std::string s = "0x";
  // Highest nibble first: for 0x80070005 the shift by 28 leaves 8, and Hex masks off everything
  // above the low four bits.
  for (int i = 7; i >= 0; --i) s += Hex(static_cast<unsigned>(static_cast<uint32_t>(hr) >> (4 * i)));
  return s;
}

}  // namespace

std::vector<float> Sine(double hz, double dbfs, int rate, int channels, double seconds) {
  // Truncated to whole frames: 0.5 s at 48000 gives 24000 frames, which is 48000 floats in stereo.
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double a = DbToAmp(dbfs);
  std::vector<float> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    // The phase comes from the index instead of a running sum, so rounding errors do not build up
    // over a long signal.
    const float v = static_cast<float>(a * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
  }
  return out;
}

std::vector<int16_t> SineInt16(double hz, double dbfs, int rate, int channels, double seconds) {
  const auto f = Sine(hz, dbfs, rate, channels, seconds);
  std::vector<int16_t> out(f.size());
  // The clamp comes before the scaling because a level above 0 dBFS would not fit 16 bits: 1.2
  // becomes 1.0 and then 32767.
  for (size_t i = 0; i < f.size(); ++i) out[i] = static_cast<int16_t>(std::lround(std::clamp(f[i], -1.0f, 1.0f) * 32767.0f));
  return out;
}

// Plain RMS without a correction for sines: a full-scale sine reads about -3 here and 0 in
// PeakDbfs. The early return avoids dividing by zero.
double RmsDbfs(const float* x, size_t n) {
  if (n == 0) return -300.0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return AmpToDb(std::sqrt(sum / double(n)));
}

double PeakDbfs(const float* x, size_t n) {
  double peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(double(x[i])));
  return AmpToDb(peak);
}

double ToneDbfs(const float* x, size_t n, int rate, double hz) {
  if (n == 0) return -300.0;
  // A Hann window keeps the leakage of a span that is no whole number of periods low; the
  // window's mean (0.5) is divided back out.
  const double w = 2.0 * std::numbers::pi * hz / rate;
  double re = 0, im = 0, norm = 0;
  for (size_t i = 0; i < n; ++i) {
    const double win = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
    re += win * x[i] * std::cos(w * double(i));
    im -= win * x[i] * std::sin(w * double(i));
    norm += win;
  }
  // A tone of amplitude A leaves a magnitude near A / 2 * norm whatever its phase, hence the
  // factor 2 and the division. With A = 0.501 and 4800 samples, norm is 2400 and the magnitude
  // about 601, which gives 0.501 again, or -6 dB.
  return AmpToDb(2.0 * std::sqrt(re * re + im * im) / norm);
}

double EstimateFrequency(const float* x, size_t n, int rate) {
  double first = -1, last = -1;
  size_t crossings = 0;
  for (size_t i = 1; i < n; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // The crossing is placed between the two samples: -0.25 at index 10 and 0.75 at index 11
      // give 10.25. The condition above makes the divisor positive.
      const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2 || last <= first) return 0.0;
  // N crossings enclose N - 1 periods: 11 crossings spanning 480 samples at 48000 give 10 * 48000
  // / 480 = 1000 Hz.
  return double(crossings - 1) * rate / (last - first);
}

ToneReading MeasureTone(const float* x, size_t n, int rate, double hz, int windowMs) {
  ToneReading r;
  const size_t win = static_cast<size_t>(rate) * static_cast<size_t>(windowMs) / 1000;
  // A window of zero frames would keep the loop below from advancing.
  if (win == 0) return r;
  std::vector<double> levels, freqs;
  // Only full windows count; a shorter rest at the end is dropped.
  for (size_t at = 0; at + win <= n; at += win) {
    levels.push_back(ToneDbfs(x + at, win, rate, hz));
    freqs.push_back(EstimateFrequency(x + at, win, rate));
  }
  if (levels.empty()) return r;
  auto median = [](std::vector<double>& v) {
    // Only the middle element has to be in place, so a full sort is not needed. With an even count
    // this is the upper of the two middle values: index 2 of 4. The vector must not be empty,
    // which the return above ensures.
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  r.windows = levels.size();
  r.dbfs = median(levels);
  r.hz = median(freqs);
  return r;
}

std::vector<float> Channel(const std::vector<float>& interleaved, int channels, int channel) {
  std::vector<float> out;
  if (channels <= 0 || channel < 0 || channel >= channels) return out;
  out.reserve(interleaved.size() / static_cast<size_t>(channels));
  for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += static_cast<size_t>(channels))
    out.push_back(interleaved[i]);
  return out;
}

std::pair<size_t, size_t> LoudSpan(const std::vector<float>& x, int rate, double thresholdDbfs, int trimMs) {
  const size_t win = static_cast<size_t>(rate / 100);
  // Starting with begin at the end and end at 0 makes begin >= end mean that no window was loud.
  // Quiet windows between two loud ones stay inside the span.
  size_t begin = x.size(), end = 0;
  for (size_t i = 0; win > 0 && i + win <= x.size(); i += win) {
    if (PeakDbfs(x.data() + i, win) >= thresholdDbfs) {
      begin = std::min(begin, i);
      end = i + win;
    }
  }
  const size_t trim = static_cast<size_t>(rate) * static_cast<size_t>(trimMs) / 1000;
  // The span must be longer than both trims together. At 48000 with 30 ms, 1440 frames go from
  // each end, so 9600 to 14400 becomes 11040 to 12960, while a span of 2880 frames yields nothing.
  if (begin >= end || end - begin <= 2 * trim) return {0, 0};
  return {begin + trim, end - trim};
}

// ---- Player ----

bool Player::PlaySine(const std::string& endpointId, double hz, double dbfs, bool eventDriven) {
  // The old worker reads the source fields without a lock, so it must be joined before they
  // change.
  Stop();
  sine_ = true;
  hz_ = hz;
  amplitude_ = DbToAmp(dbfs);
  phase_ = 0;
  return Begin(endpointId, eventDriven);
}

bool Player::PlayFloat(const std::string& endpointId, std::vector<float> samples, int rate, int channels, bool loop,
                       bool eventDriven) {
  Stop();
  sine_ = false;
  samples_ = std::move(samples);
  srcRate_ = rate;
  // Run and Fill divide by this count, so it is kept at 1 or more.
  srcChannels_ = std::max(1, channels);
  loop_ = loop;
  srcPos_ = 0;
  return Begin(endpointId, eventDriven);
}

bool Player::PlayInt16(const std::string& endpointId, const std::vector<int16_t>& samples, int rate, int channels,
                       bool loop, bool eventDriven) {
  std::vector<float> f(samples.size());
  // Dividing by 32768 maps the lowest value, -32768, to exactly -1.0.
  for (size_t i = 0; i < samples.size(); ++i) f[i] = float(samples[i]) / 32768.0f;
  return PlayFloat(endpointId, std::move(f), rate, channels, loop, eventDriven);
}

bool Player::Begin(const std::string& endpointId, bool eventDriven) {
  // The flags are reset before the thread exists, so the worker cannot have its own updates
  // overwritten. The caller must have called Stop, since assigning to a joinable std::thread ends
  // the program.
  running_ = true;
  ready_ = false;
  finished_ = false;
  result_ = S_OK;
  frames_ = 0;
  thread_ = std::thread([this, endpointId, eventDriven] { Run(endpointId, eventDriven); });
  while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Succeeded(result_.load());
}

void Player::Stop() {
  // The worker checks this flag between waits, so the join lasts until its current wait and pass
  // are over. Without a thread nothing happens, which lets the destructor call Stop in any state.
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

std::string Player::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

WaveFormat Player::format() const {
  std::lock_guard lock(mu_);
  return format_;
}

void Player::Fail(HResult hr, const std::string& step) {
  {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = step + " " + HrText(hr);
  }
  HResult expected = S_OK;
  // The exchange succeeds only while the result is still S_OK, so a later failure does not replace
  // the first one.
  result_.compare_exchange_strong(expected, hr);
  finished_ = true;
}

void Player::Fill(float* out, uint32_t frames) {
  // Read without mu_ because only the worker, which also runs this method, writes format_.
  const int ch = format_.channels;
  for (uint32_t i = 0; i < frames; ++i) {
    float* f = out + size_t{i} * static_cast<size_t>(ch);
    if (sine_) {
      const float v = static_cast<float>(amplitude_ * std::sin(phase_));
      phase_ += 2.0 * std::numbers::pi * hz_ / format_.rate;
      // Keeps the phase small so that sin() stays precise in a long run; phase_ carries over from
      // one buffer to the next without a jump.
      if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
      for (int c = 0; c < ch; ++c) f[c] = v;
      continue;
    }
    const size_t srcFrames = samples_.size() / static_cast<size_t>(srcChannels_);
    // Past the end of a source played once, or with no source at all, the rest of the buffer is
    // filled with zeros, because all the requested frames are handed to the device.
    if (srcFrames == 0 || (!loop_ && srcPos_ >= double(srcFrames))) {
      for (int c = 0; c < ch; ++c) f[c] = 0.0f;
      continue;
    }
    const size_t a = static_cast<size_t>(srcPos_);
    // The right-hand neighbour of the last frame is frame 0 when looping, otherwise the last frame
    // itself. At position 2.25, values 0.4 and 0.8 in frames 2 and 3 mix to 0.5.
    const size_t b = a + 1 < srcFrames ? a + 1 : (loop_ ? 0 : a);
    const float frac = static_cast<float>(srcPos_ - double(a));
    for (int c = 0; c < ch; ++c) {
      // Output channels beyond the source repeat its last channel, so mono reaches all of them;
      // surplus source channels are dropped.
      const size_t sc = static_cast<size_t>(std::min(c, srcChannels_ - 1));
      const float va = samples_[a * static_cast<size_t>(srcChannels_) + sc];
      const float vb = samples_[b * static_cast<size_t>(srcChannels_) + sc];
      f[c] = va + (vb - va) * frac;
    }
    srcPos_ += double(srcRate_) / format_.rate;
    if (loop_ && srcPos_ >= double(srcFrames)) srcPos_ -= double(srcFrames);
  }
}

void Player::Run(std::string endpointId, bool eventDriven) {
  ComScope com(Apartment::Mta);
  std::unique_ptr<IAudioClient> client;
  AudioEvent event;
  WaveFormat mix;
  // Each step of the chain runs only if the one before succeeded, and hr holds the code of the
  // step that broke it.
  HResult hr = ActivateAudioClient(endpointId, &client);
  if (Failed(hr)) {
    Fail(hr, "Activate");
  } else if (Failed(hr = client->GetMixFormat(&mix))) {
    Fail(hr, "GetMixFormat");
  } else if (Failed(hr = client->Initialize(StreamKind::Render, eventDriven, 2'000'000, mix))) {
    Fail(hr, "Initialize");
  } else if (eventDriven && Failed(hr = client->SetEventHandle(&event))) {
    Fail(hr, "SetEventHandle");
  } else if (Failed(hr = client->GetService(StreamKind::Render))) {
    Fail(hr, "GetService");
  } else {
    {
      std::lock_guard lock(mu_);
      format_ = mix;
    }
    if (Failed(hr = client->Start())) Fail(hr, "Start");
  }
  // Set on failure too, and only after format_ and result_ are stored: Begin waits for it without
  // a time limit and then reads the result.
  ready_ = true;
  if (Failed(result_.load())) return;
  const auto sample = SampleFormatOf(mix);
  uint32_t bufferFrames = 0;
  client->GetBufferSize(&bufferFrames);
  bufferFrames_ = bufferFrames;
  std::vector<float> floats;
  const size_t srcFrames = samples_.size() / static_cast<size_t>(srcChannels_);
  while (running_.load()) {
    if (eventDriven) {
      // The outcome of the wait is not checked; after a timeout the padding is read anyway and
      // running_ is tested again on the next pass.
      event.Wait(200);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ++wakeups_;
    uint32_t padding = 0;
    if (Failed(hr = client->GetCurrentPadding(&padding))) {
      Fail(hr, "GetCurrentPadding");
      break;
    }
    maxPadding_ = std::max(maxPadding_.load(), padding);
    // The min keeps the unsigned subtraction from wrapping. With 9600 frames of buffer and 7200
    // queued, 2400 are free.
    const uint32_t free = bufferFrames - std::min(bufferFrames, padding);
    if (free == 0) continue;
    uint8_t* data = nullptr;
    if (Failed(hr = client->GetRenderBuffer(free, &data))) {
      Fail(hr, "GetRenderBuffer");
      break;
    }
    floats.resize(size_t{free} * static_cast<size_t>(mix.channels));
    Fill(floats.data(), free);
    SamplesFromFloat(floats.data(), floats.size(), *sample, data);
    if (Failed(hr = client->ReleaseRenderBuffer(free, 0))) {
      Fail(hr, "ReleaseRenderBuffer");
      break;
    }
    frames_ += free;
    if (!sine_ && !loop_ && srcPos_ >= double(srcFrames)) {
      // Let what is queued play out.
      while (running_.load() && Succeeded(client->GetCurrentPadding(&padding)) && padding > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Set after the queue has drained, or after Stop or a failed padding read has cut that wait
      // short.
      finished_ = true;
      break;
    }
  }
  client->Stop();
}

// ---- Recorder ----

bool Recorder::Start(const std::string& endpointId, StreamKind kind) {
  // Joins an earlier worker and discards its recording, so the new one starts empty.
  Stop();
  rec_ = Recording{};
  running_ = true;
  ready_ = false;
  result_ = S_OK;
  frames_ = 0;
  thread_ = std::thread([this, endpointId, kind] { Run(endpointId, kind); });
  while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Succeeded(result_.load());
}

Recording Recorder::Stop() {
  running_ = false;
  // Joining first means that nothing appends to rec_ while it is moved out. A second Stop returns
  // no samples but still the last result.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  Recording out = std::move(rec_);
  out.result = result_.load();
  rec_ = Recording{};
  return out;
}

bool Recorder::WaitFor(double seconds, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (Failed(result_.load())) return false;
    WaveFormat f;
    {
      std::lock_guard lock(mu_);
      f = rec_.format;
    }
    // Without the rate check a rate of zero would make the target zero frames and pass at once. At
    // 48000, 0.5 s needs 24000 frames.
    if (f.rate > 0 && double(frames_.load()) >= seconds * f.rate) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Recorder::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

Recording Recorder::Record(const std::string& endpointId, StreamKind kind, int ms) {
  Recorder r;
  if (!r.Start(endpointId, kind)) return r.Stop();
  // The return value is ignored: on a timeout or a failed stream the caller gets what was recorded
  // up to then, with the result in it.
  r.WaitFor(ms / 1000.0, ms + 20000);
  return r.Stop();
}

void Recorder::Run(std::string endpointId, StreamKind kind) {
  ComScope com(Apartment::Mta);
  std::unique_ptr<IAudioClient> client;
  WaveFormat mix;
  std::string step;
  HResult hr = ActivateAudioClient(endpointId, &client);
  if (Failed(hr)) {
    step = "Activate";
  } else if (Failed(hr = client->GetMixFormat(&mix))) {
    step = "GetMixFormat";
  } else if (Failed(hr = client->Initialize(kind, false, 10'000'000, mix))) {
    step = "Initialize";
  } else if (Failed(hr = client->GetService(kind))) {
    step = "GetService";
  } else if (Failed(hr = client->Start())) {
    step = "Start";
  }
  {
    std::lock_guard lock(mu_);
    rec_.format = mix;
    if (!step.empty()) error_ = step + " " + HrText(hr);
  }
  // Stored before ready_, because Start reads the result as soon as ready_ is true.
  if (Failed(hr)) result_ = hr;
  ready_ = true;
  if (Failed(hr)) return;
  const auto sample = SampleFormatOf(mix);
  std::vector<float> floats;
  auto fail = [&](HResult h, const char* what) {
    std::lock_guard lock(mu_);
    error_ = std::string(what) + " " + HrText(h);
    result_ = h;
  };
  while (running_.load()) {
    uint32_t next = 0;
    if (Failed(hr = client->GetNextPacketSize(&next))) {
      fail(hr, "GetNextPacketSize");
      break;
    }
    while (next > 0) {
      const uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      if (Failed(hr = client->GetBuffer(&data, &frames, &flags))) {
        fail(hr, "GetBuffer");
        break;
      }
      floats.assign(size_t{frames} * static_cast<size_t>(mix.channels), 0.0f);
      // A packet flagged silent keeps the zeros from the line above, so the recording keeps its
      // length and timing without its data being read.
      if (!(flags & kBufferFlagSilent)) SamplesToFloat(data, *sample, floats.size(), floats.data());
      client->ReleaseBuffer(frames);
      {
        std::lock_guard lock(mu_);
        rec_.samples.insert(rec_.samples.end(), floats.begin(), floats.end());
        ++rec_.packets;
        if (flags & kBufferFlagSilent) ++rec_.silentPackets;
      }
      // Raised after the samples are appended, so once WaitFor sees enough frames they are already
      // in rec_.
      frames_ += frames;
      if (Failed(hr = client->GetNextPacketSize(&next))) break;
    }
    // A break in the packet loop leaves only that loop; this check ends the recording after a
    // failed GetBuffer.
    if (Failed(result_.load())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  client->Stop();
}

}  // namespace audio_apps
