#pragma once
// The host's pairing service as a test scripts it on the simulated Bluetooth LE air, through the
// platform's GATT server calls: it serves the host-info and state values the test sets and keeps
// every client request written, by device. For the emulator program in a process of its own.
#include "platform/radio/bluetooth.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace radio_test {

class GattServer {
 public:
  // Creates the service and starts advertising it; ok() tells whether that worked.
  GattServer();
  ~GattServer();
  bool ok() const { return ok_; }

  void setHostInfo(std::string value);
  void setState(std::string value);
  // The last request of each device, and every request in order.
  std::map<std::string, std::string> requests() const;
  std::vector<std::string> writes() const;

 private:
  // What the handlers share with the test; theirs may run after the server is gone.
  struct Values {
    std::mutex mu;
    std::string hostInfo;
    std::string state = "{}";
    std::map<std::string, std::string> requests;
    std::vector<std::string> writes;
  };
  bool ok_ = false;
  std::shared_ptr<Values> values_ = std::make_shared<Values>();
  platform::ble::GattServiceProvider provider_;
  std::vector<platform::ble::GattLocalCharacteristic> chars_;
};

}  // namespace radio_test
