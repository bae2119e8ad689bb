// Another process on the X desktop, for the X desktop's tests:
//   read            prints each display as "<name> <x> <y> <width>x<height>@<rate> <virtual 0|1> <friendly name>"
//                   and, after a failed read, "error: <why>"
//   add <w> <h>     adds a virtual monitor of that size at 60 Hz owned by this process, prints
//                   "added <name>" (or "error: <why>") and waits to be killed
//   layered <x> <y> <w> <h>
//                   shows an opaque white layered window there, prints "window <X window id>"
//                   (or "error") and waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <vector>

#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/x11/x_layered.h"
#include "platform/display/topology.h"

namespace display = platform::display;
namespace desk = platform::desktop;

namespace {

intptr_t Proc(desk::WindowHandle, uint32_t, uint64_t, int64_t) { return 0; }

}  // namespace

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
  if (command == "layered" && argc == 6) {
    const int32_t x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const auto w = static_cast<uint32_t>(std::atoi(argv[4])), h = static_cast<uint32_t>(std::atoi(argv[5]));
    desk::RegisterClass("QelHelperLayered", &Proc);
    const desk::WindowHandle win =
        desk::CreateWindowEx(desk::kWsExTopmost | desk::kWsExLayered | desk::kWsExNoActivate, "QelHelperLayered",
                             "helper", desk::kWsPopup, {x, y, x + static_cast<int32_t>(w), y + static_cast<int32_t>(h)});
    const std::vector<uint8_t> white(static_cast<size_t>(w) * h * 4, 0xFF);
    if (win == 0 || !desk::UpdateLayeredWindow(win, x, y, w, h, white.data(), w * 4) ||
        !desk::SetWindowPos(win, desk::kHwndTopmost, 0, 0, 0, 0,
                            desk::kSwpShowWindow | desk::kSwpNoMove | desk::kSwpNoSize)) {
      std::printf("error\n");
      return 1;
    }
    std::printf("window %u\n", platform::desktop::x11::XWindowOf(win));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage: qel-x11-desktop-helper read | add <width> <height> | layered <x> <y> <w> <h>\n");
  return 2;
}
