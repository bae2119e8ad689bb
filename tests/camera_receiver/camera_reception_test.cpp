// The camera stream's way in, over a loopback TCP socket and through the mux: frame limits,
// keys, the peer filter, a silent client giving way, the bounded mux queue and its stop.
#include "host/media/camera/receiver/camera_reception.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "host/links/link_counters.h"
#include "host/links/media/media_frame.h"
#include "host/process_log.h"
#include "tests/mux/mux_fixture.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using host::CameraReception;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kMiB = 1048576;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Seals payloads the way the device does.
struct Device {
  explicit Device(uint8_t fill = 0x11) {
    key.assign(32, fill);
    sealer.SetKey(key.data(), host::kCameraChannel);
  }
  Bytes Seal(const Bytes& plain) {
    Bytes out;
    sealer.Seal(plain.data(), plain.size(), out);
    return out;
  }
  static Bytes Record(const Bytes& frame, int64_t length = -1) {
    const uint32_t n = length < 0 ? uint32_t(frame.size()) : uint32_t(length);
    Bytes out(4 + frame.size());
    out[0] = uint8_t(n >> 24), out[1] = uint8_t(n >> 16), out[2] = uint8_t(n >> 8), out[3] = uint8_t(n);
    for (size_t i = 0; i < frame.size(); ++i) out[4 + i] = frame[i];
    return out;
  }
  Bytes key;
  host::MediaFrameSealer sealer;
};

int Connect(int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const Bytes& b) {
  size_t sent = 0;
  while (sent < b.size()) {
    const ssize_t n = ::send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// True when the host closed the connection (within the limit).
bool ClosedByHost(int fd, std::chrono::milliseconds limit = 10s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

class ReceptionTest : public ::testing::Test {
 protected:
  ReceptionTest() : logPath_(env_.dir() / "qel_screencast.log") {
    host::Log().OpenAt(logPath_);
    reception_ = std::make_unique<CameraReception>([this](const uint8_t* p, size_t n) { OnPlain(p, n); });
    reception_->SetKey(device_.key.data());
  }
  ~ReceptionTest() override {
    OpenGate(1 << 30);
    reception_.reset();
    host::Log().CloseForTest();
  }
  void OnPlain(const uint8_t* p, size_t n) {
    std::unique_lock lock(mu_);
    got_.emplace_back(p, p + n);
    cv_.notify_all();
    cv_.wait(lock, [&] { return int(got_.size()) <= allowed_; });
  }
  void OpenGate(int n) {
    std::lock_guard lock(mu_);
    allowed_ = n;
    cv_.notify_all();
  }
  size_t Got() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  Bytes GotAt(size_t i) {
    std::lock_guard lock(mu_);
    return got_.at(i);
  }
  int ListenTcp(std::string peer = "") {
    std::string error;
    EXPECT_TRUE(reception_->Listen(0, &error)) << error;
    reception_->StartTcp(std::move(peer));
    return reception_->boundPort();
  }
  std::string Log() {
    host::Log().Flush();
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempEnv env_;
  std::filesystem::path logPath_;
  Device device_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> got_;
  int allowed_ = 1 << 30;
  std::unique_ptr<CameraReception> reception_;
};

TEST_F(ReceptionTest, TcpFramesAndLengthLimit) {
  const int port = ListenTcp();
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  const uint64_t before = host::BytesReceivedCounter;
  const Bytes a = device_.Seal({0, 0, 1, 0x65, 1}), b = device_.Seal({0, 0, 1, 0x41, 2});
  ASSERT_TRUE(SendAll(fd, Device::Record(a)));
  ASSERT_TRUE(SendAll(fd, Device::Record(b)));
  ASSERT_TRUE(WaitFor([&] { return Got() == 2; }));
  EXPECT_EQ(GotAt(0), (Bytes{0, 0, 1, 0x65, 1}));
  EXPECT_EQ(GotAt(1), (Bytes{0, 0, 1, 0x41, 2}));
  EXPECT_GE(host::BytesReceivedCounter - before, a.size() + b.size() + 8);

  // Exactly 10 MiB is read.
  const Bytes big = device_.Seal(Bytes(host::kCameraMaxFrame - host::kMediaFrameOverhead, 7));
  ASSERT_EQ(big.size(), host::kCameraMaxFrame);
  ASSERT_TRUE(SendAll(fd, Device::Record(big)));
  ASSERT_TRUE(WaitFor([&] { return Got() == 3; }));
  EXPECT_EQ(GotAt(2).size(), host::kCameraMaxFrame - host::kMediaFrameOverhead);

  // One byte more ends the connection on the length alone.
  ASSERT_TRUE(SendAll(fd, Device::Record({}, int64_t(host::kCameraMaxFrame) + 1)));
  EXPECT_TRUE(ClosedByHost(fd));
  ::close(fd);

  // The device reconnects without a new start; a length of 0 ends it with the line.
  fd = Connect(port);
  ASSERT_TRUE(SendAll(fd, Device::Record(device_.Seal({0, 0, 1, 0x41, 3}))));
  ASSERT_TRUE(WaitFor([&] { return Got() == 4; }));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SendAll(fd, Device::Record({})));
  EXPECT_TRUE(ClosedByHost(fd));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[camera] goi ma hoa khong hop le -> dong ket noi\n");
  ::close(fd);
}

TEST_F(ReceptionTest, BadFramesCloseTcpButAreOnlyDroppedOnTheMux) {
  const int port = ListenTcp();
  Device stranger(0x22);
  struct Case {
    const char* what;
    Bytes frame;
  };
  const Bytes good = device_.Seal({0, 0, 1, 0x65, 9});
  Bytes damaged = device_.Seal({0, 0, 1, 0x41, 9});
  damaged.back() ^= 1;
  for (const auto& c : {Case{"another key", stranger.Seal({0, 0, 1, 0x41})}, Case{"replayed", good},
                        Case{"damaged", damaged}, Case{"short", Bytes(39, 0)}}) {
    SCOPED_TRACE(c.what);
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const size_t before = Got();
    if (std::string(c.what) == "replayed") {
      ASSERT_TRUE(SendAll(fd, Device::Record(good)));
      ASSERT_TRUE(WaitFor([&] { return Got() == before + 1; }));
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(SendAll(fd, Device::Record(c.frame)));
    EXPECT_TRUE(ClosedByHost(fd));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[camera] goi ma hoa khong hop le -> dong ket noi\n");
    ::close(fd);
  }
  reception_->Stop();

  // On the mux the same frames are dropped and the next good one still comes through.
  host::MuxLink link;
  reception_->StartUsb(link);
  const size_t before = Got();
  reception_->OnMuxPayload(stranger.Seal({1}).data(), stranger.Seal({1}).size());
  reception_->OnMuxPayload(good.data(), good.size());
  reception_->OnMuxPayload(damaged.data(), damaged.size());
  const Bytes next = device_.Seal({0, 0, 1, 0x41, 10});
  reception_->OnMuxPayload(next.data(), next.size());
  ASSERT_TRUE(WaitFor([&] { return Got() == before + 1; }));
  EXPECT_EQ(GotAt(before), (Bytes{0, 0, 1, 0x41, 10}));
  reception_->Stop();
}

TEST_F(ReceptionTest, PeerFilter) {
  const int port = ListenTcp("127.0.0.2");
  const int other = Connect(port, "127.0.0.3");
  ASSERT_GE(other, 0);
  EXPECT_TRUE(ClosedByHost(other));
  ::close(other);
  const int fd = Connect(port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Device::Record(device_.Seal({0, 0, 1, 0x65}))));
  EXPECT_TRUE(WaitFor([&] { return Got() == 1; }));
  ::close(fd);
}

TEST_F(ReceptionTest, SilentClientGivesWayOnlyToAWaitingOne) {
  const int port = ListenTcp();
  const int silent = Connect(port);
  ASSERT_GE(silent, 0);
  // A second device waits in the backlog; once the first has been silent for the idle limit,
  // it is closed and the waiting one served.
  const int next = Connect(port);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(SendAll(next, Device::Record(device_.Seal({0, 0, 1, 0x65, 1}))));
  EXPECT_TRUE(ClosedByHost(silent, 15s));
  EXPECT_TRUE(WaitFor([&] { return Got() == 1; }, 15s));
  ::close(silent);
  // Alone, an idle connection is kept: stop still ends it at once.
  reception_->Stop();
  EXPECT_TRUE(ClosedByHost(next, 1s));
  ::close(next);
}

// A socket from the device's address is served, announces a 10 MiB frame and then sends a byte
// now and then: it never finishes that frame, so it gives way to the device waiting behind it.
TEST_F(ReceptionTest, ATrickleGivesWayToAWaitingDevice) {
  const int port = ListenTcp("127.0.0.2");
  const int trickle = Connect(port, "127.0.0.2");
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(SendAll(trickle, Device::Record(device_.Seal({0, 0, 1, 0x65, 1}))));
  ASSERT_TRUE(WaitFor([&] { return Got() == 1; }));
  ASSERT_TRUE(SendAll(trickle, Bytes{0x00, 0xA0, 0x00, 0x00}));
  std::atomic<bool> dribbling{true};
  std::thread dribble([&] {
    while (dribbling && SendAll(trickle, Bytes{0})) std::this_thread::sleep_for(200ms);
  });
  const int device = Connect(port, "127.0.0.2");
  ASSERT_GE(device, 0);
  ASSERT_TRUE(SendAll(device, Device::Record(device_.Seal({0, 0, 1, 0x65, 2}))));
  EXPECT_TRUE(WaitFor([&] { return Got() == 2; }, 20s)) << "the trickle kept the port";
  EXPECT_TRUE(ClosedByHost(trickle, 1s));
  dribbling = false;
  dribble.join();
  ::close(trickle);
  ::close(device);
}

// A refused peer's connection is closed as it comes: nobody waits, so the served device's quiet
// spell past the replace time does not end its connection.
TEST_F(ReceptionTest, ARefusedPeerDoesNotMakeAQuietDeviceGiveWay) {
  const int port = ListenTcp("127.0.0.2");
  const int device = Connect(port, "127.0.0.2");
  ASSERT_GE(device, 0);
  ASSERT_TRUE(SendAll(device, Device::Record(device_.Seal({0, 0, 1, 0x65, 1}))));
  ASSERT_TRUE(WaitFor([&] { return Got() == 1; }));
  const int stranger = Connect(port, "127.0.0.3");
  ASSERT_GE(stranger, 0);
  EXPECT_TRUE(ClosedByHost(stranger, 2s));
  ::close(stranger);
  EXPECT_FALSE(ClosedByHost(device, std::chrono::milliseconds(host::kCameraIdleReplaceMs) + 2s));
  ASSERT_TRUE(SendAll(device, Device::Record(device_.Seal({0, 0, 1, 0x65, 2}))));
  EXPECT_TRUE(WaitFor([&] { return Got() == 2; }));
  ::close(device);
}

TEST_F(ReceptionTest, ATakenPortMovesAndOneThatCannotBeHadIsReported) {
  const int port = ListenTcp();
  CameraReception second([](const uint8_t*, size_t) {});
  std::string error;
  ASSERT_TRUE(second.Listen(port, &error)) << error;
  EXPECT_NE(second.boundPort(), port);
  EXPECT_NE(Log().find("[camera] cong camera " + std::to_string(port) + " dang bi dung -> nghe cong " +
                       std::to_string(second.boundPort())),
            std::string::npos);
  EXPECT_FALSE(second.Listen(70000, &error));
  EXPECT_NE(error.find("port 70000"), std::string::npos) << error;
  EXPECT_NE(Log().find("[camera] khong mo duoc cong camera: port 70000"), std::string::npos);
}

TEST_F(ReceptionTest, MuxPayloadLimitsAndBackPressure) {
  host::MuxLink link;
  reception_->StartUsb(link);
  OpenGate(0);  // the consumer holds every payload it takes
  reception_->OnMuxPayload(nullptr, 0);
  const Bytes tiny = {1};
  reception_->OnMuxPayload(tiny.data(), 0);
  const Bytes over(host::kCameraMaxFrame + 1, 0);
  reception_->OnMuxPayload(over.data(), over.size());
  EXPECT_EQ(reception_->QueuedBytes(), 0u) << "0 and over 10 MiB are ignored";

  auto frame = [&](uint64_t size) { return device_.Seal(Bytes(size - host::kMediaFrameOverhead, 1)); };
  const Bytes first = frame(kMiB);
  reception_->OnMuxPayload(first.data(), first.size());
  ASSERT_TRUE(WaitFor([&] { return Got() == 1 && reception_->QueuedBytes() == 0; }));
  // With the queue empty any size is taken at once, above 4 MiB too.
  const Bytes large = frame(6 * kMiB);
  reception_->OnMuxPayload(large.data(), large.size());
  EXPECT_EQ(reception_->QueuedBytes(), 6 * kMiB);
  OpenGate(1);  // the consumer takes the large one and holds it
  ASSERT_TRUE(WaitFor([&] { return Got() == 2 && reception_->QueuedBytes() == 0; }));

  for (int i = 0; i < 3; ++i) {
    const Bytes f = frame(kMiB);
    reception_->OnMuxPayload(f.data(), f.size());
  }
  EXPECT_EQ(reception_->QueuedBytes(), 3 * kMiB);
  // 3 MiB queued: a 2 MiB payload waits (on the mux reader) until the queue is down to 2 MiB.
  const Bytes two = frame(2 * kMiB);
  auto producer = std::async(std::launch::async, [&] { reception_->OnMuxPayload(two.data(), two.size()); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(reception_->QueuedBytes(), 3 * kMiB);
  OpenGate(2);  // one more taken: 2 MiB left, room for it
  EXPECT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reception_->QueuedBytes(), 4 * kMiB);

  // A producer waiting for room is woken by the stop and its payload dropped.
  const Bytes one = frame(kMiB);
  auto blocked = std::async(std::launch::async, [&] { reception_->OnMuxPayload(one.data(), one.size()); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  auto stopper = std::async(std::launch::async, [&] { reception_->Stop(); });
  EXPECT_EQ(blocked.wait_for(10s), std::future_status::ready);
  OpenGate(1 << 30);  // lets the consumer out of its payload so the stop can join it
  EXPECT_EQ(stopper.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reception_->QueuedBytes(), 0u);
  EXPECT_LE(Got(), 4u) << "nothing queued is delivered after the stop";
}

// Through a mux link: channel 3's payloads reach the stream; the handler goes at stop.
TEST_F(ReceptionTest, ThroughTheMuxLink) {
  host::MuxLink link;
  auto pipe = std::make_shared<mux_test::ScriptedTransport::Shared>();
  ASSERT_TRUE(link.Start(std::make_unique<mux_test::ScriptedTransport>(pipe, false), true));
  reception_->StartUsb(link);
  std::vector<uint8_t> rx;
  auto feed = [&](uint8_t channel, const Bytes& payload) {
    const auto wire = mux_test::wire::frame(channel, std::string(payload.begin(), payload.end()));
    return link.Receive(rx, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  };
  ASSERT_TRUE(feed(3, device_.Seal({0, 0, 1, 0x65, 1})));
  ASSERT_TRUE(feed(3, Device(0x33).Seal({0, 0, 1, 0x41, 2})));
  ASSERT_TRUE(feed(3, device_.Seal({0, 0, 1, 0x41, 3})));
  ASSERT_TRUE(WaitFor([&] { return Got() == 2; }));
  EXPECT_EQ(GotAt(1), (Bytes{0, 0, 1, 0x41, 3}));
  reception_->Stop();
  ASSERT_TRUE(feed(3, device_.Seal({0, 0, 1, 0x41, 4})));
  EXPECT_EQ(Got(), 2u);
  link.Stop();
}

}  // namespace
