// The stream server on loopback, read by a device-side client written from the wire format.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/links/media/stream_server.h"
#include "host/process_log.h"
#include "tests/emulator/media/media_peer.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using emu::media::Bytes;
using emu::media::StreamClient;

const Bytes kKey(32, '\x42');

const uint8_t* u(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// Waits for a condition the server reaches on its own thread (generous bound: never a figure
// the test depends on).
bool WaitFor(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A keyed TCP server for the allowed peer 127.0.0.1 on a port of the system's choice.
std::unique_ptr<host::StreamServer> Started(uint8_t channel = 1, const char* peer = "127.0.0.1") {
  auto server = std::make_unique<host::StreamServer>(0);
  server->SetKey(u(kKey), channel);
  server->SetAllowedPeer(peer);
  EXPECT_TRUE(server->Start()) << server->LastError();
  return server;
}

std::unique_ptr<StreamClient> Connect(host::StreamServer& server, int expected, const char* from = "127.0.0.1") {
  auto client = std::make_unique<StreamClient>(server.BoundPort(), from);
  EXPECT_TRUE(client->connected());
  EXPECT_TRUE(WaitFor([&] { return server.ClientCount() == expected; }));
  return client;
}

// Opens a body read off the wire; empty optional when it does not open.
struct Device {
  emu::media::FrameOpener opener;
  explicit Device(uint8_t channel = 1) : opener(kKey, channel) {}
  std::optional<Bytes> Next(StreamClient& client) {
    auto body = client.ReadFrame();
    if (!body) return std::nullopt;
    return opener.Open(*body);
  }
};

TEST(StreamServer, WithoutAKeyNothingStartsOrLeaves) {
  int muxCalls = 0;
  host::StreamServer mux(0);
  mux.UseMux(1, [&](uint8_t, const uint8_t*, size_t) { return ++muxCalls, true; }, [] { return true; });
  EXPECT_FALSE(mux.Start());
  EXPECT_FALSE(mux.Send(u(Bytes("abc")), 3));
  EXPECT_FALSE(mux.SendVideoPacket(u(Bytes("abc")), 3, 1, 0));
  EXPECT_EQ(muxCalls, 0);

  host::StreamServer tcp(0);
  tcp.SetAllowedPeer("127.0.0.1");
  EXPECT_FALSE(tcp.Start());
  EXPECT_EQ(tcp.BoundPort(), 0) << "no port opened";
  EXPECT_FALSE(tcp.LastError().empty());

  // Keyed, then unkeyed again: refused the same way.
  tcp.SetKey(u(kKey), 1);
  tcp.SetKey(nullptr, 1);
  EXPECT_FALSE(tcp.Start());
}

TEST(StreamServer, TcpNeedsAnAllowedPeer) {
  host::StreamServer server(0);
  server.SetKey(u(kKey), 1);
  EXPECT_FALSE(server.Start());
  EXPECT_EQ(server.BoundPort(), 0);
}

TEST(StreamServer, APortInUseIsAFailure) {
  auto first = Started();
  testing_support::TempEnv env;
  host::Log().OpenAt(env.dir() / "qel_screencast.log");
  host::StreamServer second(first->BoundPort());
  second.SetKey(u(kKey), 1);
  second.SetAllowedPeer("127.0.0.1");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(second.Start());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("TCP Server started"), std::string::npos) << out;
  EXPECT_NE(second.LastError().find(std::to_string(first->BoundPort())), std::string::npos);
  EXPECT_NE(testing_support::ReadAll(env.dir() / "qel_screencast.log").find("[stream] khong mo duoc cong"),
            std::string::npos);
  host::Log().CloseForTest();
}

// The audio caster's way: a taken port gives a free one, which the owner announces.
TEST(StreamServer, AMovablePortThatIsTakenListensOnAFreeOne) {
  auto first = Started();
  testing_support::TempEnv env;
  host::Log().OpenAt(env.dir() / "qel_screencast.log");
  const uint16_t taken = first->BoundPort();
  host::StreamServer second(taken);
  second.SetKey(u(kKey), 1);
  second.SetAllowedPeer("127.0.0.1");
  second.SetPortMovable(true);
  ASSERT_TRUE(second.Start()) << second.LastError();
  const uint16_t moved = second.BoundPort();
  EXPECT_NE(moved, taken);
  EXPECT_NE(moved, 0);
  EXPECT_NE(testing_support::ReadAll(env.dir() / "qel_screencast.log")
                .find("[stream] cong " + std::to_string(taken) + " dang bi dung -> nghe cong " + std::to_string(moved)),
            std::string::npos);
  auto client = Connect(second, 1);
  ASSERT_TRUE(second.Send(u(Bytes("moved")), 5));
  Device device;
  EXPECT_EQ(device.Next(*client), Bytes("moved"));
  host::Log().CloseForTest();
}

// The cast's sessions serve one listening socket in turn: a server's stop leaves it open, and
// a device that dials between two sessions is served by the next one.
TEST(StreamServer, ServersTakeTurnsOnAHeldListener) {
  auto held = std::make_shared<host::HeldListener>(host::OpenListenSocket(0, SOMAXCONN));
  ASSERT_GE(held->fd(), 0);
  auto serve = [&] {
    auto server = std::make_unique<host::StreamServer>(held->port());
    server->SetKey(u(kKey), 1);
    server->SetAllowedPeer("127.0.0.1");
    server->UseListener(held);
    EXPECT_TRUE(server->Start()) << server->LastError();
    EXPECT_EQ(server->BoundPort(), held->port());
    return server;
  };
  {
    auto first = serve();
    auto client = Connect(*first, 1);
    first->Stop();
    EXPECT_TRUE(client->ClosedByServer());
  }
  StreamClient between(held->port(), "127.0.0.1");
  ASSERT_TRUE(between.connected());
  auto second = serve();
  ASSERT_TRUE(WaitFor([&] { return second->ClientCount() == 1; }));
  ASSERT_TRUE(second->Send(u(Bytes("next")), 4));
  Device device;
  EXPECT_EQ(device.Next(between), Bytes("next"));
}

// The server closes its clients first, so their connections linger in TIME_WAIT on its port;
// the next stream on that port (a tablet taking the screen again) still opens it.
TEST(StreamServer, APortWhoseLastStreamJustEndedOpensAgain) {
  auto first = Started();
  const uint16_t port = first->BoundPort();
  auto client = Connect(*first, 1);
  first->Stop();
  EXPECT_TRUE(WaitFor([&] { return client->ClosedByServer(); }));
  client->Close();

  host::StreamServer again(port);
  again.SetKey(u(kKey), 1);
  again.SetAllowedPeer("127.0.0.1");
  ASSERT_TRUE(again.Start()) << again.LastError();
  auto next = Connect(again, 1);
  const Bytes frame(9, 'n');
  ASSERT_TRUE(again.Send(u(frame), frame.size()));
  Device device;
  EXPECT_EQ(device.Next(*next), frame);
}

TEST(StreamServer, FramesAreSealedAndLengthPrefixed) {
  auto server = Started(2);
  std::atomic<uint64_t> bytesSent{0};
  server->SetBytesSentCounter(&bytesSent);
  auto client = Connect(*server, 1);
  Device device(2);

  EXPECT_TRUE(server->Send(u(Bytes("")), 0)) << "an empty payload sends nothing";
  const Bytes cursor(17, 'c');
  ASSERT_TRUE(server->Send(u(cursor), cursor.size()));
  auto body = client->ReadFrame();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), cursor.size() + 40);
  EXPECT_EQ(body->substr(16, 8), Bytes(8, '\0')) << "counter 0: the empty payload consumed none";
  EXPECT_EQ(device.opener.Open(*body), cursor);

  const Bytes big(200 * 1024, 'b');
  ASSERT_TRUE(server->SendFrame(u(big), big.size()));
  EXPECT_EQ(device.Next(*client), big);
  // Counted by the client's sender, once its send calls have returned.
  EXPECT_TRUE(WaitFor([&] { return bytesSent.load() == (4 + 17 + 40) + (4 + big.size() + 40); }))
      << bytesSent.load();
}

TEST(StreamServer, VideoPacketHeaderReadsBack) {
  auto server = Started(1);
  auto client = Connect(*server, 1);
  Device device;
  const Bytes unit = Bytes("\0\0\0\1", 4) + "\x65 key frame";
  ASSERT_TRUE(server->SendVideoPacket(u(unit), unit.size(), 0x0123456789ABCDEFull, 0x80));
  auto plain = device.Next(*client);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->substr(0, 8), Bytes("\x80\x23\x45\x67\x89\xAB\xCD\xEF", 8));
  auto packet = emu::media::ParseVideoPacket(*plain);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->flags, 0x80);
  EXPECT_EQ(packet->timestamp, 0x23456789ABCDEFull);
  EXPECT_EQ(packet->unit, unit);

  EXPECT_TRUE(server->SendVideoPacket(u(unit), 0, 1, 0x20)) << "an empty unit is ignored";
  ASSERT_TRUE(server->SendVideoPacket(u(unit), unit.size(), 5, 0x20));
  packet = emu::media::ParseVideoPacket(*device.Next(*client));
  EXPECT_EQ(packet->flags, 0x20);
  EXPECT_EQ(packet->timestamp, 5u);
}

TEST(StreamServer, EveryClientGetsEveryFrameAndAClosedOneIsDropped) {
  auto server = Started();
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 1; i <= 2; ++i) clients.push_back(Connect(*server, i));
  std::vector<Device> devices(2);
  for (int n = 0; n < 5; ++n) {
    const Bytes payload = "frame " + std::to_string(n);
    ASSERT_TRUE(server->Send(u(payload), payload.size()));
    for (size_t c = 0; c < 2; ++c) EXPECT_EQ(devices[c].Next(*clients[c]), payload) << c;
  }
  clients[0]->Close();
  // The closed client fails a send (at once or on a later frame) and is dropped. A few frames
  // do: the other, not read meanwhile, would fill its queue and lose the next frame.
  int more = 0;
  ASSERT_TRUE(WaitFor([&] {
    if (more < 8 && ++more) server->Send(u(Bytes("more")), 4);
    return server->ClientCount() == 1;
  }));
  const Bytes last = "after the drop";
  ASSERT_TRUE(server->Send(u(last), last.size()));
  std::optional<Bytes> got;
  do got = devices[1].Next(*clients[1]);
  while (got && *got == "more");
  EXPECT_EQ(got, last);
}

// Thirty sockets from the allowed address one after another: only the newest two are served,
// each older one is closed as a newer one comes, and each newcomer starts from a key frame.
TEST(StreamServer, ConnectionsOverTheCapTakeTheOldestOnesPlace) {
  host::StreamServer server(0);
  std::atomic<int> keyFrames{0};
  server.SetKeyFrameRequest([&] { ++keyFrames; });
  server.SetKey(u(kKey), 1);
  server.SetAllowedPeer("127.0.0.1");
  ASSERT_TRUE(server.Start()) << server.LastError();
  testing::internal::CaptureStdout();
  constexpr int kSockets = 30;
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < kSockets; ++i) {
    clients.push_back(std::make_unique<StreamClient>(server.BoundPort(), "127.0.0.1"));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::vector<bool> closed;
  for (int i = 0; i < kSockets - int(host::kStreamMaxClients); ++i) closed.push_back(clients[i]->ClosedByServer());
  const bool askedEach = WaitFor([&] { return keyFrames == kSockets - int(host::kStreamMaxClients); });
  const std::string out = testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < closed.size(); ++i) EXPECT_TRUE(closed[i]) << "socket " << i;
  EXPECT_TRUE(askedEach) << keyFrames.load();
  EXPECT_EQ(server.ClientCount(), int(host::kStreamMaxClients));
  EXPECT_NE(out.find("[stream] du 2 ket noi (port 0) -> bo ket noi cu nhat"), std::string::npos) << out;

  const Bytes payload = "for the newest";
  ASSERT_TRUE(server.Send(u(payload), payload.size()));
  for (int i = kSockets - int(host::kStreamMaxClients); i < kSockets; ++i) {
    Device device;
    EXPECT_EQ(device.Next(*clients[i]), payload) << "socket " << i;
  }
}

TEST(StreamServer, AnotherAddressIsClosedAtOnceAndLogged) {
  auto server = Started(1, "127.0.0.2");
  testing::internal::CaptureStdout();
  StreamClient stranger(server->BoundPort(), "127.0.0.1");
  ASSERT_TRUE(stranger.connected());
  EXPECT_TRUE(stranger.ClosedByServer());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Tu choi ket noi tu 127.0.0.1 (port 0)"), std::string::npos) << out;
  EXPECT_EQ(server->ClientCount(), 0);

  auto allowed = Connect(*server, 1, "127.0.0.2");
  ASSERT_TRUE(server->Send(u(Bytes("ok")), 2));
  Device device;
  EXPECT_EQ(device.Next(*allowed), "ok");
}

// A device that stops reading fills its buffers and then its queue: its frames are dropped and
// a key frame asked, while the sending thread and the reading device go on. Stop does not wait
// for it, however long the send wait.
TEST(StreamServer, AStalledClientHoldsNeitherTheSenderNorTheOthersNorStop) {
  auto server = Started();
  server->SetSendWait(std::chrono::hours(1));
  std::atomic<int> keyFrames{0};
  server->SetKeyFrameRequest([&] { ++keyFrames; });
  auto reader = Connect(*server, 1);
  auto stalled = std::make_unique<StreamClient>(server->BoundPort(), "127.0.0.1", 4096);
  ASSERT_TRUE(WaitFor([&] { return server->ClientCount() == 2; }));

  Device device;
  const Bytes unit(64 * 1024, 'v');
  int sent = 0;
  while (server->DroppedFrames() == 0 && sent < 10000) {
    ASSERT_TRUE(server->SendVideoPacket(u(unit), unit.size(), static_cast<uint64_t>(sent), 0));
    ++sent;
    // The reading device gets every frame as it is sent.
    auto plain = device.Next(*reader);
    ASSERT_TRUE(plain);
    EXPECT_EQ(emu::media::ParseVideoPacket(*plain)->timestamp, static_cast<uint64_t>(sent - 1));
  }
  EXPECT_GT(server->DroppedFrames(), 0u) << "after " << sent << " frames";
  EXPECT_GE(keyFrames.load(), 1);
  EXPECT_EQ(server->ClientCount(), 2) << "stalled, not failed: still within the send wait";

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    server->Stop();
    stopped = true;
  });
  const bool quick = WaitFor([&] { return stopped.load(); });
  if (!quick) stalled->Close();  // lets an old-style sender fail
  stop.join();
  EXPECT_TRUE(quick) << "Stop waited on the stalled device";
  EXPECT_FALSE(device.Next(*reader)) << "the reader sees the end of its stream";
}

// Send says whether a queue took the frame: not with no client, not when the only client's
// queue is full, and yes while any client's queue has room.
TEST(StreamServer, SendSaysWhetherAnyQueueTookTheFrame) {
  auto server = Started();
  server->SetQueueLimits(2, 1 << 20);
  const Bytes unit(64 * 1024, 'q');
  EXPECT_FALSE(server->Send(u(unit), unit.size())) << "nobody to take it";

  auto stalled = std::make_unique<StreamClient>(server->BoundPort(), "127.0.0.1", 4096);
  ASSERT_TRUE(WaitFor([&] { return server->ClientCount() == 1; }));
  int taken = 0;
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    if (server->Send(u(unit), unit.size()))
      ++taken;
    else
      refused = true;
  }
  ASSERT_TRUE(refused) << "the stalled client's queue never filled";
  EXPECT_EQ(server->DroppedFrames(), 1u) << "false exactly when the frame was dropped";
  EXPECT_GE(taken, 2);

  auto reader = Connect(*server, 2);
  Device device;
  const Bytes next = "to the reader";
  EXPECT_TRUE(server->Send(u(next), next.size())) << "the reader's queue took it";
  EXPECT_EQ(device.Next(*reader), next);
  server->Stop();
}

// Small frames leave on the calling thread while the socket takes them; the one it takes only
// in part is finished by the sender before the frames queued behind it, and the queue's bound
// still holds. The device, reading late, gets every frame a queue took, whole and in order.
TEST(StreamServer, AFrameWrittenInPartOnTheCallerIsFinishedInOrderBeforeTheQueue) {
  auto server = Started();
  server->SetSendWait(std::chrono::hours(1));
  constexpr size_t kQueue = 3;
  server->SetQueueLimits(kQueue, 1 << 20);
  auto late = std::make_unique<StreamClient>(server->BoundPort(), "127.0.0.1", 4096);
  ASSERT_TRUE(WaitFor([&] { return server->ClientCount() == 1; }));
  auto frame = [](int n) {
    Bytes b = "frame " + std::to_string(n) + " ";
    b.resize(host::kStreamDirectSendBytes / 2, char('a' + n % 26));
    return b;
  };
  int taken = 0;
  while (taken < 100000) {
    const Bytes b = frame(taken);
    if (!server->Send(u(b), b.size())) break;
    ++taken;
  }
  ASSERT_LT(taken, 100000) << "the late device's queue never filled";
  EXPECT_EQ(server->DroppedFrames(), 1u);
  Device device;
  for (int n = 0; n < taken; ++n) ASSERT_EQ(device.Next(*late), frame(n)) << "frame " << n << " of " << taken;
  const Bytes next = frame(taken);
  ASSERT_TRUE(server->Send(u(next), next.size()));
  EXPECT_EQ(device.Next(*late), next);
  server->Stop();
}

// A device that takes a little at a time never lets a frame finish within the send wait: it is
// dropped like one that stopped reading.
TEST(StreamServer, ATrickleClientIsDroppedAfterTheSendWaitOfOneFrame) {
  auto server = Started();
  server->SetSendWait(std::chrono::milliseconds(500));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->BoundPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(WaitFor([&] { return server->ClientCount() == 1; }));

  // About 1.6 MB/s: the buffers drain well within the send wait, the frame takes 40 s.
  std::atomic<uint64_t> got{0};
  std::thread trickle([&] {
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got += static_cast<uint64_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const Bytes big(64u << 20, 't');
  ASSERT_TRUE(server->Send(u(big), big.size()));
  const bool dropped = WaitFor([&] { return server->ClientCount() == 0; });
  EXPECT_TRUE(dropped) << got.load() << " bytes read";
  EXPECT_GT(got.load(), 0u) << "the client did read";
  server->Stop();
  ::shutdown(fd, SHUT_RDWR);
  trickle.join();
  ::close(fd);
}

TEST(StreamServer, MuxModeHandsTheBodyToTheLink) {
  struct Sent {
    uint8_t channel;
    Bytes body;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<bool> up{false}, accept{true};
  std::atomic<int> keyFrames{0}, calls{0};
  testing_support::TempEnv env;
  host::Log().OpenAt(env.dir() / "qel_screencast.log");

  host::StreamServer server(8182);
  server.UseMux(
      1,
      [&](uint8_t channel, const uint8_t* p, size_t n) {
        std::lock_guard lock(mu);
        if (accept) sent.push_back({channel, Bytes(reinterpret_cast<const char*>(p), n)});
        ++calls;
        return accept.load();
      },
      [&] { return up.load(); });
  server.SetKey(u(kKey), 1);
  server.SetKeyFrameRequest([&] { ++keyFrames; });
  EXPECT_FALSE(server.Send(u(Bytes("early")), 5)) << "nothing before Start";
  ASSERT_TRUE(server.Start()) << "the mux needs no allowed peer";
  EXPECT_EQ(server.BoundPort(), 0) << "and opens no port";
  EXPECT_EQ(server.ClientCount(), 0);
  up = true;
  EXPECT_EQ(server.ClientCount(), 1);

  const Bytes unit(1000, 'u');
  ASSERT_TRUE(server.SendVideoPacket(u(unit), unit.size(), 7, 0));
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  Device device;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 1);
    EXPECT_EQ(sent[0].body.size(), unit.size() + 8 + 40) << "no length prefix on the mux";
    auto plain = device.opener.Open(sent[0].body);
    ASSERT_TRUE(plain);
    EXPECT_EQ(emu::media::ParseVideoPacket(*plain)->unit, unit);
  }

  // Refused video frames are logged once per run and each asks for a key frame.
  accept = false;
  EXPECT_TRUE(server.SendVideoPacket(u(unit), unit.size(), 8, 0));
  EXPECT_TRUE(server.SendVideoPacket(u(unit), unit.size(), 9, 0));
  ASSERT_TRUE(WaitFor([&] { return calls == 3; }));
  EXPECT_EQ(keyFrames, 2);
  EXPECT_TRUE(server.Send(u(Bytes("cursor")), 6));
  ASSERT_TRUE(WaitFor([&] { return calls == 4; }));
  EXPECT_EQ(keyFrames, 2) << "only video asks for a key frame";
  host::Log().Flush();
  const std::string log = testing_support::ReadAll(env.dir() / "qel_screencast.log");
  EXPECT_NE(log.find("[stream] mux khong nhan khung video (kenh 1, 1048 byte) -> yeu cau khung khoa"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("mux khong nhan"), log.rfind("mux khong nhan"));

  accept = true;
  ASSERT_TRUE(server.SendVideoPacket(u(unit), unit.size(), 10, 0));
  ASSERT_TRUE(WaitFor([&] { return calls == 5; }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(device.opener.Open(sent.back().body)) << "counters went on past the refused frames";
  }
  host::Log().CloseForTest();
}

// A mux that does not take frames never holds the sending thread: its queue fills, later
// frames are refused and each asks for a key frame; when it moves again, frames flow.
TEST(StreamServer, AStuckMuxFillsItsQueueWithoutHoldingTheSender) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  std::atomic<int> delivered{0}, keyFrames{0};
  host::StreamServer server(0);
  server.UseMux(
      1,
      [&](uint8_t, const uint8_t*, size_t) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !held; });
        ++delivered;
        return true;
      },
      [] { return true; });
  server.SetKey(u(kKey), 1);
  server.SetKeyFrameRequest([&] { ++keyFrames; });
  server.SetQueueLimits(4, 1 << 20);
  ASSERT_TRUE(server.Start());
  const Bytes unit(100, 'u');
  // One frame in the link's hands, four waiting, then refusals.
  int taken = 0;
  for (int i = 0; i < 20; ++i) taken += server.SendVideoPacket(u(unit), unit.size(), i, 0);
  EXPECT_GE(taken, 4);
  EXPECT_LE(taken, 5);
  EXPECT_EQ(keyFrames, 20 - taken);
  EXPECT_EQ(server.DroppedFrames(), static_cast<uint64_t>(20 - taken));
  {
    std::lock_guard lock(mu);
    held = false;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return delivered == taken; }));
  EXPECT_TRUE(server.SendVideoPacket(u(unit), unit.size(), 99, 0));
  ASSERT_TRUE(WaitFor([&] { return delivered == taken + 1; }));
}

TEST(StreamServer, DumpWritesRawUnitsUpToTheCapAndSaysSo) {
  testing_support::TempEnv env;
  host::Log().OpenAt(env.dir() / "qel_screencast.log");
  const fs::path file = env.dir() / "dump.h264";
  {
    host::VideoDump dump(file.string(), 100);
    dump.Write(u(Bytes(60, 'a')), 60);
    dump.Write(u(Bytes(60, 'b')), 60);  // passes the cap: still written
    dump.Write(u(Bytes(60, 'c')), 60);  // not any more
    EXPECT_EQ(dump.written(), 120u);
  }
  EXPECT_EQ(testing_support::ReadAll(file), Bytes(60, 'a') + Bytes(60, 'b'));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string log = testing_support::ReadAll(env.dir() / "qel_screencast.log");
  EXPECT_NE(log.find("[stream] QEL_DUMP_H264: ghi video KHONG ma hoa vao " + file.string()), std::string::npos)
      << log;
  EXPECT_NE(log.find("da du"), std::string::npos) << log;

  // The process dump from the environment: every video server's units, without headers.
  const fs::path processFile = env.dir() / "process.h264";
  testing_support::EnvGuard guard("QEL_DUMP_H264", processFile.c_str());
  host::ReloadProcessVideoDumpForTest();
  auto muxServer = [](host::StreamServer& s) {
    s.UseMux(1, [](uint8_t, const uint8_t*, size_t) { return true; }, [] { return true; });
    s.SetKey(u(kKey), 1);
    ASSERT_TRUE(s.Start());
  };
  host::StreamServer a(0), b(0);
  muxServer(a);
  muxServer(b);
  a.SendVideoPacket(u(Bytes("AAA")), 3, 1, 0x80);
  b.SendVideoPacket(u(Bytes("BB")), 2, 2, 0);
  a.Send(u(Bytes("audio")), 5);
  EXPECT_EQ(testing_support::ReadAll(processFile), "AAABB");
  EXPECT_EQ(host::kVideoDumpCap, 20u * 1024 * 1024);
  guard.Set("QEL_DUMP_H264", nullptr);
  host::ReloadProcessVideoDumpForTest();
  host::Log().CloseForTest();
}

}  // namespace

namespace {

TEST(StreamServer, EveryClientJoiningAMovingStreamGetsTheJoinFrameFirstAndInOrder) {
  auto server = Started(4);
  server->SetJoinFrame({'H', 'D', 'R'});
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    const Bytes pcm("pcm");
    while (sending) {
      server->Send(u(pcm), pcm.size());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Clients join while frames leave all the time: none may see a frame sealed before its join
  // frame (it would be out of order) or a frame ahead of it.
  for (int i = 0; i < 20; ++i) {
    StreamClient client(server->BoundPort(), "127.0.0.1");
    ASSERT_TRUE(client.connected());
    Device device(4);
    auto first = device.Next(client);
    ASSERT_TRUE(first) << "client " << i;
    EXPECT_EQ(*first, Bytes("HDR")) << "client " << i;
    for (int k = 0; k < 5; ++k) {
      auto next = device.Next(client);
      ASSERT_TRUE(next) << "client " << i << " frame " << k;
      EXPECT_EQ(*next, Bytes("pcm"));
    }
  }
  sending = false;
  sender.join();
  server->Stop();
}

}  // namespace
