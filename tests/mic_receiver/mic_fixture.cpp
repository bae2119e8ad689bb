/*
 * Generates and measures test audio, carries it to the receiver as a device would, and plays the
 * driver that takes it at the other end. Samples become little-endian bytes, are sealed under a
 * rising counter, get a length prefix for TCP and go out on a loopback socket. The driver double
 * turns injected bytes back into sample blocks, which tests read out and judge with the level
 * functions. Its callbacks and the test's thread share the recorded state under one mutex, and a
 * condition variable wakes a test that waits for audio.
 */
#include "tests/mic_receiver/mic_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

#include "tests/emulator/media/media_peer.h"

namespace mic_test {

namespace {

// The two request codes the double answers. A request with another code, or with a length that
// does not fit, ends with an invalid-request status.
constexpr uint32_t kSetVisible = 0x22A000;
constexpr uint32_t kInjectMic = 0x22A004;

}  // namespace

// The phase counts samples, so a block of 480 started at phase 480 continues one of 480 started at
// 0 without a click. At -20 dBFS the amplitude is 32767 * 0.1, about 3277.
Pcm Sine(double hz, double dbfs, size_t n, size_t phase) {
  const double amp = 32767.0 * std::pow(10.0, dbfs / 20.0);
  Pcm out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = int16_t(std::lround(amp * std::sin(2 * std::numbers::pi * hz * double(i + phase) / kRate)));
  return out;
}

Pcm WhiteNoise(double dbfs, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // For noise with zero mean the standard deviation is the RMS, so the level goes straight in as
  // sigma. A fixed seed repeats the same samples.
  std::normal_distribution<double> d(0.0, 32768.0 * std::pow(10.0, dbfs / 20.0));
  Pcm out(n);
  // Gaussian tails can pass the 16-bit range, so they are clamped before the cast. The bounds are
  // long to match what lround returns.
  for (auto& s : out) s = int16_t(std::clamp(std::lround(d(rng)), -32768L, 32767L));
  return out;
}

double RmsDbfs(const int16_t* s, size_t n) {
  if (n == 0) return -120;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (s[i] / 32768.0) * (s[i] / 32768.0);
  const double rms = std::sqrt(sum / double(n));
  // The floor of 1e-6 is itself -120 dB, so silence and empty input share one value and no
  // logarithm of zero is taken. A constant 16384 gives 0.5, or about -6 dB.
  return rms <= 1e-6 ? -120.0 : 20 * std::log10(rms);
}

double PeakDbfs(const Pcm& p) {
  int peak = 0;
  // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
  for (int16_t s : p) peak = std::max(peak, std::abs(int(s)));
  return peak == 0 ? -120.0 : 20 * std::log10(peak / 32768.0);
}

// Correlates the samples with a cosine and a sine, so the phase of the tone does not matter. Over
// whole periods a sine of amplitude A sums to A * n / 2, hence the factor 2 / n. 480 samples of
// 1000 Hz hold exactly 10 periods; a window that cuts a period measures less exactly.
double ToneLevel(const int16_t* s, size_t n, double hz) {
  if (n == 0) return 0;
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / kRate;
    re += s[i] * std::cos(w);
    im += s[i] * std::sin(w);
  }
  return 2 * std::sqrt(re * re + im * im) / double(n) / 32768.0;
}

Bytes PcmBytes(const Pcm& p) {
  Bytes out(p.size() * 2, '\0');
  for (size_t i = 0; i < p.size(); ++i) {
    // The unsigned cast keeps the shift from dragging the sign along: -2 is 0xFFFE and goes out as
    // FE, FF.
    out[2 * i] = char(uint16_t(p[i]) & 0xFF);
    out[2 * i + 1] = char(uint16_t(p[i]) >> 8);
  }
  return out;
}

Played PlayedTone(const audio_apps::Recording& r, int channel, double hz) {
  const std::vector<float> x = r.Channel(channel);
  const auto [b, e] = audio_apps::LoudSpan(x, r.format.rate, -40);
  Played p;
  // With no loud part the defaults stand: peak -120 and above 0.
  if (e <= b) return p;
  p.peak = audio_apps::PeakDbfs(x.data() + b, e - b);
  double other = -120;
  // The tone is compared with the strongest of these, so hz must not be one of them, or the margin
  // could not rise above 0.
  for (double f : {220.0, 330.0, 660.0, 880.0, 1000.0})
    other = std::max(other, audio_apps::ToneDbfs(x.data() + b, e - b, r.format.rate, f));
  p.above = audio_apps::ToneDbfs(x.data() + b, e - b, r.format.rate, hz) - other;
  return p;
}

MicDevice::MicDevice(Bytes key) : key_(std::move(key)), streamId_(16, '\0') {
  if (sodium_init() < 0) std::abort();
  // Each device draws its own random stream id, so two devices with the same key still send
  // distinct streams though both count from 0.
  randombytes_buf(streamId_.data(), streamId_.size());
}

Bytes MicDevice::Seal(const Bytes& plain) { return SealWithCounter(plain, counter_++); }

// Leaves counter_ alone, so a test can repeat or skip a number and then go on with Seal where it
// was.
Bytes MicDevice::SealWithCounter(const Bytes& plain, uint64_t counter) {
  return emu::media::SealFrame(key_, 5, streamId_, counter, plain);
}

// The length covers the frame only, not its own four bytes.
Bytes MicDevice::Record(const Bytes& frame) { return LengthOnly(uint32_t(frame.size())) + frame; }

Bytes MicDevice::LengthOnly(uint32_t n) {
  // Most significant byte first: 300 becomes 00 00 01 2C.
  return Bytes{char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}

Connection::Connection(int port, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // Binding first sets the source address the receiver sees; the port stays 0, so the system picks
  // one. Only when both calls succeed is fd_ set, so ok() covers the whole setup.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Send(const Bytes& b) {
  size_t sent = 0;
  while (sent < b.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

bool Connection::ClosedByHost(int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // The time left is worked out anew each round, so data trickling in cannot stretch the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return false;
    char c[256];
    const ssize_t r = ::recv(fd_, c, sizeof c, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed. Data that arrives is read and dropped.
    if (r <= 0) return true;
  }
}

bool Connection::StillOpen(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  // Zero means the wait ran out with no event. Incoming data also ends it, and then the result is
  // false.
  return ::poll(&p, 1, waitMs) == 0;
}

// Binding to port 0 makes the system choose. The socket is closed before returning, so another
// process can take the port before the caller uses it.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

DriverDouble::DriverDouble(bool refuse, bool feedEngine) {
  endpoint_ = std::make_unique<platform::DeviceEndpoint>(
      [this, feedEngine](const platform::IoRequest& r) {
        platform::IoReply reply;
        std::lock_guard lock(mu_);
        // The input is two little-endian 32-bit values: the endpoint, then whether it is visible.
        if (r.code == kSetVisible && r.input.size() == 8) {
          auto u32 = [&](size_t at) {
            return uint32_t(r.input[at]) | uint32_t(r.input[at + 1]) << 8 | uint32_t(r.input[at + 2]) << 16 |
                   uint32_t(r.input[at + 3]) << 24;
          };
          visibility_.push_back({u32(0), u32(4)});
          if (feedEngine && u32(0) == 1) {
            // The feed is dropped before the endpoint appears or goes, so the next injected block
            // opens a new one.
            feed_.reset();
            platform::audio::SetVirtualEndpointPresent(platform::audio::VirtualEndpoint::Mic, u32(4) != 0);
          }
        } else if (r.code == kInjectMic && !r.input.empty()) {
          Pcm block(r.input.size() / 2);
          for (size_t i = 0; i < block.size(); ++i)
            block[i] = int16_t(uint16_t(r.input[2 * i]) | uint16_t(r.input[2 * i + 1]) << 8);
          // Runs with mu_ held: a hook that calls Samples() or another locking method of this
          // object would block on itself.
          if (onInject) onInject(block);
          if (feedEngine) {
            // The feed opens with the first block that needs it. A failed write drops it, so the
            // next block tries again, and the block is recorded either way.
            if (!feed_) platform::audio::OpenMicFeed(&feed_);
            if (feed_ && platform::Failed(feed_->Write(block.data(), block.size()))) feed_.reset();
          }
          blocks_.push_back(std::move(block));
          cv_.notify_all();
        } else {
          reply.status = platform::STATUS_INVALID_DEVICE_REQUEST;
        }
        return reply;
      },
      [this](uint64_t, bool opened) {
        std::lock_guard lock(mu_);
        if (opened) ++opens_;
      },
      [refuse](const platform::CallerIdentity&) { return !refuse; });
  published_ = endpoint_->PublishNamed("QELAudioCtl");
}

// The endpoint goes first, since its callbacks use the mutex, the feed and the records.
DriverDouble::~DriverDouble() { endpoint_.reset(); }

int DriverDouble::Opens() {
  std::lock_guard lock(mu_);
  return opens_;
}

size_t DriverDouble::Blocks() {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

std::vector<size_t> DriverDouble::BlockSizes() {
  std::lock_guard lock(mu_);
  std::vector<size_t> out;
  for (const auto& b : blocks_) out.push_back(b.size());
  return out;
}

Pcm DriverDouble::Samples() {
  std::lock_guard lock(mu_);
  Pcm out;
  for (const auto& b : blocks_) out.insert(out.end(), b.begin(), b.end());
  return out;
}

void DriverDouble::Clear() {
  // The count of opens is kept; sample and block waits start again from zero.
  std::lock_guard lock(mu_);
  blocks_.clear();
  visibility_.clear();
}

std::vector<DriverDouble::Visibility> DriverDouble::VisibilityRequests() {
  std::lock_guard lock(mu_);
  return visibility_;
}

bool DriverDouble::WaitSamples(size_t n, int limitMs) {
  std::unique_lock lock(mu_);
  // Counts everything since the last Clear, so blocks that came before the call can satisfy it at
  // once.
  return cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
    size_t total = 0;
    for (const auto& b : blocks_) total += b.size();
    return total >= n;
  });
}

bool DriverDouble::WaitBlocks(size_t n, int limitMs) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return blocks_.size() >= n; });
}

}  // namespace mic_test
