#pragma once
// The tablet's Bluetooth LE connection to the host's pairing service on the simulated air
// (platform/radio/bluetooth_air.h): it finds the service's advertisement and connects as a
// central; a connection the host dropped is made again at the next request, to whichever
// advertisement of the service is up then, and the last request is written there again (the
// host forgets a device's request when its session closes).
#include "tests/emulator/radio/tablet_links.h"

#include "platform/radio/bluetooth_air.h"

#include <memory>
#include <mutex>

namespace emu::radio {

class AirGattLink : public GattLink {
 public:
  // Scans for the pairing service until limitMs have passed; null, with the reason in *error,
  // when none answered. deviceId is what the host reads as the writer's device.
  static std::unique_ptr<AirGattLink> open(const std::string& deviceId, int limitMs, std::string* error);

  std::optional<Bytes> read(const std::string& characteristic) override;
  bool write(const std::string& characteristic, const Bytes& value) override;
  // The host sees the session close.
  void close();

 private:
  explicit AirGattLink(std::string deviceId) : central_(std::move(deviceId)) {}
  bool connect();
  bool reconnect();

  std::mutex mu_;
  platform::ble::air::Central central_;
  std::optional<Bytes> lastRequest_;
};

}  // namespace emu::radio
