#pragma once
// What a device tells the host of the screen it shows: "SCREEN_STATS:" reports with the frames
// it received and rendered, the time one picture took to decode and the round trip of its last
// ping, which the host turns into the frame rate and latency it shows. A device sends one about
// every second while the screen stream runs.
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/screen_receiver.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace emu::media {

class ScreenReports {
 public:
  static constexpr auto kEvery = std::chrono::seconds(1);

  ScreenReports(DeviceEmulator& device, const ScreenReceiver& receiver);
  ~ScreenReports();
  ScreenReports(const ScreenReports&) = delete;
  ScreenReports& operator=(const ScreenReports&) = delete;

  // Sends the report of the figures so far, then a ping whose answer the next report carries.
  void report();
  // The text of the last report sent (without "SCREEN_STATS:"), empty before the first.
  std::string lastReport() const;
  // The round trip of the last answered ping in whole milliseconds (at least 1), once one came.
  std::optional<int64_t> pingMs() const;

  // The report's text for these figures.
  static std::string format(int64_t received, int64_t rendered, int64_t decodeUs, std::optional<int64_t> pingMs);

 private:
  void onCommand(const std::string& text);

  DeviceEmulator& device_;
  const ScreenReceiver& receiver_;
  int observer_ = 0;
  mutable std::mutex mu_;
  uint64_t nextPing_ = 1;
  std::map<uint64_t, std::chrono::steady_clock::time_point> pingsOut_;
  std::optional<int64_t> pingMs_;
  std::string last_;
  int prevPictures_ = 0;
  uint64_t prevDecodeUs_ = 0;
  int64_t decodeUs_ = 0;
};

}  // namespace emu::media
