#pragma once
// A host mux on a real loopback connection to the device's mux peer.
#include "host/links/mux/mux_link.h"
#include "host/links/rev_dial/rev_dial.h"
#include "host/process_log.h"
#include "tests/emulator/mux/mux_peer.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mux_test {

// Waits for a condition another thread makes true; false when the limit passed first.
inline bool waitFor(const std::function<bool()>& cond, int limitMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TcpMuxTest : public ::testing::Test {
 protected:
  TcpMuxTest() : logPath(env.dir() / "qel_screencast.log") { host::Log().OpenAt(logPath); }
  ~TcpMuxTest() override {
    link.Stop();
    host::Log().CloseForTest();
  }

  // A connected socket to the peer.
  static int dial(emu::mux::MuxPeer& peer) {
    const uint16_t port = peer.port() ? peer.port() : peer.listen();
    return host::RevDial({"127.0.0.1"}, port, 2000).socket;
  }
  // Dials the peer, starts the mux on the socket and waits until both sides are up.
  void upWith(emu::mux::MuxPeer& peer) {
    const int fd = dial(peer);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(link.StartTcp(fd));
    ASSERT_TRUE(waitFor([&] { return hasEvent("mux_up") && peer.up(); }));
  }
  // Events so far (accumulated).
  const std::vector<std::string>& events() {
    for (auto& e : link.TakeEvents()) events_.push_back(std::move(e));
    return events_;
  }
  bool hasEvent(const std::string& word) {
    const auto& e = events();
    return std::find(e.begin(), e.end(), word) != e.end();
  }
  std::vector<host::MuxPacket> packets() {
    for (auto& p : link.TakePackets()) packets_.push_back(std::move(p));
    return packets_;
  }
  int logCount(const std::string& part) {
    host::Log().Flush();
    std::ifstream in(logPath);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
    return n;
  }

  testing_support::TempEnv env;
  testing_support::EnvGuard scope{"QEL_NET_SCOPE", "loopback"};
  std::filesystem::path logPath;
  host::MuxLink link;
  std::vector<std::string> events_;
  std::vector<host::MuxPacket> packets_;
};

inline std::string text(const host::MuxPacket& p) { return std::string(p.data.begin(), p.data.end()); }

}  // namespace mux_test
