#include "host/links/usb/accessory_switch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/process_log.h"
#include "platform/devices/device_io.h"
#include "platform/usb/usb.h"

namespace host {

const char* const kAccessoryStrings[6] = {"BrindleMoth", "QEL", "QEL low-latency USB link",
                                          "1.0", "https://brindlemoth.example/qel", "qel-probe-0001"};

namespace {

constexpr uint8_t kGetProtocol = 51;
constexpr uint8_t kSendString = 52;
constexpr uint8_t kStart = 53;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

platform::usb::SetupPacket Request(uint8_t type, uint8_t request, uint16_t index, uint16_t length) {
  platform::usb::SetupPacket s;
  s.requestType = type;
  s.request = request;
  s.value = 0;
  s.index = index;
  s.length = length;
  return s;
}

// The GUIDs of a "DeviceInterfaceGUIDs" value (one or more, "{...}" each).
std::vector<std::string> Guids(const std::string& value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = value.find('{', pos)) != std::string::npos) {
    const size_t end = value.find('}', pos);
    if (end == std::string::npos) break;
    out.push_back(Upper(value.substr(pos, end - pos + 1)));
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::vector<AoaDriverEntry> ParseAoaDeviceList(const uint8_t* reply, size_t returned) {
  std::vector<AoaDriverEntry> out;
  if (!reply || returned < 4) return out;
  const uint32_t announced = static_cast<uint32_t>(reply[0] | (reply[1] << 8) | (reply[2] << 16)) |
                             (static_cast<uint32_t>(reply[3]) << 24);
  const size_t held = (returned - 4) / kAoaListEntrySize;
  const size_t count = std::min<size_t>({announced, kAoaListMaxEntries, held});
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = reply + 4 + i * kAoaListEntrySize;
    AoaDriverEntry entry;
    entry.vid = Le16(e);
    entry.pid = Le16(e + 2);
    for (size_t c = 0; c < 200; ++c) {
      const char16_t ch = static_cast<char16_t>(Le16(e + 4 + 2 * c));
      if (ch == 0) break;
      entry.path.push_back(ch);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::u16string AccessorySwitch::FindDriverPath(platform::DeviceHandle& driver, uint16_t vid, uint16_t pid) {
  std::vector<uint8_t> reply(kAoaListReplySize, 0);
  uint32_t returned = 0;
  int err = 0;
  if (!platform::DeviceIoControl(driver, kAoaListDevices, nullptr, 0, reply.data(),
                                 static_cast<uint32_t>(reply.size()), &returned, &err))
    return {};
  for (const auto& e : ParseAoaDeviceList(reply.data(), std::min<size_t>(returned, reply.size())))
    if (e.vid == vid && e.pid == pid) return e.path;
  return {};
}

bool AccessorySwitch::DriverControlTransfer(platform::DeviceHandle& driver, const std::u16string& path,
                                            const platform::usb::SetupPacket& setup, const uint8_t* data,
                                            uint16_t length, uint8_t* answer) {
  const bool toHost = setup.requestType & 0x80;
  std::vector<uint8_t> in(412 + (toHost ? 0 : length), 0);
  const size_t chars = std::min<size_t>(path.size(), 199);
  for (size_t i = 0; i < chars; ++i) Put16(in.data() + 2 * i, static_cast<uint16_t>(path[i]));
  in[400] = setup.requestType;
  in[401] = setup.request;
  Put16(in.data() + 402, setup.value);
  Put16(in.data() + 404, setup.index);
  Put16(in.data() + 406, length);
  const uint32_t timeout = kAoaControlTimeoutMs;
  std::memcpy(in.data() + 408, &timeout, 4);
  if (!toHost && length) std::memcpy(in.data() + 412, data, length);
  std::vector<uint8_t> out(8 + (toHost ? length : 0), 0);
  uint32_t returned = 0;
  int err = 0;
  if (!platform::DeviceIoControl(driver, kAoaControlTransfer, in.data(), static_cast<uint32_t>(in.size()),
                                 out.data(), static_cast<uint32_t>(out.size()), &returned, &err))
    return false;
  // A reply too short for its status (and its data) is no success.
  if (returned < out.size()) return false;
  uint32_t status = 0;
  std::memcpy(&status, out.data(), 4);
  if (status != 0) return false;
  if (toHost && length) std::memcpy(answer, out.data() + 8, length);
  return true;
}

bool AccessorySwitch::ViaDriver(uint16_t vid, uint16_t pid, std::string* reason) {
  int err = 0;
  auto driver = platform::OpenDevice("\\\\.\\QelAoaSwitch", &err);
  if (!driver) {
    *reason = "driver_not_installed";
    return false;
  }
  const std::u16string path = FindDriverPath(*driver, vid, pid);
  if (path.empty()) {
    *reason = "device_not_found_by_driver";
    return false;
  }
  uint8_t version[2] = {0, 0};
  if (!DriverControlTransfer(*driver, path, Request(0xC0, kGetProtocol, 0, 2), nullptr, 2, version) ||
      Le16(version) == 0) {
    *reason = "no_aoa_support";
    return false;
  }
  for (uint16_t i = 0; i < 6; ++i) {
    const auto len = static_cast<uint16_t>(std::strlen(kAccessoryStrings[i]) + 1);
    if (!DriverControlTransfer(*driver, path, Request(0x40, kSendString, i, len),
                               reinterpret_cast<const uint8_t*>(kAccessoryStrings[i]), len, nullptr)) {
      *reason = "aoa_handshake_failed";
      return false;
    }
  }
  if (!DriverControlTransfer(*driver, path, Request(0x40, kStart, 0, 0), nullptr, 0, nullptr)) {
    *reason = "aoa_handshake_failed";
    return false;
  }
  return true;
}

std::vector<std::string> AccessorySwitch::FindWinUsbPaths(uint16_t vid, uint16_t pid) {
  std::vector<std::string> paths;
  auto bus = platform::usb::ActiveBus();
  std::vector<platform::usb::DeviceNode> nodes;
  if (!bus || !bus->List(&nodes)) return paths;
  char key[32], lowerKey[32];
  std::snprintf(key, sizeof key, "VID_%04X&PID_%04X", vid, pid);
  std::snprintf(lowerKey, sizeof lowerKey, "vid_%04x&pid_%04x", vid, pid);
  for (const auto& node : nodes) {
    if (node.hardwareIds.empty() || Upper(node.hardwareIds[0]).find(key) == std::string::npos) continue;
    // The node's interface classes; each interface of such a class that
    // belongs to the vid and pid is a path (once).
    for (const auto& guid : Guids(node.interfaceGuids)) {
      for (const auto& other : nodes) {
        if (other.path.empty() || Guids(other.interfaceGuids).empty()) continue;
        const auto g = Guids(other.interfaceGuids);
        if (std::find(g.begin(), g.end(), guid) == g.end()) continue;
        if (Lower(other.path).find(lowerKey) == std::string::npos) continue;
        if (std::find(paths.begin(), paths.end(), other.path) == paths.end()) paths.push_back(other.path);
      }
    }
  }
  return paths;
}

bool AccessorySwitch::WinUsbControlTransfer(platform::usb::Device& device, const platform::usb::SetupPacket& setup,
                                            uint8_t* data, uint16_t length) {
  uint32_t moved = 0;
  int err = 0;
  platform::usb::SetupPacket s = setup;
  s.length = length;
  if (device.ControlTransfer(s, data, &moved, &err)) return true;
  Log().Line("[usb] WinUSB control req=" + std::to_string(setup.request) + " idx=" + std::to_string(setup.index) +
             " LOI GetLastError=" + std::to_string(err));
  return false;
}

bool AccessorySwitch::ViaWinUsb(uint16_t vid, uint16_t pid, std::string* reason) {
  const auto paths = FindWinUsbPaths(vid, pid);
  Log().Line("[usb] WinUSB: " + std::to_string(paths.size()) + " interface cua may");
  if (paths.empty()) {
    *reason = "device_not_found_by_driver";
    return false;
  }
  auto bus = platform::usb::ActiveBus();
  std::string why;
  bool held = false;
  bool denied = false;
  for (const auto& path : paths) {
    int err = 0;
    auto device = bus->Open(path, &err);
    if (!device) {
      // Opening and initialising WinUSB are one step here; both kinds of refusal read as an open failure.
      Log().Line("[usb] WinUSB: mo interface LOI GetLastError=" + std::to_string(err));
      // Busy: another program (an adb server) has claimed it. Access denied: this user may not open it
      // (no device rule gives it the node), which no waiting for adb mends.
      if (err == platform::usb::ERROR_SHARING_VIOLATION) held = true;
      if (err == platform::ERROR_ACCESS_DENIED) denied = true;
      continue;
    }
    device->SetPipePolicy(0, platform::usb::PipePolicy{kAoaControlTimeoutMs, false}, nullptr);
    uint8_t answer[2] = {0, 0};
    uint32_t moved = 0;
    int version = -1;
    if (device->ControlTransfer(Request(0xC0, kGetProtocol, 0, 2), answer, &moved, &err)) {
      version = Le16(answer);
    } else {
      Log().Line("[usb] WinUSB control req=" + std::to_string(kGetProtocol) + " idx=0 LOI GetLastError=" +
                 std::to_string(err));
    }
    Log().Line("[usb] WinUSB: AOA protocol=" + std::to_string(version));
    if (version <= 0) {
      why = version == 0 ? "no_aoa_support" : "aoa_handshake_failed";
      continue;
    }
    bool ok = true;
    for (uint16_t i = 0; i < 6 && ok; ++i) {
      std::string text = kAccessoryStrings[i];
      std::vector<uint8_t> bytes(text.begin(), text.end());
      bytes.push_back(0);
      ok = WinUsbControlTransfer(*device, Request(0x40, kSendString, i, 0), bytes.data(),
                                 static_cast<uint16_t>(bytes.size()));
    }
    if (ok) ok = WinUsbControlTransfer(*device, Request(0x40, kStart, 0, 0), nullptr, 0);
    if (ok) return true;
    why = "aoa_handshake_failed";
  }
  if (why.empty() && held) why = "adb_holds_device";
  if (why.empty() && denied) why = "usb_access_denied";
  if (why.empty()) why = "device_not_found_by_driver";
  *reason = why;
  return false;
}

}  // namespace host
