#include "platform/usb/usb.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platform::usb {

bool Transfer::Wait(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (ms < 0) {
    cv_.wait(lock, [&] { return done_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
}

bool Transfer::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool Transfer::Result(uint32_t* bytes, int* error, bool wait) {
  if (wait) Wait(-1);
  std::lock_guard<std::mutex> lock(mu_);
  if (!done_) {
    if (bytes) *bytes = 0;
    if (error) *error = ERROR_IO_INCOMPLETE;
    return false;
  }
  if (bytes) *bytes = bytes_;
  if (error) *error = error_;
  return error_ == 0;
}

void Transfer::Complete(int error, uint32_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    error_ = error;
    bytes_ = bytes;
  }
  cv_.notify_all();
}

bool Device::BlockingBulk(uint8_t pipe, uint8_t* buf, uint32_t len, uint32_t* transferred, int* error) {
  int err = 0;
  uint32_t moved = 0;
  auto t = SubmitBulk(pipe, buf, len, &err);
  if (!t) {
    if (transferred) *transferred = 0;
    if (error) *error = err;
    return false;
  }
  // The pipe's time-out policy, applied by the bus, ends a transfer that waits too long.
  const bool ok = t->Result(&moved, &err, true);
  if (transferred) *transferred = moved;
  if (error) *error = ok ? 0 : err;
  return ok;
}

bool Device::ReadPipe(uint8_t pipe, uint8_t* buf, uint32_t len, uint32_t* transferred, int* error) {
  return BlockingBulk(pipe, buf, len, transferred, error);
}

bool Device::WritePipe(uint8_t pipe, const uint8_t* buf, uint32_t len, uint32_t* transferred, int* error) {
  // The buses only read an OUT buffer.
  return BlockingBulk(pipe, const_cast<uint8_t*>(buf), len, transferred, error);
}

namespace {
std::mutex gBusMu;
std::shared_ptr<Bus> gBus;
bool gInstalled = false;
}  // namespace

std::shared_ptr<Bus> ActiveBus() {
  std::lock_guard<std::mutex> lock(gBusMu);
  if (!gBus && !gInstalled) {
    const char* choice = std::getenv("QEL_USB_BUS");
    if (!choice || std::string(choice) != "none") gBus = MakeLibusbBus();
    gInstalled = true;
  }
  return gBus;
}

void SetActiveBus(std::shared_ptr<Bus> bus) {
  std::lock_guard<std::mutex> lock(gBusMu);
  gBus = std::move(bus);
  gInstalled = gBus != nullptr;
}

std::string HardwareId(uint16_t vid, uint16_t pid, uint16_t rev) {
  char b[64];
  std::snprintf(b, sizeof b, "USB\\VID_%04X&PID_%04X&REV_%04X", vid, pid, rev);
  return b;
}

std::string FunctionHardwareId(uint16_t vid, uint16_t pid, uint8_t interfaceNumber) {
  char b[64];
  std::snprintf(b, sizeof b, "USB\\VID_%04X&PID_%04X&MI_%02X", vid, pid, interfaceNumber);
  return b;
}

std::string ClassCompatibleId(uint8_t cls, uint8_t subclass, uint8_t protocol) {
  char b[64];
  std::snprintf(b, sizeof b, "USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls, subclass, protocol);
  return b;
}

std::string InterfacePath(uint16_t vid, uint16_t pid, int interfaceNumber, const std::string& location) {
  char b[64];
  if (interfaceNumber < 0)
    std::snprintf(b, sizeof b, "\\\\?\\usb#vid_%04x&pid_%04x#", vid, pid);
  else
    std::snprintf(b, sizeof b, "\\\\?\\usb#vid_%04x&pid_%04x&mi_%02x#", vid, pid, interfaceNumber & 0xFF);
  return std::string(b) + location + "#{dee824ef-729b-4a0e-9c14-b7117d33a817}";
}

bool ParseInterfacePath(const std::string& path, uint16_t* vid, uint16_t* pid, int* interfaceNumber,
                        std::string* location) {
  static const std::string kPrefix = "\\\\?\\usb#vid_";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const size_t idEnd = path.find('#', kPrefix.size());
  if (idEnd == std::string::npos) return false;
  const size_t locEnd = path.find('#', idEnd + 1);
  if (locEnd == std::string::npos || locEnd == idEnd + 1) return false;
  // "xxxx&pid_xxxx" and optionally "&mi_xx", lower-case hexadecimal digits only.
  const std::string ids = path.substr(kPrefix.size(), idEnd - kPrefix.size());
  auto hex = [&](size_t at, size_t digits, unsigned* out) {
    if (at + digits > ids.size()) return false;
    unsigned v = 0;
    for (size_t i = at; i < at + digits; ++i) {
      const char c = ids[i];
      if (c >= '0' && c <= '9') v = v * 16 + static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
      else return false;
    }
    *out = v;
    return true;
  };
  unsigned v = 0, p = 0, mi = 0;
  int n = -1;
  if (!hex(0, 4, &v) || ids.compare(4, 5, "&pid_") != 0 || !hex(9, 4, &p)) return false;
  if (ids.size() == 19 && ids.compare(13, 4, "&mi_") == 0 && hex(17, 2, &mi))
    n = static_cast<int>(mi);
  else if (ids.size() != 13)
    return false;
  if (vid) *vid = static_cast<uint16_t>(v);
  if (pid) *pid = static_cast<uint16_t>(p);
  if (interfaceNumber) *interfaceNumber = n;
  if (location) *location = path.substr(idEnd + 1, locEnd - idEnd - 1);
  return true;
}

}  // namespace platform::usb
