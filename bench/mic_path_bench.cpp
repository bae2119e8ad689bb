// qel_mic_path_bench [blocks]: one 10 ms block of the device's microphone (480 samples, 16-bit
// mono) from the moment the device seals it to the moment it is in "QEL Mic". The project path is
// the receiver itself: a sealed record sent on loopback TCP to its port, its receive thread
// opening it, the processing (equaliser off, unity gain, suppression off, meter, echo
// statistics) and the INJECT_MIC request on its driver handle, answered by a driver stand-in
// that plays the block into the stand-in engine's microphone feed. The baseline seals the same
// block with the bare AEAD call, sends it on a plain loopback socket, opens it on a reader
// thread and hands it to the same driver stand-in as the same INJECT_MIC request on a plain
// handle. Blocks alternate between the sides (the order swapped every block); the table gives
// median and 99th percentile. The check compares what reached the microphone, and what the
// baseline opened, with the blocks sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_figures.h"
#include "engine/method_channel.h"
#include "host/media/audio/driver/audio_driver_client.h"
#include "host/media/mic/mic_receiver_plugin.h"
#include "platform/audio/audio_client.h"
#include "platform/devices/device_io.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 480;
constexpr int kWarmUp = 200;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "qel_mic_path_bench: %s\n", what);
  std::exit(1);
}

// The device's sealing: stream id | 64-bit big-endian counter | ciphertext | tag, AD "QEL2" 5.
class DeviceSealer {
 public:
  explicit DeviceSealer(const std::vector<uint8_t>& key) : key_(key) { randombytes_buf(streamId_, sizeof streamId_); }
  // A TCP record: 32-bit big-endian length, then the frame.
  void Record(const uint8_t* plain, size_t n, std::vector<uint8_t>& out) {
    const size_t frame = n + 40;
    out.resize(4 + frame);
    out[0] = uint8_t(frame >> 24), out[1] = uint8_t(frame >> 16), out[2] = uint8_t(frame >> 8), out[3] = uint8_t(frame);
    uint8_t* nonce = out.data() + 4;
    std::memcpy(nonce, streamId_, 16);
    for (int b = 0; b < 8; ++b) nonce[16 + b] = uint8_t(counter_ >> (56 - 8 * b));
    ++counter_;
    const uint8_t ad[5] = {'Q', 'E', 'L', '2', 5};
    unsigned long long tagLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(nonce + 24, nonce + 24 + n, &tagLen, plain, n, ad, 5, nullptr,
                                                        nonce, key_.data());
  }

 private:
  std::vector<uint8_t> key_;
  uint8_t streamId_[16];
  uint64_t counter_ = 0;
};

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const std::vector<uint8_t>& b) {
  size_t sent = 0;
  while (sent < b.size()) {
    const ssize_t n = ::send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) Fail("send");
    sent += size_t(n);
  }
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// Where a block is taken as arrived: the time and a copy, handed to the bench thread.
struct Arrival {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  Clock::time_point at;
  std::vector<int16_t> block;
  void Note(const int16_t* s, size_t n) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    at = now;
    block.assign(s, s + n);
    ++count;
    cv.notify_all();
  }
  Clock::time_point Wait(uint64_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; })) Fail("a block did not arrive");
    return at;
  }
};

// The virtual audio driver's part: shows "QEL Mic" in the stand-in engine and plays each
// INJECT_MIC block into its feed; the block has arrived once the feed took it.
class DriverStandIn {
 public:
  DriverStandIn() {
    endpoint_ = std::make_unique<platform::DeviceEndpoint>([this](const platform::IoRequest& r) {
      platform::IoReply reply;
      if (r.code == host::kIoctlSetEndpointVisible && r.input.size() == 8) {
        if (r.input[0] == 1) {
          feed_.reset();
          platform::audio::SetVirtualEndpointPresent(platform::audio::VirtualEndpoint::Mic, r.input[4] != 0);
        }
      } else if (r.code == host::kIoctlInjectMic && r.input.size() >= 2) {
        samples_.resize(r.input.size() / 2);
        std::memcpy(samples_.data(), r.input.data(), samples_.size() * 2);
        if (!feed_) platform::audio::OpenMicFeed(&feed_);
        if (feed_) feed_->Write(samples_.data(), samples_.size());
        arrival.Note(samples_.data(), samples_.size());
      }
      return reply;
    });
    if (!endpoint_->PublishNamed("QELAudioCtl")) Fail("control device");
  }
  Arrival arrival;
  uint64_t expected = 0;  // blocks either side has sent to the driver

 private:
  std::unique_ptr<platform::audio::IMicFeed> feed_;
  std::vector<int16_t> samples_;
  std::unique_ptr<platform::DeviceEndpoint> endpoint_;
};

// The receiver through its channel, on a port of its own, with the device dialled in.
class Project {
 public:
  Project(const std::vector<uint8_t>& key, DriverStandIn& driver) : driver_(driver), sealer_(key) {
    using engine::EncodableMap;
    using engine::EncodableValue;
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      const int port = FreePort();
      EncodableMap args{{EncodableValue("transport"), EncodableValue("tcp")},
                        {EncodableValue("key"), EncodableValue(key)},
                        {EncodableValue("port"), EncodableValue(int32_t(port))}};
      plugin_.HandleMethodCall(engine::MethodCall{"startReceiver", EncodableValue(std::move(args))},
                               std::make_unique<engine::MethodResult>([&](engine::MethodReply r) {
                                 const EncodableMap* m = engine::AsMap(r.value);
                                 started_ = m && engine::GetBool(*m, "ok").value_or(false);
                                 status_ = m ? engine::GetString(*m, "status").value_or("") : "";
                               }));
      if (started_) fd_ = Dial(port);
    }
    if (!started_) Fail("the receiver did not start");
  }
  ~Project() {
    if (fd_ >= 0) ::close(fd_);
  }
  double Block(const std::vector<int16_t>& block) {
    const auto t0 = Clock::now();
    sealer_.Record(reinterpret_cast<const uint8_t*>(block.data()), block.size() * 2, record_);
    SendAll(fd_, record_);
    const auto t1 = driver_.arrival.Wait(++driver_.expected);
    if (driver_.arrival.block != block) ++mismatches;
    return bench::Ms(t0, t1);
  }
  const std::string& status() const { return status_; }
  int mismatches = 0;

 private:
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
  }

  DriverStandIn& driver_;
  host::MicReceiverPlugin plugin_;
  DeviceSealer sealer_;
  bool started_ = false;
  std::string status_;
  int fd_ = -1;
  std::vector<uint8_t> record_;
};

// Sealed, sent on a plain loopback socket, opened on a reader thread and handed to the same
// driver as the same INJECT_MIC request on a plain handle.
class Baseline {
 public:
  Baseline(const std::vector<uint8_t>& key, DriverStandIn& driver) : key_(key), sealer_(key), driver_(driver) {
    int error = 0;
    device_ = platform::OpenDevice(host::kAudioControlDevice, &error);
    if (!device_) Fail("the driver stand-in did not open");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 1) != 0) Fail("listen");
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    reader_ = std::thread([this] { Read(); });
    fd_ = Dial(ntohs(sa.sin_port));
  }
  ~Baseline() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    reader_.join();
    ::close(listen_);
  }
  double Block(const std::vector<int16_t>& block) {
    const auto t0 = Clock::now();
    sealer_.Record(reinterpret_cast<const uint8_t*>(block.data()), block.size() * 2, record_);
    SendAll(fd_, record_);
    const auto t1 = driver_.arrival.Wait(++driver_.expected);
    if (driver_.arrival.block != block) ++mismatches;
    return bench::Ms(t0, t1);
  }
  int mismatches = 0;

 private:
  void Read() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> frame;
    std::vector<int16_t> plain;
    const uint8_t ad[5] = {'Q', 'E', 'L', '2', 5};
    for (;;) {
      uint8_t head[4];
      if (!RecvAll(fd, head, 4)) break;
      const size_t n = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
      frame.resize(n);
      if (n < 40 || !RecvAll(fd, frame.data(), n)) break;
      plain.resize((n - 40) / 2);
      if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(reinterpret_cast<uint8_t*>(plain.data()), nullptr,
                                                              frame.data() + 24, n - 40, frame.data() + n - 16, ad, 5,
                                                              frame.data(), key_.data()) != 0)
        break;
      uint32_t returned = 0;
      int error = 0;
      platform::DeviceIoControl(*device_, host::kIoctlInjectMic, plain.data(), uint32_t(plain.size() * 2), nullptr, 0,
                                &returned, &error);
    }
    ::close(fd);
  }

  std::vector<uint8_t> key_;
  DeviceSealer sealer_;
  int listen_ = -1;
  int fd_ = -1;
  std::thread reader_;
  DriverStandIn& driver_;
  std::unique_ptr<platform::DeviceHandle> device_;
  std::vector<uint8_t> record_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) Fail("libsodium");
  setenv("QEL_NET_SCOPE", "loopback", 1);
  setenv("QEL_AUDIO_BACKEND", "standin", 1);
  std::string root = (std::filesystem::temp_directory_path() / "qel-mic-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) Fail("temporary folder");
  setenv("QEL_SYSTEM_ROOT", (std::filesystem::path(root) / "root").c_str(), 1);
  FILE* out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
  const int blocks = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;

  const std::vector<uint8_t> key(32, 0x42);
  int rc = 0;
  {
    DriverStandIn driver;
    Project project(key, driver);
    Baseline baseline(key, driver);
    bench::Series series[2];
    for (int i = 0; i < kWarmUp + blocks; ++i) {
      std::vector<int16_t> block(kSamples);
      for (int s = 0; s < kSamples; ++s)
        block[size_t(s)] =
            int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * double(i * kSamples + s) / 48000)));
      double tp, tb;
      if (i % 2 == 0) {
        tp = project.Block(block);
        tb = baseline.Block(block);
      } else {
        tb = baseline.Block(block);
        tp = project.Block(block);
      }
      if (i < kWarmUp) continue;
      series[0].v.push_back(tp);
      series[1].v.push_back(tb);
      // At the pace of a microphone's blocks, so that the feed plays what it takes.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bench::Series& p = series[0];
    const bench::Series& b = series[1];
    std::fprintf(out, "10 ms blocks of 48000 Hz mono, %d after %d warm-up, suppression off; sink: %s; %u CPUs, %s\n",
                 blocks, kWarmUp, project.status().c_str(), std::thread::hardware_concurrency(), bench::CpuModel().c_str());
    std::fprintf(out, "%-40s %10s %10s\n", "path (us per block)", "median", "p99");
    std::fprintf(out, "%-40s %10.1f %10.1f\n", "send -> QEL Mic (receiver, driver, feed)", p.Median() * 1000,
                 p.P99() * 1000);
    std::fprintf(out, "%-40s %10.1f %10.1f\n", "seal, plain socket, open, INJECT_MIC", b.Median() * 1000,
                 b.P99() * 1000);
    std::fprintf(out, "%-40s %10.1f %10.1f\n", "added by the receiver", (p.Median() - b.Median()) * 1000,
                 (p.P99() - b.P99()) * 1000);
    const bool withinAim = p.Median() - b.Median() < 2.0;
    std::fprintf(out, "ratio (baseline median / project median) %.2f; load average %s\n", b.Median() / p.Median(),
                 bench::LoadAverage().c_str());
    std::fprintf(out, "check: blocks at QEL Mic %s (%d differ), baseline %s (%d differ); added median %s 2 ms\n",
                 project.mismatches ? "DIFFER" : "as sent", project.mismatches, baseline.mismatches ? "DIFFERS" : "as sent",
                 baseline.mismatches, withinAim ? "under" : "NOT under");
    rc = project.mismatches || baseline.mismatches ? 1 : 0;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
