#pragma once
// A stateful stand-in for the virtual display driver's control interface: a capability level, a
// plugged flag, every request kept, chosen codes failing. Like the driver, it refuses modes it
// cannot show. Publish it once the test's system root is set.
#include <QByteArray>
#include <QList>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/services/display/vdd_mode.h"
#include "platform/devices/device_io.h"

namespace testing_support {

uint32_t Word(const std::vector<uint8_t>& b, size_t offset);
QList<app::VddMode> ModesAt(const std::vector<uint8_t>& b, size_t first, uint32_t count);
bool DriverTakes(const QList<app::VddMode>& modes);

class ScriptedDisplayDriver {
 public:
  // False (with the reason) when the interface could not be published.
  bool Publish(std::string* error);
  // A held request is let go first, so the endpoint's end never waits on it.
  void Unpublish() {
    Release();
    endpoint_.reset();
  }
  ~ScriptedDisplayDriver() { Unpublish(); }

  void Script(uint32_t caps, bool plugged);
  // The desktop GET_DESKTOP names; unset, the request is answered with an empty reply.
  void Desktop(std::string name);
  void Fail(std::set<uint32_t> codes);
  // Requests with these codes wait, unanswered, until Release (a host that hangs on them).
  void Hold(std::set<uint32_t> codes);
  void Release();
  // The requests waiting in Hold now.
  int Waiting();
  bool Plugged();
  // Forgets the requests so far.
  void Mark();
  // The codes of the requests since the mark, state and desktop queries left out.
  std::vector<uint32_t> Codes();
  size_t StateQueries();
  std::optional<platform::IoRequest> LastOf(uint32_t code);
  std::optional<app::ModeSet> LastModes();
  QList<app::VddMode> LastCatalog();
  QByteArray LastEdid();

 private:
  std::unique_ptr<platform::DeviceEndpoint> endpoint_;
  std::mutex mutex_;
  std::vector<platform::IoRequest> requests_;
  std::set<uint32_t> failing_;
  std::set<uint32_t> held_;
  std::condition_variable released_;
  int waiting_ = 0;
  uint32_t caps_ = 6;
  bool plugged_ = false;
  std::string desktop_;
};

}  // namespace testing_support
