#pragma once
// The tablet's Bluetooth LE connection to the host's pairing service on the simulated air,
// through the tablet's GATT central (ble_central.h): a connection the host dropped is made again
// at the next request, to whichever host advertises the service then, and the last request is
// written there again (the host forgets a device's request when its session closes).
#include "tests/emulator/radio/ble_central.h"
#include "tests/emulator/radio/tablet_links.h"

#include <memory>
#include <mutex>

namespace emu::radio {

class AirGattLink : public GattLink {
 public:
  // Looks for the pairing service until limitMs have passed; null, with the reason in *error,
  // when none answered. bluetoothId is what the host reads as the writer's device.
  static std::unique_ptr<AirGattLink> open(const std::string& bluetoothId, const SigningKey& key,
                                           const std::string& name, int limitMs, std::string* error);

  std::optional<Bytes> read(const std::string& characteristic) override;
  bool write(const std::string& characteristic, const Bytes& value) override;
  // The host sees the session close.
  void close();

 private:
  AirGattLink(const std::string& bluetoothId, const SigningKey& key, const std::string& name)
      : central_(bluetoothId, key, name) {}
  bool reconnect();

  std::mutex mu_;
  BleCentral central_;
  std::optional<Bytes> lastRequest_;
};

}  // namespace emu::radio
