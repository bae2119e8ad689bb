// qeldevnode: creates a root-enumerated device node for a hardware id and
// installs its driver from an INF file, removes every such node, or counts them;
// or waits, bounded, until a driver's control interface or device answers.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "platform/base/win_error.h"
#include "platform/devices/device_io.h"
#include "platform/setup/device_nodes.h"

namespace {

namespace setup = platform::setup;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 2;
constexpr int kExitUsage = 1;

constexpr size_t kHardwareIdBufferBytes = 4092;  // offered of a 4096-byte buffer
constexpr size_t kMaxPathChars = 259;

// Length of UTF-8 text in UTF-16 code units.
size_t WideLength(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;  // a surrogate pair
  }
  return n;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void PrintError(const char* step, int error) {
  std::printf("LOI %s: 0x%08lX\n", step, static_cast<unsigned long>(static_cast<uint32_t>(error)));
}

// The node's hardware-id list as the property read gives it: none when it is
// empty or does not fit the buffer.
bool ReadHardwareIds(const setup::DeviceNode& node, std::vector<std::string>* ids) {
  if (node.hardwareIds.empty()) return false;
  size_t bytes = 2;  // the list's final terminator
  for (const auto& id : node.hardwareIds) bytes += (WideLength(id) + 1) * 2;
  if (bytes > kHardwareIdBufferBytes) return false;
  *ids = node.hardwareIds;
  return true;
}

// Number of registered ROOT nodes carrying hardwareId; with remove, each is
// also removed (*survived counts those that could not be). Negative when the
// nodes cannot be listed (*error says why).
int FindRootNodes(const std::string& hardwareId, bool remove, bool* restart, int* error, int* survived = nullptr) {
  std::vector<setup::DeviceNode> nodes;
  if (!setup::ListNodes("ROOT", &nodes, error)) return -1;
  int count = 0;
  for (const auto& node : nodes) {
    if (!node.registered) continue;
    std::vector<std::string> ids;
    if (!ReadHardwareIds(node, &ids)) continue;
    for (const auto& id : ids) {
      if (!SameText(id, hardwareId)) continue;
      ++count;
      if (remove) {
        bool needsRestart = false;
        int err = 0;
        if (setup::RemoveNode(node.instanceId, &needsRestart, &err)) {
          std::printf("da go %s\n", node.instanceId.c_str());
          if (needsRestart && restart) *restart = true;
        } else {
          std::printf("LOI go %s: 0x%08lX\n", node.instanceId.c_str(),
                      static_cast<unsigned long>(static_cast<uint32_t>(err)));
          if (survived) ++*survived;
        }
      }
      break;  // a node counts once
    }
  }
  return count;
}

int InstallDriver(const std::string& infArg, const std::string& hardwareId) {
  if (infArg.empty()) {
    PrintError("duong dan INF", platform::ERROR_INVALID_NAME);
    return kExitFailed;
  }
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(infArg, ec).lexically_normal();
  if (ec) {
    PrintError("duong dan INF", platform::ERROR_INVALID_NAME);
    return kExitFailed;
  }
  if (WideLength(full.string()) > kMaxPathChars) {
    PrintError("duong dan INF", platform::ERROR_FILENAME_EXCED_RANGE);
    return kExitFailed;
  }
  std::string infPath = full.string();
  if (!std::filesystem::exists(full, ec)) {
    PrintError("khong thay INF", platform::ERROR_FILE_NOT_FOUND);
    return kExitFailed;
  }
  setup::InfInfo inf;
  std::string reason;
  if (!setup::ReadInf(infPath, &inf, &reason)) {
    PrintError("doc class cua INF", setup::ERROR_GENERAL_SYNTAX);
    return kExitFailed;
  }

  int err = 0;
  int existing = FindRootNodes(hardwareId, false, nullptr, &err);
  if (existing < 0) {
    PrintError("liet ke thiet bi", err);
    return kExitFailed;
  }
  std::string created;  // the node this run made
  if (existing > 0) {
    std::printf("da co %d node %s -> chi cap nhat driver\n", existing, hardwareId.c_str());
  } else {
    setup::DeviceNode node;
    if (!setup::CreateNode(inf.className, inf.classGuid, &node, &err)) {
      PrintError("SetupDiCreateDeviceInfo", err);
      return kExitFailed;
    }
    if (!setup::SetHardwareIds(node.instanceId, {hardwareId}, &err) || !setup::RegisterNode(node.instanceId, &err)) {
      setup::RemoveNode(node.instanceId, nullptr, nullptr);
      PrintError("dang ky thiet bi", err);
      return kExitFailed;
    }
    created = node.instanceId;
    std::printf("da tao node cho %s\n", hardwareId.c_str());
  }

  bool reboot = false;
  if (!setup::UpdateDriverForPlugAndPlayDevices(hardwareId, infPath, /*force=*/true, &reboot, &err)) {
    if (!created.empty()) setup::RemoveNode(created, nullptr, nullptr);
    PrintError("cai driver (UpdateDriverForPlugAndPlayDevices)", err);
    return kExitFailed;
  }
  std::printf("da cai driver %s\n", infPath.c_str());
  if (reboot) {
    std::printf("can khoi dong lai\n");
    return setup::ERROR_SUCCESS_REBOOT_REQUIRED;
  }
  return kExitOk;
}

// Until an interface of the class (a "{GUID}") or the named control device ("\\.\Name")
// opens, at most ms milliseconds.
int WaitForDevice(const std::string& what, const std::string& msText) {
  char* end = nullptr;
  const long ms = std::strtol(msText.c_str(), &end, 10);
  const bool named = what.rfind("\\\\.\\", 0) == 0;
  const std::string guid = named ? std::string() : platform::NormalizeInterfaceGuid(what);
  if (msText.empty() || *end != '\0' || ms < 0 || ms > 600000 || (!named && guid.empty())) return kExitUsage;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::vector<std::string> paths;
    if (named) paths.push_back(what);
    else paths = platform::ListDeviceInterfaces(guid);
    for (const auto& path : paths) {
      int error = 0;
      if (platform::OpenDevice(path, &error, 0, 1000)) {
        std::printf("san sang: %s\n", what.c_str());
        return kExitOk;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("chua tra loi sau %ld ms: %s\n", ms, what.c_str());
  return kExitFailed;
}

int DevNodeMain(const std::vector<std::string>& args) {
  if (args.size() == 3 && SameText(args[0], "wait")) {
    const int code = WaitForDevice(args[1], args[2]);
    if (code != kExitUsage) return code;
  }
  if (args.size() == 3 && SameText(args[0], "install")) return InstallDriver(args[1], args[2]);
  if (args.size() == 2 && (SameText(args[0], "remove") || SameText(args[0], "count"))) {
    bool remove = SameText(args[0], "remove");
    bool restart = false;
    int err = 0;
    int survived = 0;
    int n = FindRootNodes(args[1], remove, &restart, &err, &survived);
    if (n < 0) {
      PrintError("liet ke thiet bi", err);
      return kExitFailed;
    }
    if (!remove) {
      std::printf("%d\n", n);
      return kExitOk;
    }
    std::printf("%d node\n", n);
    // A node left behind keeps its driver on the machine: the installer must know.
    if (survived > 0) return kExitFailed;
    return restart ? setup::ERROR_SUCCESS_REBOOT_REQUIRED : kExitOk;
  }
  std::printf(
      "qeldevnode install <file.inf> <hardware-id> | remove <hardware-id> | count <hardware-id>"
      " | wait <{interface-guid}|\\\\.\\name> <milliseconds>\n");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::ReportSystemRootTooLong("qeldevnode")) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = DevNodeMain(args);
  std::fflush(stdout);
  return code;
}
