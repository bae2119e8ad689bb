#include "host/links/usb/usb_host.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "host/links/usb/accessory_switch.h"
#include "host/process_log.h"

namespace host {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Key(uint16_t vid, uint16_t pid) {
  char b[32];
  std::snprintf(b, sizeof b, "VID_%04X&PID_%04X", vid, pid);
  return b;
}

// The hexadecimal number after tag in an upper-cased hardware id; 0 when absent.
uint16_t HexAfter(const std::string& id, const char* tag) {
  const size_t pos = id.find(tag);
  if (pos == std::string::npos) return 0;
  unsigned v = 0;
  size_t i = pos + std::char_traits<char>::length(tag);
  for (int digits = 0; i < id.size() && digits < 4 && std::isxdigit(static_cast<unsigned char>(id[i])); ++i, ++digits)
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(id[i])) ? id[i] - '0' : id[i] - 'A' + 10);
  return static_cast<uint16_t>(v);
}

std::string Hex(unsigned v, const char* fmt = "%X") {
  char b[16];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

bool IsAccessory(uint16_t vid, uint16_t pid) {
  return vid == kAccessoryVid && (pid == kAccessoryPid || pid == kAccessoryAdbPid);
}

bool IsFunction(const std::string& upperHardwareId) { return upperHardwareId.find("&MI_") != std::string::npos; }

}  // namespace

UsbHost::UsbHost(Hooks hooks) : hooks_(std::move(hooks)) {}

UsbHost::~UsbHost() {
  Stop();
  std::lock_guard<std::mutex> lock(workerMu_);
  if (worker_.joinable()) worker_.join();
}

void UsbHost::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

void UsbHost::Sleep(int ms) {
  if (hooks_.sleep) {
    hooks_.sleep(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
}

double UsbHost::Now() {
  if (hooks_.nowSeconds) return hooks_.nowSeconds();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool UsbHost::HasAndroidCompatibleId(const std::vector<std::string>& compatibleIds) {
  for (const auto& id : compatibleIds) {
    const std::string u = Upper(id);
    if (u.find("MS_COMP_MTP") != std::string::npos || u.find("CLASS_06&SUBCLASS_01&PROT_01") != std::string::npos ||
        u.find("CLASS_FF&SUBCLASS_42&PROT_01") != std::string::npos)
      return true;
  }
  return false;
}

std::set<std::string> UsbHost::CollectAndroidIds() {
  std::set<std::string> out;
  auto bus = platform::usb::ActiveBus();
  std::vector<platform::usb::DeviceNode> nodes;
  if (!bus || !bus->List(&nodes)) return out;
  for (const auto& n : nodes) {
    if (n.hardwareIds.empty()) continue;
    const std::string id = Upper(n.hardwareIds[0]);
    const size_t pos = id.find("VID_");
    if (id.size() < 4 || pos == std::string::npos || id.size() - pos < 17) continue;
    if (HasAndroidCompatibleId(n.compatibleIds)) out.insert(id.substr(pos, 17));
  }
  return out;
}

std::vector<UsbDeviceRecord> UsbHost::ListUsbDevices() {
  std::vector<UsbDeviceRecord> out;
  const auto android = CollectAndroidIds();
  auto bus = platform::usb::ActiveBus();
  std::vector<platform::usb::DeviceNode> nodes;
  if (!bus || !bus->List(&nodes)) return out;
  // The devices themselves, not the functions of composite ones.
  for (const auto& n : nodes) {
    const std::string id = n.hardwareIds.empty() ? std::string() : n.hardwareIds[0];
    const std::string upper = Upper(id);
    if (n.path.empty() || IsFunction(upper)) continue;
    UsbDeviceRecord r;
    r.path = n.path;
    r.hardwareId = id;
    r.vid = HexAfter(upper, "VID_");
    r.pid = HexAfter(upper, "PID_");
    r.android = android.count(Key(r.vid, r.pid)) > 0;
    out.push_back(std::move(r));
  }
  return out;
}

bool UsbHost::TrySetBusy() {
  bool expected = false;
  return busy_.compare_exchange_strong(expected, true);
}

void UsbHost::ClearBusy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
  idleCv_.notify_all();
}

void UsbHost::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idleCv_.wait(lock, [&] { return !busy_.load(); });
}

void UsbHost::StartWorker(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(workerMu_);
  // The earlier worker has cleared busy; it is at most about to return.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread(std::move(fn));
}

void UsbHost::StartConnect(uint16_t vid, uint16_t pid) {
  StartWorker([this, vid, pid] { Connect(vid, pid); });
}

void UsbHost::StartSelfTest(int32_t size) {
  StartWorker([this, size] { SelfTest(size); });
}

void UsbHost::SetErrorLocked(const std::string& word) {
  st_.state = "error";
  st_.error = word;
}

void UsbHost::CloseAccessoryLocked() {
  if (device_) device_->CancelAll();
  device_.reset();
}

void UsbHost::SetIdlePipePolicy(platform::usb::Device& device, uint8_t in, uint8_t out) {
  device.SetPipePolicy(in, {kIdlePipeTimeoutMs, false}, nullptr);
  device.SetPipePolicy(out, {kIdlePipeTimeoutMs, false}, nullptr);
}

void UsbHost::SetMuxPipePolicy(platform::usb::Device& device, uint8_t in, uint8_t out) {
  device.SetPipePolicy(in, {0, false}, nullptr);
  device.SetPipePolicy(out, {0, true}, nullptr);
}

void UsbHost::Connect(uint16_t vid, uint16_t pid) {
  if (hooks_.stopUsbMux) hooks_.stopUsbMux();
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_.state = "connecting";
    st_.error.clear();
    st_.accPid = 0;
    st_.bulkIn = st_.bulkOut = 0;
    CloseAccessoryLocked();
  }
  const bool already = IsAccessory(vid, pid);
  Log().Line("[usb] connect " + Hex(vid, "%04x") + ":" + Hex(pid, "%04x") +
             (already ? " (da o accessory -> mo thang)" : " (switch AOA)"));
  if (!already) {
    std::string reason;
    bool ok = AccessorySwitch::ViaDriver(vid, pid, &reason);
    if (!ok && (reason == "driver_not_installed" || reason == "device_not_found_by_driver")) {
      std::string winusbReason;
      ok = AccessorySwitch::ViaWinUsb(vid, pid, &winusbReason);
      if (ok) {
        Log().Line("[usb] switch AOA qua WinUSB (interface ADB) OK");
      } else {
        Log().Line("[usb] switch qua WinUSB LOI: " + winusbReason);
        if (winusbReason != "device_not_found_by_driver") reason = winusbReason;
      }
    }
    if (!ok) {
      Log().Line("[usb] switch AOA LOI: " + reason);
      {
        std::lock_guard<std::mutex> lock(mu_);
        SetErrorLocked(reason);
      }
      ClearBusy();
      return;
    }
    Log().Line("[usb] switch AOA OK \xE2\x80\x94 cho 18D1:2D0x xuat hien");
  }

  std::shared_ptr<platform::usb::Device> device;
  bool seen = false;
  uint16_t accPid = 0;
  for (int poll = 0; poll < kAccessoryPolls && !device; ++poll) {
    Sleep(kAccessoryPollMs);
    if (stopping_) {
      Log().Line("[usb] connect dung: chuong trinh dang thoat");
      {
        std::lock_guard<std::mutex> lock(mu_);
        st_.state = "idle";
      }
      ClearBusy();
      return;
    }
    for (const auto& r : ListUsbDevices()) {
      if (!IsAccessory(r.vid, r.pid)) continue;
      seen = true;
      accPid = r.pid;
      device = OpenAccessory(kAccessoryVid, accPid);
      break;
    }
  }
  if (!seen) {
    Log().Line("[usb] LOI accessory_not_appear (20s)");
    {
      std::lock_guard<std::mutex> lock(mu_);
      SetErrorLocked("accessory_not_appear");
    }
    ClearBusy();
    return;
  }
  if (!device) {
    Log().Line("[usb] LOI accessory_open_failed 18D1:" + Hex(accPid) + " (INF WinUSB chua bind?)");
    {
      std::lock_guard<std::mutex> lock(mu_);
      st_.accPid = accPid;
      SetErrorLocked("accessory_open_failed");
    }
    ClearBusy();
    return;
  }

  uint8_t in = 0, out = 0;
  platform::usb::InterfaceSettings settings;
  if (device->QueryInterfaceSettings(0, &settings, nullptr)) {
    for (uint8_t i = 0; i < settings.endpoints; ++i) {
      platform::usb::PipeInfo pipe;
      if (!device->QueryPipe(0, i, &pipe, nullptr) || pipe.type != platform::usb::PipeType::Bulk) continue;
      if ((pipe.address & 0x80) && !in) in = pipe.address;
      if (!(pipe.address & 0x80) && !out) out = pipe.address;
    }
  }
  if (!in || !out) {
    Log().Line("[usb] LOI no_bulk_pipes");
    device.reset();
    {
      std::lock_guard<std::mutex> lock(mu_);
      st_.accPid = accPid;
      SetErrorLocked("no_bulk_pipes");
    }
    ClearBusy();
    return;
  }
  Log().Line("[usb] pipe mo OK 18D1:" + Hex(accPid) + " in=0x" + Hex(in) + " out=0x" + Hex(out) +
             " -> state=connected (transport se muxStart)");
  SetIdlePipePolicy(*device, in, out);
  {
    std::lock_guard<std::mutex> lock(mu_);
    device_ = std::move(device);
    st_.accPid = accPid;
    st_.bulkIn = in;
    st_.bulkOut = out;
    st_.state = "connected";
    st_.error.clear();
  }
  ClearBusy();
}

std::vector<std::string> UsbHost::FindAccessoryPaths(uint16_t vid, uint16_t pid) {
  std::vector<std::string> paths;
  auto bus = platform::usb::ActiveBus();
  std::vector<platform::usb::DeviceNode> nodes;
  if (!bus || !bus->List(&nodes)) return paths;
  const std::string key = Key(vid, pid);
  for (const auto& n : nodes) {
    if (n.hardwareIds.empty()) continue;
    const std::string id = Upper(n.hardwareIds[0]);
    if (id.find(key) == std::string::npos || id.find("&MI_01") != std::string::npos ||
        id.find("&ADB") != std::string::npos)
      continue;
    // Only a node bound to WinUSB publishes an interface to open.
    if (n.interfaceGuids.find('{') == std::string::npos || n.path.empty()) continue;
    paths.push_back(n.path);
  }
  return paths;
}

std::shared_ptr<platform::usb::Device> UsbHost::OpenAccessory(uint16_t vid, uint16_t pid) {
  auto bus = platform::usb::ActiveBus();
  if (!bus) return nullptr;
  auto tryPath = [&](const std::string& path) -> std::shared_ptr<platform::usb::Device> {
    int err = 0;
    std::shared_ptr<platform::usb::Device> d = bus->Open(path, &err);
    if (!d) return nullptr;
    platform::usb::InterfaceSettings s;
    if (d->QueryInterfaceSettings(0, &s, nullptr) && s.cls == 0xFF && s.subclass == 0xFF && s.protocol == 0x00)
      return d;
    return nullptr;
  };
  for (const auto& path : FindAccessoryPaths(vid, pid))
    if (auto d = tryPath(path)) return d;
  for (const auto& r : ListUsbDevices())
    if (r.vid == vid && r.pid == pid)
      if (auto d = tryPath(r.path)) return d;
  return nullptr;
}

bool UsbHost::CycleDevice(uint16_t vid, uint16_t pid, std::string* reason) {
  auto bus = platform::usb::ActiveBus();
  std::vector<platform::usb::DeviceNode> nodes;
  if (!bus || !bus->List(&nodes)) {
    *reason = "cycle_setupdi_fail";
    return false;
  }
  const std::string key = Key(vid, pid);
  for (const auto& n : nodes) {
    if (n.hardwareIds.empty()) continue;
    const std::string id = Upper(n.hardwareIds[0]);
    if (id.find(key) == std::string::npos || id.find("&MI_") != std::string::npos) continue;
    int err = 0;
    if (!bus->SetEnabled(n.hardwareIds[0], false, &err)) {
      *reason = "cycle_disable_failed";
      return false;
    }
    Sleep(500);
    if (!bus->SetEnabled(n.hardwareIds[0], true, &err)) {
      *reason = "cycle_enable_failed";
      return false;
    }
    return true;
  }
  *reason = "cycle_device_not_found";
  return false;
}

void UsbHost::SelfTest(int32_t size) {
  std::shared_ptr<platform::usb::Device> device;
  uint8_t in = 0, out = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (size > kSelfTestMaxBytes) {
      st_.lastTestOk = false;
      st_.lastTestMbps = 0;
      st_.lastTestBytes = 0;
      st_.lastTestFirstDiff = -1;
    }
    if (st_.state != "connected" || !device_ || size > kSelfTestMaxBytes) {
      busy_ = false;
      idleCv_.notify_all();
      return;
    }
    // Our own reference: a disconnect meanwhile cannot free the handle under us.
    device = device_;
    in = st_.bulkIn;
    out = st_.bulkOut;
  }
  const uint32_t n = static_cast<uint32_t>(size < 1 ? kSelfTestDefaultBytes : size);
  std::vector<uint8_t> send(n), recv(n, 0);
  for (uint32_t i = 0; i < n; ++i) send[i] = static_cast<uint8_t>(i % 256);

  const double start = Now();
  bool writeOk = false;
  std::thread writer([&] {
    uint32_t written = 0;
    writeOk = device->WritePipe(out, send.data(), n, &written, nullptr) && written == n;
  });
  bool readOk = true;
  uint32_t received = 0;
  while (received < n) {
    uint32_t got = 0;
    if (!device->ReadPipe(in, recv.data() + received, n - received, &got, nullptr)) {
      readOk = false;
      break;
    }
    if (got == 0) break;
    received += got;
  }
  writer.join();
  const double elapsed = Now() - start;

  int32_t firstDiff = -1;
  for (uint32_t i = 0; i < std::min(received, n); ++i) {
    if (recv[i] != send[i]) {
      firstDiff = static_cast<int32_t>(i);
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_.lastTestOk = readOk && writeOk && received == n && firstDiff == -1;
    // The rate of what actually came back.
    st_.lastTestMbps = elapsed > 0 ? 2.0 * received / 1048576.0 / elapsed : 0;
    st_.lastTestBytes = static_cast<int32_t>(received);
    st_.lastTestFirstDiff = firstDiff;
    busy_ = false;
  }
  idleCv_.notify_all();
}

void UsbHost::Disconnect() {
  if (hooks_.stopUsbMux) hooks_.stopUsbMux();
  std::lock_guard<std::mutex> lock(mu_);
  CloseAccessoryLocked();
  st_.state = "idle";
  st_.error.clear();
  st_.accPid = 0;
  st_.bulkIn = st_.bulkOut = 0;
}

UsbHostStatus UsbHost::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  UsbHostStatus s = st_;
  s.busy = busy_;
  return s;
}

bool UsbHost::Connection(std::shared_ptr<platform::usb::Device>* device, uint8_t* in, uint8_t* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (st_.state != "connected" || !device_) return false;
  *device = device_;
  *in = st_.bulkIn;
  *out = st_.bulkOut;
  return true;
}

}  // namespace host
