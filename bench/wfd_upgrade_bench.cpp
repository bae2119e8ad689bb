// qel_wfd_upgrade_bench [rounds]: the in-session move to Wi-Fi Direct with the real plugin on the
// simulated air (instant radio), from "P2P_HELLO" to the authenticated session over the link
// address, in both roles, beside a plain reconnect of the same device over loopback to an
// authenticated session. Each round makes a fresh controller per role and runs the reconnect,
// then the upgrade; both are checked (the session's transport and its keys). The table gives the
// median and the worst time of each, the extra time of the upgrade, and its steps: hello to
// P2P_GO (the host's preparation), the tablet's radio step, P2P_READY to P2P_UP (the host's join
// or admission polls) and P2P_UP to the session (dial and authentication). The host's own step
// log of the last upgrade of each role follows, with its offsets, to name the waits.
#include "app/controller/dashboard_controller.h"
#include "bench/bench_figures.h"
#include "host/process_log.h"
#include "tests/support/qt_app.h"
#include "tests/wfd_upgrade/air_rig.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using wfd_air_test::AirDevice;
using wfd_air_test::AirRig;

FILE* out = stdout;

[[noreturn]] void Fail(const std::string& what, const AirRig* rig = nullptr) {
  std::fprintf(out, "qel_wfd_upgrade_bench: %s\n", what.c_str());
  if (rig) std::fprintf(out, "%s", rig->logText().c_str());
  std::fflush(out);
  std::_Exit(1);
}

struct RoleFigures {
  bench::Series reconnect, upgrade, prepare, radio, join, session;
  std::vector<std::string> hostSteps;
  std::vector<std::string> pluginLines;
};

class Rig : public AirRig {
 public:
  // The plugin's lines of the process log, with their wall-clock times.
  std::vector<std::string> pluginLines() const {
    std::vector<std::string> lines;
    std::ifstream in(outer.dir() / host::kLogFileName);
    for (std::string line; std::getline(in, line);)
      if (line.find("[p2p") != std::string::npos) lines.push_back(line);
    return lines;
  }
};

void OneRound(const QString& role, RoleFigures& f, bool keepSteps) {
  Rig rig;
  if (!rig.start()) Fail("controller did not start");
  rig.setRole(role);
  AirDevice dev;
  if (!rig.connectOnWifi(dev)) Fail(rig.error(), &rig);

  // The plain reconnect: the same device again over loopback, replacing its session.
  const auto t0 = wfd_air_test::Steady::now();
  dev.wifi = std::make_unique<emu::DeviceEmulator>(dev.options());
  if (!dev.wifi->connectTo(rig.port())) Fail("reconnect");
  if (!rig.pumpUntil([&] {
        return dev.wifi->hasSealedCommand("VTOUCH:state=") && dev.wifi->keys().has_value() &&
               rig.sessionKind(dev.id()) == app::TransportKind::wifiLan;
      }))
    Fail("reconnect without a session", &rig);
  const auto t1 = wfd_air_test::Steady::now();

  const int logFrom = static_cast<int>(rig.c->logs().size());
  if (!rig.upgrade(dev)) Fail(rig.error(), &rig);
  if (!dev.link->keys().has_value() || !rig.wifiDirectSession(dev.id())) Fail("upgrade without a session", &rig);
  if ((role == "wgo") != dev.go->pcGo) Fail("role");

  f.reconnect.v.push_back(bench::Ms(t0, t1));
  f.upgrade.v.push_back(bench::Ms(dev.at.hello, dev.at.session));
  f.prepare.v.push_back(bench::Ms(dev.at.hello, dev.at.go));
  f.radio.v.push_back(bench::Ms(dev.at.go, dev.at.ready));
  f.join.v.push_back(bench::Ms(dev.at.ready, dev.at.up));
  f.session.v.push_back(bench::Ms(dev.at.up, dev.at.session));
  if (keepSteps) {
    f.hostSteps.clear();
    const QStringList logs = rig.c->logs();
    // Newest first in the controller's list.
    for (int i = static_cast<int>(logs.size()) - 1 - logFrom; i >= 0; --i)
      if (logs[i].contains("[p2p]")) f.hostSteps.push_back(logs[i].toStdString());
    f.pluginLines = rig.pluginLines();
  }
}

void Row(const char* name, const bench::Series& s) {
  std::fprintf(out, "  %-34s median %8.1f ms   worst %8.1f ms\n", name, s.Median(), s.At(1.0));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QEL_NET_SCOPE", "loopback", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QEL_USB_BUS", "none", 1);
  setenv("QEL_BLE_BACKEND", "sim", 1);
  // The figures go to the original standard output; the controller's log lines, to nowhere.
  out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
  testing_support::qtApp();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::fprintf(out, "CPU: %s, %ld cores\n", bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::fprintf(out, "Wi-Fi Direct upgrade, instant radio, %d rounds per role\n", rounds);

  std::map<std::string, RoleFigures> figures;
  for (int r = 0; r < rounds; ++r)
    for (const char* role : {"ago", "wgo"}) OneRound(role, figures[role], r == rounds - 1);

  bool within = true;
  for (const char* role : {"ago", "wgo"}) {
    const RoleFigures& f = figures[role];
    const double extra = f.upgrade.Median() - f.reconnect.Median();
    within = within && extra < 2000;
    std::fprintf(out, "\n%s (%s)\n", role, std::string(role) == "ago" ? "the PC joins the tablet's group" : "the tablet joins the PC's group");
    Row("plain reconnect over loopback", f.reconnect);
    Row("P2P_HELLO -> session on Wi-Fi Direct", f.upgrade);
    std::fprintf(out, "  %-34s %8.1f ms (aim: under 2000 ms)\n", "extra over the reconnect", extra);
    Row("  hello -> P2P_GO (host prepares)", f.prepare);
    Row("  P2P_GO -> P2P_READY (tablet radio)", f.radio);
    Row("  P2P_READY -> P2P_UP (join/admit)", f.join);
    Row("  P2P_UP -> session (dial + auth)", f.session);
    std::fprintf(out, "  host steps of the last upgrade:\n");
    for (const auto& l : f.hostSteps) std::fprintf(out, "    %s\n", l.c_str());
    std::fprintf(out, "  the plugin's log of that run:\n");
    for (size_t i = 0; i < f.pluginLines.size() && i < 40; ++i) std::fprintf(out, "    %s\n", f.pluginLines[i].c_str());
  }
  std::fprintf(out, "\ncheck: every session authenticated on its transport; aim %s\n", within ? "met" : "missed");
  std::fflush(out);
  std::_Exit(0);
}
