// A private headless GNOME session for the benches' scripts, as the GNOME tests make one
// (tests/support/private_mutter.h): prints the session's bus address and runtime folder as
// shell assignments, then keeps the session until its standard input closes or it is told to end.
//
//   qel_gnome_session [WxH ...]   (default one 1920x1080 monitor)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/private_mutter.h"

namespace {

volatile sig_atomic_t ending = 0;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> monitors(argv + 1, argv + argc);
  if (monitors.empty()) monitors.push_back("1920x1080");
  struct sigaction sa {};
  sa.sa_handler = [](int) { ending = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  testing_support::PrivateMutter gnome;
  std::string why;
  if (!gnome.Start(&why, monitors)) {
    std::fprintf(stderr, "qel_gnome_session: %s\n", why.c_str());
    return gnome.missing() ? 2 : 1;
  }
  std::printf("DBUS_SESSION_BUS_ADDRESS='%s'\nXDG_RUNTIME_DIR='%s'\nGNOME_MUTTER_PID=%d\n", gnome.busAddress().c_str(),
              gnome.runtimeDir().c_str(), static_cast<int>(gnome.mutterPid()));
  std::fflush(stdout);
  char c;
  while (!ending) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 500) > 0 && ::read(0, &c, 1) <= 0) break;
  }
  gnome.Stop();
  return 0;
}
