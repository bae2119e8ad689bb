#include "tests/emulator/radio/air_radio.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace emu::radio {
namespace {

// How often a tablet looks again for a PC group not in range yet.
constexpr int kGroupScanMs = 250;

}  // namespace

AirRadio::AirRadio(std::string deviceId, std::string wdName) : tablet_(std::move(deviceId), std::move(wdName)) {
  tablet_.SetInRange(false);
}

void AirRadio::createGroup() {
  tablet_.CreateGroup();  // the group first: the PC never finds the tablet without it
  tablet_.SetInRange(true);
  group_ = true;
}

void AirRadio::removeGroup() {
  tablet_.RemoveGroup();
  tablet_.SetInRange(false);
  group_ = false;
}

TabletRadio::Join AirRadio::joinPcGroup(const std::string& hostWdName, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  tablet_.SetInRange(true);
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const platform::wfd::air::JoinResult r = tablet_.JoinPcGroup(hostWdName, static_cast<int>(std::max<int64_t>(left, 0)));
    if (r.joined || r.error != "no group" || left <= kGroupScanMs) {
      if (!r.joined && !group_) tablet_.SetInRange(false);
      return {r.joined, r.clientIp, r.goIp, r.error};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kGroupScanMs));
  }
}

bool AirRadio::linkUp() const { return tablet_.LinkUp(); }

std::string AirRadio::localIp() const { return tablet_.LocalIp(); }

std::string AirRadio::peerIp() const { return tablet_.PeerIp(); }

void AirRadio::leave() {
  tablet_.Leave();
  if (!group_) tablet_.SetInRange(false);
}

}  // namespace emu::radio
