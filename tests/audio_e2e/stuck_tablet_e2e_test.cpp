// Stops against a stuck tablet: a player that stops reading fills the cast's connection until the
// host's sends wait, and the PC's stop of the cast still returns (the send wait bounds it) and ends
// the connection; a microphone that stops sending leaves the receiver waiting on its read, and the
// PC's stop of the microphone returns at once and ends that connection.
#include "tests/audio_e2e/audio_e2e_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

using namespace audio_e2e;

// Bytes the host has queued to send on its connections from `port` (the kernel's send queues).
uint64_t HostSendQueue(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    total += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return total;
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(AudioE2E, StopCastReturnsWhileThePlayerReadsNothing) {
  AudioPeerOptions o;
  o.receiveBuffer = 4096;
  Tablet t(PairingTablet(), o);
  pairOverTcp(t);
  if (HasFatalFailure()) return;
  playPcAudio(t);
  if (HasFatalFailure()) return;
  const uint16_t port = t.audio->audioPort();
  std::string speaker;
  ASSERT_TRUE(pump([&] { return !(speaker = RenderEndpointNamed("QEL Speaker")).empty(); }));
  audio_apps::Player player;
  ASSERT_TRUE(player.PlaySine(speaker, 1000, -6)) << player.error();

  // The player stops reading: the host's queue for it grows to the socket's limit and stays there
  // while its send waits (after the send wait the host drops the player, and the queue is gone).
  t.audio->SetReading(false);
  uint64_t last = 0, most = 0;
  int same = 0;
  ASSERT_TRUE(pump([&] {
    const uint64_t q = HostSendQueue(port);
    same = q == last ? same + 1 : 0;
    last = q;
    most = std::max(most, q);
    return (q > 0 && same >= 5) || (most > 0 && q == 0);
  })) << "the host's queue never filled";

  c().setAudioDevice(std::nullopt);
  ASSERT_TRUE(pump([&] { return !c().audioHolderId().has_value() && c().audioSourceName().isEmpty(); }))
      << "the stop did not return";
  EXPECT_TRUE(pump([&] { return t.dev.hasSealedCommand("STOP_AUDIO_STREAM"); }));
  EXPECT_FALSE(Accepts(port)) << "the cast's port is still open";
  EXPECT_EQ(HostSendQueue(port), 0u) << "the host's end of the connection is still there";
  player.Stop();

  // Reading again, the player finds what was sent before the host's end of the stream.
  t.audio->SetReading(true);
  EXPECT_TRUE(pump([&] { return t.audio->audioStats()->hostCloses == 1; }));
  EXPECT_EQ(t.audio->audioStats()->openFailures, 0u);
  forgetDevice(t.dev);
}

TEST_F(AudioE2E, StopReceiverReturnsAtOnceWhileTheMicrophoneSendsNothing) {
  Tablet t(PairingTablet());
  pairOverTcp(t);
  if (HasFatalFailure()) return;
  giveMic(t);
  if (HasFatalFailure()) return;
  const uint16_t port = t.audio->micPort();

  // The microphone goes silent with its connection open: the receiver waits on its read.
  t.audio->SetMicSending(false);
  c().setMicDevice(std::nullopt);
  ASSERT_TRUE(pump([&] { return !c().micHolderId().has_value(); })) << "the stop did not return";
  EXPECT_TRUE(pump([&] { return t.dev.hasSealedCommand("STOP_MIC_STREAM"); }));
  EXPECT_TRUE(pump([&] { return t.audio->micStats()->hostCloses == 1; })) << "the host kept the connection";
  EXPECT_FALSE(Accepts(port)) << "the microphone's port is still open";
  forgetDevice(t.dev);
}

}  // namespace
