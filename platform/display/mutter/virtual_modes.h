#pragma once
// Mode changes of a virtual monitor on the GNOME desktop, asked by any process. Only the
// monitor's owner (the process whose stream mutter made it for) can change its size: its stream
// is offered the mode and mutter resizes the monitor to what the stream takes. An ask from
// another process waits in SystemRoot()/display/mutter/modes.json, keyed by the monitor's
// connector, until the owner's server answers it there.
//
// Lifetime: the owner keeps a VirtualModeServer beside each monitor it made; its thread answers
// asks until the server goes (the destructor stops and joins it).
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/topology.h"

namespace platform::display::mutter {

// Asks the owner of the monitor on connector to show mode and waits (up to ms) for its answer;
// false with why (the owner refused it, or did not answer).
bool AskVirtualMode(const std::string& connector, uint32_t ownerPid, const Mode& mode, uint32_t ms,
                    std::string* why);

// The modes the owner's monitor on connector can be shown at (its stream takes any of them), as
// the owner last said; none while it said nothing.
std::optional<std::vector<Mode>> OfferedModes(const std::string& connector, uint32_t ownerPid);

class VirtualModeServer {
 public:
  // apply: shows the mode (false with why); called on the server's thread. offered: the modes
  // the monitor can be shown at.
  VirtualModeServer(std::string connector, std::vector<Mode> offered,
                    std::function<bool(const Mode&, std::string*)> apply);
  ~VirtualModeServer();
  VirtualModeServer(const VirtualModeServer&) = delete;
  // Says that the monitor can now be shown at these.
  void Offer(const std::vector<Mode>& offered);
  VirtualModeServer& operator=(const VirtualModeServer&) = delete;

 private:
  void Run();

  std::string connector_;
  std::function<bool(const Mode&, std::string*)> apply_;
  std::atomic<bool> stop_{false};
  int wake_ = -1;  // eventfd: the stop wakes the server's wait
  std::thread thread_;
};

}  // namespace platform::display::mutter
