// panelctl: one command on the virtual display driver's control interface per run.
#include <string>

#include "platform/devices/device_io.h"
#include "tools/panelctl/panelctl.h"

int main(int argc, char** argv) {
  using namespace panelctl;
  // Runs before the arguments are looked at, so no command starts when it reports a problem.
  if (platform::ReportSystemRootTooLong("panelctl")) return 1;
  if (argc < 2) {
    PrintUsage();
    return 2;
  }
  const std::string cmd = argv[1];
  // Arguments of the command: argv[2..].
  const int n = argc - 2;
  // With no further arguments this points at the null entry that ends argv, so commands must test
  // the count before reading args[0].
  char** args = argv + 2;
  // The match is exact and case-sensitive, and the command's return value becomes the exit code.
  if (cmd == "plug") return CmdPlug(true);
  if (cmd == "unplug") return CmdPlug(false);
  if (cmd == "get-state") return CmdGetState();
  if (cmd == "set-modes") return CmdSetModes(n, args);
  if (cmd == "set-catalog") return CmdSetCatalog(n, args);
  if (cmd == "set-edid") return CmdSetEdid(n, args);
  if (cmd == "set-color") return CmdSetColor(n, args);
  if (cmd == "set-render") return CmdSetRender(n, args);
  if (cmd == "info") return CmdInfo();
  if (cmd == "adapters") return CmdAdapters();
  if (cmd == "capture-start") return CmdCapture(true);
  if (cmd == "capture-stop") return CmdCapture(false);
  if (cmd == "capture-info") return CmdCaptureInfo();
  if (cmd == "capture-test") return CmdCaptureTest(n, args);
  if (cmd == "cursor-info") return CmdCursorInfo(n, args);
  if (cmd == "selftest") return CmdSelfTest();
  // An unknown command ends like a missing one, with the usage text and exit code 2.
  PrintUsage();
  return 2;
}
