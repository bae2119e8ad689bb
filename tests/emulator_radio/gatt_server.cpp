/*
 * Sets up the pairing service on the platform's GATT server and answers its reads and writes from
 * one mutex-guarded Values block. The constructor makes three characteristics, attaches their
 * handlers and then advertises; ok_ turns true only at the end of that path, so an early return or
 * a caught platform error leaves it false. The handlers hold the block by shared pointer and not
 * the server, so a late callback still has live memory. The test's setters and getters use the
 * same lock from their side.
 */
#include "tests/emulator_radio/gatt_server.h"

#include "tests/emulator/radio/pairing_wire.h"

namespace radio_test {

namespace ble = platform::ble;

GattServer::GattServer() {
  try {
    const ble::GattServiceProviderResult created = ble::GattServiceProvider::CreateAsync(emu::radio::kPairingService).get();
    if (created.Error != ble::BluetoothError::Success) return;
    provider_ = created.ServiceProvider;
    const auto make = [&](const char* uuid, ble::GattCharacteristicProperties props) {
      ble::GattLocalCharacteristicParameters p;
      p.CharacteristicProperties = props;
      const auto r = provider_.Service().CreateCharacteristicAsync(uuid, p).get();
      if (r.Error == ble::BluetoothError::Success) chars_.push_back(r.Characteristic);
      return r.Characteristic;
    };
    // One lambda serves both readable strings: the member pointer picks the field, and the field
    // is looked up at each request, so a later setter shows in the next read.
    const auto serve = [values = values_](ble::GattLocalCharacteristic c, std::string Values::*value) {
      c.ReadRequested([values, value](const ble::GattLocalCharacteristic&, ble::GattReadRequestedEventArgs& args) {
        ble::Deferral d = args.GetDeferral();
        ble::GattReadRequest request = args.GetRequestAsync().get();
        std::string v;
        {
          // Copy under the lock and answer outside it, so a slow response does not hold up the
          // test's setters.
          std::lock_guard<std::mutex> lock(values->mu);
          v = (*values).*value;
        }
        if (request) request.RespondWithValue(ble::Buffer(v));
        d.Complete();
      });
    };
    auto info = make(emu::radio::kHostInfoChar, ble::GattCharacteristicProperties::Read);
    auto req = make(emu::radio::kClientRequestChar,
                    ble::GattCharacteristicProperties::Write | ble::GattCharacteristicProperties::WriteWithoutResponse);
    auto state = make(emu::radio::kStateChar, ble::GattCharacteristicProperties::Read);
    // Failed characteristics are not in chars_, so a size below 3 stops the setup before anything
    // is advertised.
    if (chars_.size() != 3) return;
    serve(info, &Values::hostInfo);
    serve(state, &Values::state);
    req.WriteRequested([values = values_](const ble::GattLocalCharacteristic&, ble::GattWriteRequestedEventArgs& args) {
      ble::Deferral d = args.GetDeferral();
      ble::GattWriteRequest request = args.GetRequestAsync().get();
      if (request) {
        std::string device;
        // When the platform cannot name the device, the request is still kept, under the empty
        // key.
        try {
          device = args.Session().DeviceId().Id();
        } catch (const ble::RuntimeError&) {
        }
        {
          std::lock_guard<std::mutex> lock(values->mu);
          values->requests[device] = request.Value().Bytes();
          values->writes.push_back(request.Value().Bytes());
        }
        // A write without response expects no answer.
        if (request.Option() == ble::GattWriteOption::WriteWithResponse) request.Respond();
      }
      d.Complete();
    });
    provider_.StartAdvertising({true, true});
    ok_ = true;
  } catch (const ble::RuntimeError&) {
  }
}

GattServer::~GattServer() {
  try {
    if (provider_) provider_.StopAdvertising();
  } catch (const ble::RuntimeError&) {
  }
}

void GattServer::setHostInfo(std::string value) {
  std::lock_guard<std::mutex> lock(values_->mu);
  values_->hostInfo = std::move(value);
}

void GattServer::setState(std::string value) {
  std::lock_guard<std::mutex> lock(values_->mu);
  values_->state = std::move(value);
}

std::map<std::string, std::string> GattServer::requests() const {
  std::lock_guard<std::mutex> lock(values_->mu);
  return values_->requests;
}

std::vector<std::string> GattServer::writes() const {
  std::lock_guard<std::mutex> lock(values_->mu);
  return values_->writes;
}

}  // namespace radio_test
