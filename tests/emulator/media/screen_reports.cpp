#include "tests/emulator/media/screen_reports.h"

#include <algorithm>

namespace emu::media {
namespace {

constexpr const char* kPingTag = "PING:rt";
constexpr const char* kPongTag = "PONG:rt";
// Answers never come for pings the host dropped: only the latest few are remembered.
constexpr size_t kPingsRemembered = 8;

}  // namespace

ScreenReports::ScreenReports(DeviceEmulator& device, const ScreenReceiver& receiver)
    : device_(device), receiver_(receiver) {
  observer_ = device_.addCommandObserver([this](const std::string& text) { onCommand(text); });
}

ScreenReports::~ScreenReports() { device_.removeCommandObserver(observer_); }

std::string ScreenReports::format(int64_t received, int64_t rendered, int64_t decodeUs, std::optional<int64_t> pingMs) {
  std::string out = "recv=" + std::to_string(received) + ",rend=" + std::to_string(rendered) +
                    ",decUs=" + std::to_string(decodeUs);
  if (pingMs) out += ",ping=" + std::to_string(*pingMs);
  return out;
}

void ScreenReports::report() {
  const ScreenReceiver::Stats s = receiver_.stats();
  std::string text;
  uint64_t ping = 0;
  {
    std::lock_guard lock(mu_);
    // The decode time of a picture over the pictures since the last report; kept when none came.
    if (s.pictures > prevPictures_) {
      decodeUs_ = int64_t((s.decodeUs - prevDecodeUs_) / uint64_t(s.pictures - prevPictures_));
      prevPictures_ = s.pictures;
      prevDecodeUs_ = s.decodeUs;
    }
    // Frames that did not open were received but never rendered.
    text = format(s.frames, s.pictures, decodeUs_, pingMs_);
    last_ = text;
    ping = nextPing_++;
    pingsOut_[ping] = std::chrono::steady_clock::now();
    while (pingsOut_.size() > kPingsRemembered) pingsOut_.erase(pingsOut_.begin());
  }
  device_.sendCommand("SCREEN_STATS:" + text);
  device_.sendCommand(kPingTag + std::to_string(ping));
}

void ScreenReports::onCommand(const std::string& text) {
  // "PONG:rt<n>:<host time>:<host time>"
  if (text.rfind(kPongTag, 0) != 0) return;
  const size_t from = std::string(kPongTag).size();
  const size_t colon = text.find(':', from);
  if (colon == std::string::npos || colon == from) return;
  uint64_t n = 0;
  for (size_t i = from; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return;
    n = n * 10 + uint64_t(text[i] - '0');
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  const auto it = pingsOut_.find(n);
  if (it == pingsOut_.end()) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second).count();
  // Whole milliseconds, rounded up: a round trip under one still took time.
  pingMs_ = std::max<int64_t>(1, (us + 999) / 1000);
  pingsOut_.erase(pingsOut_.begin(), std::next(it));
}

std::string ScreenReports::lastReport() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::optional<int64_t> ScreenReports::pingMs() const {
  std::lock_guard lock(mu_);
  return pingMs_;
}

}  // namespace emu::media
