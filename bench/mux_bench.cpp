// The mux over TCP on loopback with 64 KiB payloads, against raw loopback TCP of the same
// payload bytes. A device-side reader on its own thread counts what arrives on each.
#include "bench/pair_runner.h"
#include "host/links/mux/mux_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Registers one benchmark pair that pushes the same payload bytes through a host::MuxLink and
// through a bare socket. Setup connects a loopback pair for each side and gives the device end to
// a DeviceReader, whose thread checks and counts what arrives. A round notes the reader's count,
// sends its frames, then waits until the count has grown by the payload sent. The readers' atomic
// counters are what the sending and reading threads share, and the final check compares them with
// the last targets. Setup has to run before a round or the check, since the readers are null until
// then.
constexpr size_t kPayload = 65536;
constexpr int kFramesPerRound = 256;

// A connected loopback pair: {the host's end, the device's end}.
std::pair<int, int> loopbackPair() {
  // The port stays zero, so the kernel picks a free one and getsockname reads it back for the
  // connect. One thread can do both ends because the listen backlog completes the connection
  // before accept is called.
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(l, 1);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int d = ::accept(l, nullptr, nullptr);
  ::close(l);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, d};
}

// Loops because send may take only part of the buffer. An error just returns, so lost payload
// shows up as a count that never reaches its target in await().
void sendAll(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// The explicit length of 11 is needed because the literal holds zero bytes: 5 of header (type 15,
// big-endian length 6) and 6 of body.
const std::string kAck = std::string("\x0f\x00\x00\x00\x06QELM\x02\x01", 11);
const std::string kKeepAlive = std::string("\x0f\x00\x00\x00\x06QELM\x02\x02", 11);

// The device's side: counts payload bytes (of data frames when framed), keeps the mux alive.
class DeviceReader {
 public:
  DeviceReader(int fd, bool framed) : fd_(fd), framed_(framed), thread_([this] { run(); }) {}
  ~DeviceReader() {
    // The shutdown wakes a blocked poll, and the descriptor is closed only after the join so the
    // thread never uses a reused number.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Acquire pairs with the release adds in run(): whoever sees a count also sees the wrong bytes
  // tallied before it.
  uint64_t payloadBytes() const { return bytes_.load(std::memory_order_acquire); }
  // Payload bytes that were not the sender's, and data frames on another channel.
  uint64_t wrong() const { return wrong_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::vector<char> buf(1 << 18);
    auto lastKeepAlive = std::chrono::steady_clock::now();
    uint8_t header[5];
    size_t headerHave = 0;
    uint64_t left = 0;  // payload bytes of the current frame still to come
    bool data = false;
    while (!stop_) {
      if (framed_ && std::chrono::steady_clock::now() - lastKeepAlive > std::chrono::seconds(1)) {
        sendAll(fd_, kKeepAlive.data(), kKeepAlive.size());
        lastKeepAlive = std::chrono::steady_clock::now();
      }
      pollfd p{fd_, POLLIN, 0};
      // The 200 ms timeout lets an idle connection still reach the stop test and the keep-alive.
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (!framed_) {
        Scan(buf.data(), size_t(n));
        bytes_.fetch_add(uint64_t(n), std::memory_order_release);
        continue;
      }
      uint64_t counted = 0;
      // Parser state outlives each recv, since a header or a body may be split across reads.
      for (size_t i = 0; i < size_t(n);) {
        if (left == 0 && headerHave < 5) {
          header[headerHave++] = uint8_t(buf[i++]);
          if (headerHave == 5) {
            // Length bytes 00 01 00 00 give 65536, one full payload.
            left = (uint64_t(header[1]) << 24) | (uint64_t(header[2]) << 16) | (uint64_t(header[3]) << 8) | header[4];
            data = header[0] != 15;
            if (data && header[0] != 1) wrong_.fetch_add(1, std::memory_order_relaxed);
            // Without this reset an empty body would leave take at 0 and the loop would never
            // advance.
            if (left == 0) headerHave = 0;
          }
          continue;
        }
        const size_t take = size_t(std::min<uint64_t>(left, uint64_t(n) - i));
        if (data) {
          Scan(buf.data() + i, take);
          counted += take;
        }
        left -= take;
        i += take;
        if (left == 0) headerHave = 0;
      }
      if (counted) bytes_.fetch_add(counted, std::memory_order_release);
    }
  }

  // Every payload byte is the sender's.
  void Scan(const char* p, size_t n) {
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) bad += p[i] != char(0x5a);
    if (bad) wrong_.fetch_add(bad, std::memory_order_relaxed);
  }

  int fd_;
  bool framed_;
  std::atomic<uint64_t> wrong_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  // Declared last so that the flags and counters are initialised before run() starts using them.
  std::thread thread_;
};

struct MuxBench {
  std::unique_ptr<host::MuxLink> link = std::make_unique<host::MuxLink>();
  std::unique_ptr<DeviceReader> muxDevice;
  int rawHost = -1;
  std::unique_ptr<DeviceReader> rawDevice;
  std::vector<uint8_t> payload = std::vector<uint8_t>(kPayload, 0x5a);

  void setUp() {
    auto [h, d] = loopbackPair();
    // Sent before the reader thread exists, so the ack cannot interleave with a keep-alive on this
    // socket.
    sendAll(d, kAck.data(), kAck.size());
    muxDevice = std::make_unique<DeviceReader>(d, true);
    link->StartTcp(h);
    while (!link->up()) std::this_thread::yield();
    auto [rh, rd] = loopbackPair();
    int sendBuffer = 1048576;
    ::setsockopt(rh, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    rawHost = rh;
    rawDevice = std::make_unique<DeviceReader>(rd, false);
  }
  // Waits for a reader's payload bytes; a minute without them ends the benchmark.
  static void await(const DeviceReader& reader, uint64_t target) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reader.payloadBytes() < target) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "mux over TCP: the payload sent did not all arrive\n");
        std::exit(1);
      }
      std::this_thread::yield();
    }
  }
  void viaMux() {
    const uint64_t before = muxDevice->payloadBytes();
    refused = 0;
    for (int i = 0; i < kFramesPerRound; ++i) refused += !link->Send(1, payload.data(), payload.size());
    // Refused frames are left out so the wait can end: with 2 refused, 254 * 65536 = 16646144
    // bytes are expected. check() then fails the round.
    const uint64_t target = before + uint64_t(kFramesPerRound - refused) * kPayload;
    await(*muxDevice, target);
    muxTarget = target;
  }
  void raw() {
    const uint64_t target = rawDevice->payloadBytes() + uint64_t(kFramesPerRound) * kPayload;
    for (int i = 0; i < kFramesPerRound; ++i) sendAll(rawHost, reinterpret_cast<const char*>(payload.data()), kPayload);
    await(*rawDevice, target);
    rawTarget = target;
  }
  // Each reader got exactly the payload sent to it, every byte as sent, on channel 1.
  bool check() const {
    return refused == 0 && muxDevice->payloadBytes() == muxTarget && rawDevice->payloadBytes() == rawTarget &&
           muxTarget > 0 && rawTarget > 0 && muxDevice->wrong() == 0 && rawDevice->wrong() == 0;
  }
  int refused = 0;
  uint64_t muxTarget = 0, rawTarget = 0;
};

MuxBench& state() {
  // Built on first call rather than at registration, and kept for later rounds.
  static MuxBench s;
  return s;
}

bench::Register reg([] {
  bench::Pair p{"mux over TCP, 64 KiB frames", double(kFramesPerRound) * kPayload, [] { state().viaMux(); },
                [] { state().raw(); }, [] { state().setUp(); }};
  p.check = [] { return state().check(); };
  bench::pairs().push_back(std::move(p));
});

}  // namespace
