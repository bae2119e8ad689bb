// Another process on the X desktop, for the X desktop's tests:
//   read            prints each display as "<name> <x> <y> <width>x<height>@<rate> <virtual 0|1> <friendly name>"
//                   and, after a failed read, "error: <why>"
//   add <w> <h>     adds a virtual monitor of that size at 60 Hz owned by this process, prints
//                   "added <name>" (or "error: <why>") and waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/display/topology.h"

namespace display = platform::display;

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "read") {
    const display::Topology t = display::Read();
    for (const auto& d : t.displays)
      std::printf("%s %d %d %ux%u@%u %d %s\n", d.deviceName.c_str(), d.x, d.y, d.mode.width, d.mode.height,
                  d.mode.refreshHz, d.virtualMonitor ? 1 : 0, d.friendlyName.c_str());
    if (t.displays.empty() && !display::LastError().empty()) std::printf("error: %s\n", display::LastError().c_str());
    return 0;
  }
  if (command == "add" && argc == 4) {
    display::Display d;
    d.adapterId = "ROOT\\QELVDD\\0000";
    d.monitorId = "MONITOR\\QEL0001\\{5b1c1a44-6d6e-4d1a-9c39-0d6c0e5a7f11}";
    d.friendlyName = "Helper Tablet";
    d.mode = {static_cast<uint32_t>(std::atoi(argv[2])), static_cast<uint32_t>(std::atoi(argv[3])), 60};
    d.modes = {d.mode};
    d.virtualMonitor = true;
    d.ownerPid = static_cast<uint32_t>(::getpid());
    const std::string name = display::AddDisplay(d);
    if (name.empty())
      std::printf("error: %s\n", display::LastError().c_str());
    else
      std::printf("added %s\n", name.c_str());
    std::fflush(stdout);
    if (name.empty()) return 1;
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage: qel-x11-desktop-helper read | add <width> <height>\n");
  return 2;
}
