#include "tests/emulator/radio/air_gatt.h"

#include "tests/emulator/radio/pairing_wire.h"

#include <chrono>
#include <thread>

namespace emu::radio {
namespace {

namespace air = platform::ble::air;

// Each request's own limit: a host that hangs costs the tablet this much, then it goes on.
constexpr int kRequestMs = 5000;
constexpr int kScanPauseMs = 200;

}  // namespace

std::unique_ptr<AirGattLink> AirGattLink::open(const std::string& deviceId, int limitMs, std::string* error) {
  std::unique_ptr<AirGattLink> link(new AirGattLink(deviceId));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(link->mu_);
      if (link->connect()) return link;
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (error) *error = "no advertisement of the pairing service";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kScanPauseMs));
  }
}

bool AirGattLink::connect() {
  for (const air::Advertisement& ad : air::Scan(kPairingService))
    if (central_.Connect(ad, kRequestMs)) return true;
  return false;
}

bool AirGattLink::reconnect() {
  if (central_.Connected()) return true;
  if (!connect()) return false;
  if (lastRequest_) central_.Write(kClientRequestChar, *lastRequest_, true, kRequestMs);
  return true;
}

std::optional<Bytes> AirGattLink::read(const std::string& characteristic) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reconnect()) return std::nullopt;
  air::Central::Result r = central_.Read(characteristic, kRequestMs);
  if (!r.ok) return std::nullopt;
  return std::move(r.value);
}

bool AirGattLink::write(const std::string& characteristic, const Bytes& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reconnect()) return false;
  const bool ok = central_.Write(characteristic, value, true, kRequestMs).ok;
  if (ok && characteristic == kClientRequestChar) lastRequest_ = value;
  return ok;
}

void AirGattLink::close() {
  std::lock_guard<std::mutex> lock(mu_);
  central_.Disconnect();
}

}  // namespace emu::radio
