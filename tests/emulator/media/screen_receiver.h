#pragma once
// The device's screen: reads the sealed video stream and the cursor stream of the host on
// loopback, opens every frame, parses the video packets and decodes them, and keeps what a test
// asks about. Both readers run on threads of their own until the receiver is destroyed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/emulator/media/media_peer.h"
#include "tests/emulator/media/video_decoder.h"

namespace emu::media {

class ScreenReceiver {
 public:
  struct Options {
    uint16_t videoPort = 8182;
    uint16_t cursorPort = 8183;
    Bytes screenKey;
    Bytes cursorKey;
    std::string codec = "h264";
    // Dials the ports again whenever the host closes them (a restart of the host's cast
    // closes both), as a device does while it shows the screen.
    bool redial = false;
  };

  struct Stats {
    int frames = 0;          // video frames read
    int videoConnections = 0;  // connections of the video stream made
    uint64_t unitBytes = 0;  // bytes of the video units read
    int openFailures = 0;    // frames that did not open or parse
    int pictures = 0;        // pictures decoded
    uint64_t decodeUs = 0;   // time spent decoding, in all
    int decodeErrors = 0;
    std::optional<bool> firstUnitKeyWithParameterSets;
    std::vector<uint8_t> flags;       // the flags byte of every packet, in order
    std::vector<uint64_t> counters;   // distinct painted frame numbers read, in order
    std::vector<int64_t> counterTimes;  // for each, the system clock (µs) when it was decoded
    std::optional<Picture> firstPicture;
    std::optional<Picture> lastCountedPicture;  // the last picture whose counter was read
    std::optional<Picture> lastPicture;         // the last picture decoded
    int cursorRecords = 0;
    int cursorOpenFailures = 0;
    std::vector<uint8_t> cursorKinds;  // first byte of every cursor record
    // The last position record: the pointer over the captured monitor (0..1 inside it, -1 when
    // hidden) and the monitor's size.
    struct CursorPosition {
      float x = 0, y = 0;
      int32_t width = 0, height = 0;
    };
    std::optional<CursorPosition> lastCursorPosition;
    // The last colour shape record's size and hot spot.
    struct CursorShape {
      int32_t hotX = 0, hotY = 0, width = 0, height = 0;
    };
    std::optional<CursorShape> lastCursorShape;
  };

  explicit ScreenReceiver(Options options);
  ~ScreenReceiver();
  ScreenReceiver(const ScreenReceiver&) = delete;
  ScreenReceiver& operator=(const ScreenReceiver&) = delete;

  Stats stats() const;
  // True once the host closed the video stream (or it failed) the first time.
  bool videoEnded() const { return videoEnded_; }
  // The stream has ended for this device: no more dialling once the connections close.
  void StopDialling() { dialling_ = false; }

 private:
  void VideoLoop();
  void CursorLoop();
  // Connects to the port until it answers or the receiver stops (or, dialling again, until
  // dialling stops).
  void Connect(uint16_t port, std::unique_ptr<StreamClient>* slot, bool again);
  bool Redialling() const;

  const Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dialling_{true};
  std::atomic<bool> videoEnded_{false};
  mutable std::mutex mu_;
  Stats stats_;
  std::unique_ptr<StreamClient> video_;   // under mu_ while set or cleared
  std::unique_ptr<StreamClient> cursor_;  // under mu_ while set or cleared
  std::thread videoThread_;
  std::thread cursorThread_;
};

}  // namespace emu::media
