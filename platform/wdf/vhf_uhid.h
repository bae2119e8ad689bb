#pragma once
// A real Linux HID device through /dev/uhid, carrying a virtual HID device's
// descriptor and input reports; the kernel's feature requests are answered by
// the given function.
#include <linux/uhid.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::vhf::internal {

class UhidDevice {
 public:
  // (report id, out bytes) -> answered; called on the device's reader thread.
  using FeatureFn = std::function<bool(uint8_t reportId, std::vector<uint8_t>* report)>;

  // nullptr with the reason when /dev/uhid cannot be opened or refuses the device.
  static std::unique_ptr<UhidDevice> Create(const std::vector<uint8_t>& descriptor, uint16_t vendor,
                                            uint16_t product, uint16_t version, const std::string& name,
                                            FeatureFn getFeature, std::string* error);
  ~UhidDevice();
  UhidDevice(const UhidDevice&) = delete;
  UhidDevice& operator=(const UhidDevice&) = delete;

  bool Input(const uint8_t* data, size_t length);

  // The reply to one event of size bytes read from /dev/uhid, in *reply (which may be &in):
  // false for events that need none and for a request cut short.
  static bool Answer(const uhid_event& in, size_t size, const FeatureFn& getFeature, uhid_event* reply);

 private:
  UhidDevice() = default;
  void Run();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  FeatureFn getFeature_;
  std::thread thread_;
};

}  // namespace platform::vhf::internal
