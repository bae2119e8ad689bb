// qel_audio_cast_bench [blocks]: the cast's cost per 10 ms of 48 kHz stereo, stage by stage. The
// project path runs the cast's own pieces as a source and the send strings them: the source's
// resampler from the engine's float mix, the ten-band equaliser and the 16-bit conversion, then
// SendPcm (header check, meter, RMS) and the stream server sealing and sending to a reader on
// loopback. The baseline does the same work the plain way: swr_convert, a bare biquad loop over
// the same coefficients and a conversion loop, a bare loop of squares, the AEAD call and a plain
// socket send. Blocks alternate between the sides (the order swapped every block); the table
// gives median and 99th percentile per stage and for the whole block. The check compares the
// PCM both sides produced and the bytes each reader got.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "bench/bench_figures.h"
#include "bench/loopback_link.h"
#include "bench/pair_runner.h"
#include "host/links/media/stream_server.h"
#include "host/media/audio/cast/audio_caster_plugin.h"
#include "host/media/audio/cast/audio_source.h"
#include "host/media/audio/processing/equalizer.h"
#include "host/media/audio/processing/level_meter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = kRate / 100;
// Two full passes over the 100 prepared mix blocks; these run through both sides but leave no
// timings.
constexpr int kWarmUp = 200;
constexpr uint64_t kSealOverhead = 40;  // stream id, counter, tag
// No gain is zero, so each band really filters.
constexpr std::array<float, host::kEqBands> kGains = {3, -2, 4, -3, 2, -4, 3, -2, 4, -3};

// Writes to stderr because main points stdout at /dev/null.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "qel_audio_cast_bench: %s\n", what);
  std::exit(1);
}

// kStages is both the number of stages and the index of the whole-block row in the series.
enum Stage { kResample, kEq, kSend, kStages };
constexpr const char* kStageNames[] = {"resample (float mix)", "10-band EQ + 16-bit", "meter + seal + send"};

// The engine's mix: a few tones and a little noise, 10 ms at a time.
std::vector<float> MixBlock(int index) {
  std::vector<float> s(kFrames * kChannels);
  // Seeded from the index, so a block is the same in every run; the unsigned arithmetic wraps by
  // design.
  uint32_t noise = 12345u + static_cast<uint32_t>(index);
  for (int i = 0; i < kFrames; ++i) {
    // Time runs on from block to block. 100 blocks make one second, in which 440, 3000 and 60 Hz
    // complete whole cycles, so the tones also join smoothly when main wraps from the last block
    // to the first.
    const double t = (index * kFrames + i) / double(kRate);
    noise = noise * 1664525u + 1013904223u;
    const double n = (static_cast<int32_t>(noise) / 2147483648.0) * 0.02;
    // The peak stays below 0.3 + 0.2 + 0.1 + 0.02 = 0.62, which leaves headroom for the
    // equaliser's boosts.
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 3000 * t) +
                     0.1 * std::sin(2 * std::numbers::pi * 60 * t) + n;
    s[i * 2] = static_cast<float>(v);
    s[i * 2 + 1] = static_cast<float>(-v);
  }
  return s;
}

// Input and output have the same rate, layout and format, so this measures swresample's
// pass-through cost. The caller owns the context and frees it.
SwrContext* BareResampler() {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, kRate, &stereo, AV_SAMPLE_FMT_FLT, kRate, 0, nullptr) < 0 ||
      swr_init(swr) < 0)
    Fail("swresample");
  return swr;
}

// The cast's source pieces, driven block by block instead of by a capture thread.
class BenchSource : public host::CastSourceBase {
 public:
  BenchSource() : CastSourceBase(host::CastFormat{}) {
    swr_ = MakeResampler(kChannels, AV_SAMPLE_FMT_FLT, kRate);
    if (!swr_) Fail("source resampler");
  }
  ~BenchSource() override { swr_free(&swr_); }
  // Starts no thread: the callback is only stored, and data moves when the benchmark calls
  // Convert.
  bool Start(Callback callback) override {
    callback_ = std::move(callback);
    return true;
  }
  void Stop() override {}
  int ResampleBlock(const float* mix) { return Resample(swr_, reinterpret_cast<const uint8_t*>(mix), kFrames); }
  // Hands on the contents of floats_, so it follows ResampleBlock and takes the frame count that
  // call returned.
  void Convert(int frames) { Deliver(floats_.data(), frames); }

 private:
  SwrContext* swr_ = nullptr;
};

struct Biquad {
  double b0, b1, b2, a1, a2;
};

// Peaking filters with a Q of 1.41, normalised so that a0 is 1. The gain at a band's centre is A
// squared: for 4 dB, A is 10^0.1 = 1.259 and its square 1.585, which is 4 dB again. The PCM check
// relies on these matching the equaliser's own coefficients.
std::vector<Biquad> Coefficients() {
  std::vector<Biquad> out;
  for (int k = 0; k < host::kEqBands; ++k) {
    const double A = std::pow(10.0, kGains[k] / 40.0);
    const double w0 = 2 * std::numbers::pi * host::kEqBandCentres[k] / kRate;
    const double alpha = std::sin(w0) / 2.82;
    const double a0 = 1 + alpha / A;
    out.push_back({(1 + alpha * A) / a0, -2 * std::cos(w0) / a0, (1 - alpha * A) / a0, -2 * std::cos(w0) / a0,
                   (1 - alpha / A) / a0});
  }
  return out;
}

struct Project {
  BenchSource source;
  host::Equalizer eq;
  host::LevelMeter meter;
  std::unique_ptr<host::StreamServer> server;
  std::unique_ptr<bench::LoopbackReader> reader;
  host::PcmSendContext context;
  std::vector<uint8_t> pcm;  // the last block as the source delivered it
  // Running total of bytes the reader should have got, length prefixes and sealing included.
  uint64_t expected = 0;

  Project(const std::vector<uint8_t>& key) {
    eq.SetSettings(true, kGains);
    source.SetEqualizer(&eq);
    // Port 0 lets the system choose a free port; the reader asks for it through BoundPort after
    // Start.
    server = std::make_unique<host::StreamServer>(0);
    server->SetKey(key.data(), host::kAudioChannel);
    server->SetAllowedPeer("127.0.0.1");
    if (!server->Start()) Fail("stream server");
    // The loop below waits until the server counts this client, so that the first block already
    // has a receiver and the byte total starts right.
    reader = std::make_unique<bench::LoopbackReader>(server->BoundPort());
    while (server->ClientCount() < 1) std::this_thread::yield();
    context.server = server.get();
    context.meter = &meter;
    context.format = host::CastFormat{};
    context.header = host::AudioStreamHeader(context.format);
    // The callback captures this, so a Project must stay where it was built. The bytes are copied
    // because Block uses them after Convert returns.
    source.Start([this](const uint8_t* data, size_t bytes) { pcm.assign(data, data + bytes); });
  }

  void Block(const std::vector<float>& mix, double* t) {
    const auto t0 = Clock::now();
    const int frames = source.ResampleBlock(mix.data());
    const auto t1 = Clock::now();
    source.Convert(frames);
    const auto t2 = Clock::now();
    // SendPcm may put a stream header before the audio. Its state is noted first so that a change
    // afterwards shows whether one more frame must be added to the expected bytes.
    const int64_t headerBefore = context.lastHeaderMs;
    const bool firstHeader = !context.headerSent;
    host::AudioCasterPlugin::SendPcm(context, pcm.data(), pcm.size());
    if (firstHeader || context.lastHeaderMs != headerBefore)
      expected += 4 + host::kAudioStreamHeaderBytes + kSealOverhead;
    // A block of 480 stereo frames is 1920 bytes of PCM, so 4 + 1920 + 40 = 1964 bytes on the
    // wire.
    expected += 4 + pcm.size() + kSealOverhead;
    // Waiting inside the timed stage counts delivery as well as the send call, and keeps one
    // block's backlog out of the next block's time.
    reader->WaitFor(expected);
    const auto t3 = Clock::now();
    t[kResample] = bench::Ms(t0, t1);
    t[kEq] = bench::Ms(t1, t2);
    t[kSend] = bench::Ms(t2, t3);
  }
};

struct Baseline {
  SwrContext* swr = BareResampler();
  std::vector<Biquad> c = Coefficients();
  // Filter memory per band and channel. It carries over between blocks; clearing it would cause a
  // jump at each block start and break the match with the project side.
  double z[host::kEqBands][kChannels][2] = {};
  std::vector<float> floats = std::vector<float>(4096 * kChannels);
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> key;
  uint64_t counter = 0;
  double squares = 0;
  std::unique_ptr<bench::PlainLoopbackLink> link = std::make_unique<bench::PlainLoopbackLink>();
  uint64_t expected = 0;

  explicit Baseline(std::vector<uint8_t> k) : key(std::move(k)) {}
  ~Baseline() { swr_free(&swr); }

  void Block(const std::vector<float>& mix, double* t) {
    const auto t0 = Clock::now();
    uint8_t* out = reinterpret_cast<uint8_t*>(floats.data());
    const uint8_t* in = reinterpret_cast<const uint8_t*>(mix.data());
    const int frames = swr_convert(swr, &out, 4096, &in, kFrames);
    const auto t1 = Clock::now();
    for (int k = 0; k < host::kEqBands; ++k) {
      // Coefficients and state are worked on as locals and the state is written back after the
      // channel. The filter is a transposed direct form II; samples narrow to float after each
      // band, which can decide the last bit of the PCM.
      const Biquad q = c[k];
      for (int ch = 0; ch < kChannels; ++ch) {
        double z1 = z[k][ch][0], z2 = z[k][ch][1];
        for (int i = 0; i < frames; ++i) {
          const double x = floats[i * kChannels + ch];
          const double y = q.b0 * x + z1;
          z1 = q.b1 * x - q.a1 * y + z2;
          z2 = q.b2 * x - q.a2 * y;
          floats[i * kChannels + ch] = static_cast<float>(y);
        }
        z[k][ch][0] = z1;
        z[k][ch][1] = z2;
      }
    }
    pcm.resize(static_cast<size_t>(frames) * kChannels * 2);
    for (int i = 0; i < frames * kChannels; ++i) {
      // Clamping comes before scaling so that boosted peaks cannot wrap in 16 bits. 1.0 gives
      // 32767 and -1.0 gives -32767; -32768 does not occur. The bytes are stored low first.
      const long s = std::lrint(std::clamp(floats[i], -1.0f, 1.0f) * 32767.0f);
      pcm[2 * i] = static_cast<uint8_t>(s);
      pcm[2 * i + 1] = static_cast<uint8_t>(s >> 8);
    }
    const auto t2 = Clock::now();
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
      const double v = static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8)) / 32768.0;
      squares += v * v;
    }
    // The length leaves out its own four bytes: 1920 + 40 = 1960, sent high byte first as 00 00 07
    // A8.
    const uint32_t body = static_cast<uint32_t>(pcm.size() + kSealOverhead);
    frame.resize(4 + body);
    for (int b = 0; b < 4; ++b) frame[b] = static_cast<uint8_t>(body >> (24 - 8 * b));
    uint8_t nonce[24] = {};
    // Counted up before use, so the first nonce carries 1 and none repeats during the run, as the
    // cipher requires under one key. The first 16 nonce bytes stay zero.
    ++counter;
    for (int b = 0; b < 8; ++b) nonce[16 + b] = static_cast<uint8_t>(counter >> (56 - 8 * b));
    std::memcpy(frame.data() + 4, nonce, 24);
    // Authenticated along with the PCM but not placed in the frame; whoever opens it must supply
    // the same five bytes.
    const uint8_t ad[5] = {'Q', 'E', 'L', '2', host::kAudioChannel};
    unsigned long long tagLen = 0;
    // Ciphertext starts at 28, after the length and the nonce. With 1920 bytes of PCM the 16-byte
    // tag starts at 1948 and ends the frame at 1964.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(frame.data() + 28, frame.data() + 28 + pcm.size(), &tagLen,
                                                        pcm.data(), pcm.size(), ad, 5, nullptr, nonce, key.data());
    link->SendAll(frame.data(), frame.size());
    expected += frame.size();
    link->reader->WaitFor(expected);
    const auto t3 = Clock::now();
    t[kResample] = bench::Ms(t0, t1);
    t[kEq] = bench::Ms(t1, t2);
    t[kSend] = bench::Ms(t2, t3);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) Fail("libsodium");
  // Set before Project creates the stream server.
  setenv("QEL_NET_SCOPE", "loopback", 1);
  // Keeps a copy of the original stdout for the table before stdout itself is sent to /dev/null,
  // so other printf output cannot mix with the figures.
  FILE* out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
  // At least 100 blocks; text that is not a number counts as 0 and so also gives 100.
  const int blocks = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;

  const std::vector<uint8_t> key(32, 0x42);
  Project project(key);
  Baseline baseline(key);
  // Made in advance so that computing sines is not part of any timed stage.
  std::vector<std::vector<float>> mix;
  for (int i = 0; i < 100; ++i) mix.push_back(MixBlock(i));

  bench::Series series[2][kStages + 1];
  int mismatches = 0;
  for (int i = 0; i < kWarmUp + blocks; ++i) {
    const auto& m = mix[i % mix.size()];
    double tp[kStages], tb[kStages];
    if (i % 2 == 0) {
      project.Block(m, tp);
      baseline.Block(m, tb);
    } else {
      baseline.Block(m, tb);
      project.Block(m, tp);
    }
    // Compared during warm-up too, since an early difference in filter state would otherwise go
    // unnoticed.
    if (project.pcm != baseline.pcm) ++mismatches;
    if (i < kWarmUp) continue;
    for (int side = 0; side < 2; ++side) {
      const double* t = side == 0 ? tp : tb;
      double whole = 0;
      for (int s = 0; s < kStages; ++s) {
        series[side][s].v.push_back(t[s]);
        whole += t[s];
      }
      // The whole is summed per block, so its median need not equal the sum of the stage medians.
      series[side][kStages].v.push_back(whole);
    }
  }
  // Equality also catches surplus bytes, which waiting for a minimum would not.
  const bool received = project.reader->received.load() == project.expected &&
                        baseline.link->reader->received.load() == baseline.expected;
  // Nothing else reads the sum; without a use the compiler could drop the loop of squares from the
  // timing.
  bench::keep(&baseline.squares);

  std::fprintf(out, "48000 Hz stereo, %d blocks of 10 ms after %d warm-up, ten EQ bands active; %u CPUs, %s\n", blocks,
               kWarmUp, std::thread::hardware_concurrency(), bench::CpuModel().c_str());
  std::fprintf(out, "%-24s %12s %12s %12s %12s %8s\n", "stage (us per block)", "project med", "project p99", "base med",
               "base p99", "ratio");
  for (int s = 0; s <= kStages; ++s) {
    const bench::Series& p = series[0][s];
    const bench::Series& b = series[1][s];
    // Milliseconds times 1000 give microseconds. A ratio above 1 means the project side was faster
    // at the median.
    std::fprintf(out, "%-24s %12.1f %12.1f %12.1f %12.1f %7.2fx\n", s == kStages ? "whole block" : kStageNames[s],
                 p.Median() * 1000, p.P99() * 1000, b.Median() * 1000, b.P99() * 1000, b.Median() / p.Median());
  }
  std::fprintf(out, "(ratio: baseline median / project median; load average %s)\n", bench::LoadAverage().c_str());
  std::fprintf(out, "check: PCM %s (%d blocks differ), bytes received %s\n", mismatches ? "DIFFERS" : "identical",
               mismatches, received ? "as sent" : "WRONG");
  // Only the checks decide the exit code; slow figures do not fail the run.
  return mismatches || !received ? 1 : 0;
}
