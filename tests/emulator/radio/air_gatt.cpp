#include "tests/emulator/radio/air_gatt.h"

#include "tests/emulator/radio/pairing_wire.h"

namespace emu::radio {
namespace {

// Each request's own limit: a host that hangs costs the tablet this much, then it goes on.
constexpr int kRequestMs = 5000;

}  // namespace

std::unique_ptr<AirGattLink> AirGattLink::open(const std::string& bluetoothId, const SigningKey& key,
                                               const std::string& name, int limitMs, std::string* error) {
  std::unique_ptr<AirGattLink> link(new AirGattLink(bluetoothId, key, name));
  if (link->central_.findHost(limitMs)) return link;
  if (error) *error = link->central_.lastError();
  return nullptr;
}

bool AirGattLink::reconnect() {
  if (central_.connected()) return true;
  if (!central_.findHost(kRequestMs)) return false;
  if (lastRequest_) central_.writeRaw(*lastRequest_, true, kRequestMs);
  return true;
}

std::optional<Bytes> AirGattLink::read(const std::string& characteristic) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reconnect()) return std::nullopt;
  if (characteristic == kHostInfoChar) {
    if (auto h = central_.readHostInfo(kRequestMs)) return h->raw;
    return std::nullopt;
  }
  if (characteristic == kStateChar) {
    if (auto s = central_.readState(kRequestMs)) return s->raw;
  }
  return std::nullopt;
}

bool AirGattLink::write(const std::string& characteristic, const Bytes& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (characteristic != kClientRequestChar || !reconnect()) return false;
  const bool ok = central_.writeRaw(value, true, kRequestMs);
  if (ok) lastRequest_ = value;
  return ok;
}

void AirGattLink::close() {
  std::lock_guard<std::mutex> lock(mu_);
  central_.disconnect();
}

}  // namespace emu::radio
