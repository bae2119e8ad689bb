#pragma once
// A cast supervisor on its own thread with test settings, the process log in the test's folder,
// and the device's side of the video stream: sealed frames opened, headers parsed, access
// units decoded with libavcodec.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/cast/cast_loop.h"
#include "host/cast/cast_settings.h"
#include "host/process_log.h"
#include "tests/emulator/media/media_peer.h"
#include "tests/emulator/media/video_decoder.h"
#include "tests/support/child_process.h"

namespace cast_loop_test {

using testing_support::WaitFor;

inline constexpr int kWaitMs = 30000;

// A loopback port nothing listens on right now.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The device's end of the video stream.
class VideoReceiver {
 public:
  VideoReceiver(uint16_t port, const std::string& key) : opener_(key, 1) {
    WaitFor(
        [&] {
          client_ = std::make_unique<emu::media::StreamClient>(port);
          return client_->connected();
        },
        kWaitMs);
  }
  bool connected() const { return client_ && client_->connected(); }
  // The next packet; none when the stream ended or a frame did not open.
  std::optional<emu::media::VideoPacket> Next() {
    auto frame = client_->ReadFrame();
    if (!frame) return std::nullopt;
    auto plain = opener_.Open(*frame);
    if (!plain) return std::nullopt;
    return emu::media::ParseVideoPacket(*plain);
  }

 private:
  emu::media::FrameOpener opener_;
  std::unique_ptr<emu::media::StreamClient> client_;
};

class SessionHarness {
 public:
  static inline const std::string kKeyScreen = std::string(32, '\x11');
  static inline const std::string kKeyCursor = std::string(32, '\x22');

  void OpenLog(const std::filesystem::path& dir) {
    logPath_ = dir / "log" / host::kLogFileName;
    std::filesystem::create_directories(logPath_.parent_path());
    host::Log().OpenAt(logPath_, false);
    host::InputResetRequest = false;
    settings_.videoPort = FreePort();
    settings_.cursorPort = FreePort();
    settings_.peerIp = "127.0.0.1";
    SetKeys(true);
  }
  void CloseLog() {
    StopSupervisor();
    host::Log().CloseForTest();
  }

  void SetKeys(bool present) {
    std::lock_guard lock(settings_.keyMu);
    settings_.keyScreen = present ? std::vector<uint8_t>(kKeyScreen.begin(), kKeyScreen.end()) : std::vector<uint8_t>{};
    settings_.keyCursor = present ? std::vector<uint8_t>(kKeyCursor.begin(), kKeyCursor.end()) : std::vector<uint8_t>{};
  }

  void StartSupervisor() {
    settings_.running = true;
    supervisor_ = std::thread([this] { host::CastSupervisor(settings_, deps_); });
  }
  // What StopCasting does, then waits for the supervisor's end.
  void StopSupervisor() {
    settings_.RequestStop();
    if (supervisor_.joinable()) supervisor_.join();
  }

  std::vector<std::string> LogLines() const {
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : LogLines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool WaitForLines(const std::string& text, int n = 1) const {
    return WaitFor([&] { return Count(text) >= n; }, kWaitMs);
  }
  std::string Dump() const {
    std::string all;
    for (const auto& l : LogLines()) all += l + "\n";
    return all;
  }

  host::CastSettings settings_;
  host::CastDeps deps_;
  std::filesystem::path logPath_;
  std::thread supervisor_;
};

}  // namespace cast_loop_test
