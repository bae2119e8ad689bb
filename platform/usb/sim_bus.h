#pragma once
// A simulated USB bus for tests: Android phones that answer the accessory
// requests, drop off the bus and come back as 18D1:2D00 or 18D1:2D01, echo
// or hand their accessory bytes to a peer, and can stall, short-write, time
// out or refuse an open. Installed with SetActiveBus in the process that runs
// the host code. The accessory-switch driver is a control device on it
// (SimSwitchDriver), published under the system root like any control device.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/device_io.h"
#include "platform/usb/usb.h"

namespace platform::usb {

struct SimInterface {
  uint8_t cls = 0xFF;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  std::vector<std::string> extraCompatibleIds;  // e.g. "USB\MS_COMP_MTP"
  bool winUsbBound = true;                      // else the node cannot be opened
  int openError = 0;                            // e.g. ERROR_ACCESS_DENIED while another program holds it
  std::vector<PipeInfo> pipes;
};

struct SimPhoneConfig {
  uint16_t vid = 0x04E8;
  uint16_t pid = 0x6860;
  uint16_t rev = 0x0400;
  std::vector<SimInterface> interfaces;  // the phone's own identity; empty: MTP + debug bridge
  uint16_t aoaProtocol = 2;              // 0: no accessory support
  uint16_t accessoryPid = 0x2D01;        // 0x2D00 or 0x2D01
  // Listings the phone is absent for after the start request; -1: it never comes back.
  int absentListings = 2;
  std::set<uint8_t> stallRequests;  // control requests answered with a stall
  // The accessory as it re-enumerates.
  SimInterface accessory{0xFF, 0xFF, 0x00, {}, true, 0, {{PipeType::Bulk, 0x81, 512}, {PipeType::Bulk, 0x01, 512}}};
};

struct SimControlRecord {
  SetupPacket setup;
  std::vector<uint8_t> data;  // host-to-device data
  bool viaDriver = false;
};

class SimBus;

// One phone on the bus. Setters may be called while the host uses it.
class SimPhone {
 public:
  // Accessory bulk behaviour. SetEcho also drops the bytes the host has not read yet;
  // dropByteAt counts the bytes echoed from this call on.
  void SetEcho(bool on, int64_t dropByteAt = -1);
  void SetStall(bool in, bool out);
  void SetShortWrite(int64_t maxBytes);  // -1: whole writes
  // Bytes the host writes go to fn (outside the bus lock) instead of the echo.
  void SetPeer(std::function<void(const uint8_t*, size_t)> fn);
  void SendToHost(const uint8_t* data, size_t len);
  // Drops off the bus for good (cable pulled).
  void Unplug();

  bool InAccessoryMode() const;
  std::vector<SimControlRecord> ControlLog() const;
  std::vector<std::string> Strings() const;  // the identification strings as received
  int Disables() const;
  int Enables() const;
  void FailCycle(bool disable, bool enable);

 private:
  friend class SimBus;
  friend class SimDevice;
  friend class SimSwitchDriver;
  SimPhone(SimBus* bus, SimPhoneConfig cfg, std::string location);
  SimBus* bus_;
  SimPhoneConfig cfg_;
  std::string location_;
  // All below under the bus mutex.
  bool present_ = true;
  bool enabled_ = true;
  bool accessory_ = false;
  int absentLeft_ = 0;
  uint64_t generation_ = 0;  // changes whenever the phone drops off the bus
  bool echo_ = true;
  int64_t dropAt_ = -1;
  uint64_t echoed_ = 0;
  bool stallIn_ = false, stallOut_ = false;
  int64_t shortWrite_ = -1;
  bool failDisable_ = false, failEnable_ = false;
  int disables_ = 0, enables_ = 0;
  std::function<void(const uint8_t*, size_t)> peer_;
  std::deque<uint8_t> toHost_;
  std::vector<SimControlRecord> log_;
  std::vector<std::string> strings_ = std::vector<std::string>(6);
};

class SimBus : public Bus {
 public:
  SimBus();
  ~SimBus() override;
  std::shared_ptr<SimPhone> AddPhone(SimPhoneConfig cfg);
  // Adds a device that is not a phone (answers no accessory requests).
  std::shared_ptr<SimPhone> AddDevice(uint16_t vid, uint16_t pid, std::vector<SimInterface> interfaces);
  // Listing fails (the enumeration itself is refused).
  void FailListing(bool fail);
  // Bulk reads waiting for data.
  size_t PendingReads() const;

  bool List(std::vector<DeviceNode>* out) override;
  std::unique_ptr<Device> Open(const std::string& path, int* error) override;
  bool SetEnabled(const std::string& hardwareId, bool enabled, int* error) override;

  // Control transfer on a phone's default pipe, addressed by its location (the switch driver's way).
  bool DriverControl(const std::string& location, const SetupPacket& setup, uint8_t* data, uint32_t* transferred,
                     int* error);
  // Phones the driver would list: present, with their current ids and location.
  struct Addressable {
    uint16_t vid, pid;
    std::string location;
  };
  std::vector<Addressable> DriverDevices();

 private:
  friend class SimPhone;
  friend class SimDevice;
  friend class SimTransfer;
  struct Pending;
  bool ControlLocked(SimPhone& p, const SetupPacket& s, uint8_t* data, uint32_t* transferred, int* error,
                     bool viaDriver);
  void Drop(SimPhone& p);  // off the bus: pending operations end, handles go stale
  void ServeReadsLocked(SimPhone& p);
  void TimerLoop();

  mutable std::mutex mu_;
  std::condition_variable timerCv_;
  bool stop_ = false;
  bool failListing_ = false;
  int nextLocation_ = 1;
  std::vector<std::shared_ptr<SimPhone>> phones_;
  std::vector<std::shared_ptr<Pending>> pending_;
  std::thread timer_;
};

// The accessory-switch driver as a control device ("\\.\QelAoaSwitch") over a
// simulated bus. The reply of the device list can be replaced to feed the
// host malformed replies.
class SimSwitchDriver {
 public:
  explicit SimSwitchDriver(std::shared_ptr<SimBus> bus);
  ~SimSwitchDriver();
  bool Publish(std::string* error = nullptr);
  // Devices the driver does not see.
  void Hide(uint16_t vid, uint16_t pid);
  void SetListReply(std::function<std::vector<uint8_t>()> fn);
  int ControlRequests() const;

 private:
  IoReply Handle(const IoRequest& r);
  std::shared_ptr<SimBus> bus_;
  mutable std::mutex mu_;
  std::set<std::pair<uint16_t, uint16_t>> hidden_;
  std::function<std::vector<uint8_t>()> listReply_;
  int controls_ = 0;
  std::unique_ptr<DeviceEndpoint> endpoint_;
};

}  // namespace platform::usb
