// qel-driverhost: runs the drivers installed on the system's root-enumerated
// device nodes, one instance per system root.
#include <signal.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/base/free_memory.h"
#include "platform/devices/device_io.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/display/topology.h"
#include "platform/process/named_mutex.h"
#include "platform/setup/device_nodes.h"
#include "platform/sync/event.h"
#include "platform/wdf/driver_host.h"

namespace {

// Keeps the drivers of a running system in step with its ROOT device nodes. After the mutex has
// ruled out a second instance, main polls: each pass lists the registered nodes that name a driver
// library, first removes devices whose node is gone or changed, then starts devices for new nodes.
// The maps of active and failed nodes carry state between passes, so a steady system causes no
// loads and no repeated errors. The wait for a stop signal is also the pause between passes, and a
// signal leads to an orderly unload.
void Log(const std::string& line) { std::cout << "[driverhost] " << line << std::endl; }

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// QEL_IDDCX_EXTENSION="version,structs,configSize,functions" (numbers in C notation).
bool ParseExtension(const char* text, IDDCX_EXTENSION_INFO* out) {
  std::stringstream in(text);
  std::string part;
  uint32_t v[4];
  for (int i = 0; i < 4; ++i) {
    // Fewer than four parts end here: "1,2,3" fails on the fourth read.
    if (!std::getline(in, part, ',')) return false;
    char* end = nullptr;
    // Base 0 reads the C prefixes, so "0x10" gives 16 and "010" gives 8.
    const unsigned long n = std::strtoul(part.c_str(), &end, 0);
    // An empty part needs its own test, since strtoul leaves end on the terminator and would pass
    // it as 0. The test on *end refuses trailing text such as "12a".
    if (part.empty() || *end || n > 0xFFFFFFFFul) return false;
    v[i] = static_cast<uint32_t>(n);
  }
  // A fifth part, as in "1,2,3,4,5", is refused as well. The output is written only after this, so
  // a refused text leaves it untouched.
  if (std::getline(in, part, ',')) return false;
  *out = {v[0], v[1], v[2], v[3]};
  return true;
}

// Remembers the library a device was started with, to be compared with the one its node names now.
struct Active {
  std::string library;
};

}  // namespace

int main() {
  // Monitors' frames and textures come and go with the desktop: they leave no memory behind.
  platform::MapLargeBlocksApart();
  if (platform::ReportSystemRootTooLong("qel-driverhost")) return 1;
  // Signals are taken synchronously by the main loop; threads started later inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Unblocked, either signal would end the process by default before the drivers are unloaded.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  bool existed = false;
  int error = 0;
  auto instance = platform::NamedMutex::Create("Global\\QelDriverHost", &existed, &error);
  if (!instance) {
    Log("cannot create the instance mutex (error " + std::to_string(error) + ")");
    return 1;
  }
  // Tested before the orphaned objects are removed and the host is built, so a second instance
  // does neither.
  if (existed) {
    Log("another driver host is already running for this system");
    return 1;
  }

  // Textures and events of a driver host that was killed stay named until removed.
  if (const size_t removed = platform::RemoveOrphanedNamedObjects())
    Log("removed " + std::to_string(removed) + " shared objects left by a process that ended");

  platform::wdf::HostOptions options;
  // Unset and empty both keep the default extension; a malformed value ends the program instead of
  // being ignored.
  if (const char* ext = std::getenv("QEL_IDDCX_EXTENSION"); ext && *ext) {
    if (!ParseExtension(ext, &options.extension)) {
      Log(std::string("QEL_IDDCX_EXTENSION is not \"version,structs,configSize,functions\": ") + ext);
      return 1;
    }
    Log("running class extension " + Hex(options.extension.Version));
  }
  platform::display::EnsureDefault();

  platform::wdf::DriverHost host(options);
  host.SetLogger(Log);
  Log("started");

  bool serverGone = false;  // the X server of the desktop went away (said once)
  std::map<std::string, Active> active;           // instance id -> its driver library
  std::set<std::string> failed;                   // "id|library" that failed to start; not retried
  for (;;) {
    std::map<std::string, platform::setup::DeviceNode> wanted;
    for (auto& node : platform::setup::ListNodes("ROOT"))
      if (node.registered && !node.driverLibrary.empty()) wanted[node.instanceId] = node;

    // Gone nodes, and nodes whose driver changed, lose their device first.
    for (auto it = active.begin(); it != active.end();) {
      auto w = wanted.find(it->first);
      if (w != wanted.end() && w->second.driverLibrary == it->second.library) {
        ++it;
        continue;
      }
      // Copied because the erase below destroys the entry, while the library name is still needed
      // to decide on unloading.
      const std::string library = it->second.library;
      host.RemoveDevice(it->first);
      it = active.erase(it);
      // Devices can share a library: with two on it, removing the first keeps it loaded and
      // removing the second unloads it.
      if (host.DevicesOf(library).empty()) host.UnloadDriver(library);
    }
    // A failure is forgotten once its node is gone or names another library. An entry "id|a.so"
    // stays while the node names a.so; a change to b.so erases it, and the loop below tries again.
    for (auto it = failed.begin(); it != failed.end();) {
      const std::string id = it->substr(0, it->find('|'));
      auto w = wanted.find(id);
      if (w == wanted.end() || id + "|" + w->second.driverLibrary != *it)
        it = failed.erase(it);
      else
        ++it;
    }

    for (auto& [id, node] : wanted) {
      if (active.count(id) || failed.count(id + "|" + node.driverLibrary)) continue;
      // Asked anew for each node, since an earlier one in this pass may have loaded the same
      // library.
      const auto drivers = host.Drivers();
      if (std::find(drivers.begin(), drivers.end(), node.driverLibrary) == drivers.end()) {
        std::string why;
        if (!host.LoadLibrary(node.driverLibrary, &why)) {
          Log("cannot load " + node.driverLibrary + ": " + why);
          failed.insert(id + "|" + node.driverLibrary);
          continue;
        }
      }
      const NTSTATUS status = host.AddDevice(id, node.driverLibrary, node.security);
      if (!NT_SUCCESS(status)) {
        Log("device " + id + " did not start: " + Hex(status));
        failed.insert(id + "|" + node.driverLibrary);
        // Drops a library that was loaded just for this device, but keeps one that still serves
        // others.
        if (host.DevicesOf(node.driverLibrary).empty()) host.UnloadDriver(node.driverLibrary);
        continue;
      }
      active[id] = {node.driverLibrary};
    }

    std::string server;
    if (const bool gone = platform::display::DesktopServerGone(&server); gone != serverGone) {
      serverGone = gone;
      Log(gone ? "the X server " + server + " is gone: its desktop and the virtual monitor on it are no more"
               : "the X server " + server + " answers again");
    }

    struct timespec wait {0, 200 * 1000 * 1000};
    // On timeout this returns -1, which matches neither signal, so the loop goes on to its next
    // pass after 200 ms.
    const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) {
      Log(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
      break;
    }
  }
  // Unloading never waits on the desktop's compositor.
  platform::display::mutter::EndingProcess();
  // The instance mutex object lives until main returns, so it is still held while the drivers
  // unload.
  host.Unload();
  Log("stopped");
  return 0;
}
