// The libusb back-end against devices umockdev emulates: sysfs for the listing and usbfs ioctls
// for the opens, claims, control and bulk transfers. The phone is composite (media transfer and
// debug interfaces); after the accessory start it comes back as 18D1:2D01 (accessory and debug).
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/links/usb/accessory_switch.h"
#include "host/links/usb/usb_host.h"
#include "tests/usb/usb_fixture.h"

namespace {

// libusb reaches umockdev's devices only through its preload library: without it the program
// starts itself again with the library preloaded (once).
const bool kPreloaded = [] {
  if (const char* preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "libumockdev-preload"))
    return true;
  if (std::getenv("QEL_UMOCKDEV_REEXEC")) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  if (args.empty()) return false;
  std::string preload = "libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  // The sanitizers' log_path makes their start-up call mkdir through the preload library before
  // it is ready: under umockdev they report on standard error instead, which fails the test.
  const auto withoutLogPath = [](const char* name) {
    std::string out;
    std::stringstream in(std::getenv(name) ? std::getenv(name) : "");
    for (std::string option; std::getline(in, option, ':');)
      if (!option.empty() && option.rfind("log_path=", 0) != 0) out += (out.empty() ? "" : ":") + option;
    return out;
  };
  std::string asan = withoutLogPath("ASAN_OPTIONS");
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  if (std::getenv("LSAN_OPTIONS")) setenv("LSAN_OPTIONS", withoutLogPath("LSAN_OPTIONS").c_str(), 1);
  setenv("QEL_UMOCKDEV_REEXEC", "1", 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  return false;
}();

struct Interface {
  uint8_t cls, subclass, protocol;
  std::vector<uint8_t> bulkEndpoints;
};

// The device descriptor and its one configuration, as sysfs "descriptors" holds them.
std::vector<uint8_t> Descriptors(uint16_t vid, uint16_t pid, const std::vector<Interface>& interfaces) {
  std::vector<uint8_t> config;
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const auto& f = interfaces[i];
    config.insert(config.end(), {9, 4, uint8_t(i), 0, uint8_t(f.bulkEndpoints.size()), f.cls, f.subclass,
                                 f.protocol, 0});
    for (const uint8_t ep : f.bulkEndpoints) config.insert(config.end(), {7, 5, ep, 2, 0x00, 0x02, 0});
  }
  const auto total = uint16_t(9 + config.size());
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(vid), uint8_t(vid >> 8), uint8_t(pid),
                            uint8_t(pid >> 8), 0x00, 0x01, 1, 2, 3, 1,
                            9, 2, uint8_t(total), uint8_t(total >> 8), uint8_t(interfaces.size()), 1, 0, 0x80, 250};
  for (const uint8_t b : config) d.push_back(b);
  return d;
}

// One USB port of an emulated bus: what is plugged into it, and its usbfs node.
class EmulatedPort {
 public:
  struct Control {
    uint8_t request;
    uint16_t index;
    std::string data;
  };

  EmulatedPort() : testbed_(umockdev_testbed_new()) {}
  ~EmulatedPort() {
    Unplug();
    g_object_unref(testbed_);
  }

  void Plug(uint16_t vid, uint16_t pid, const std::vector<Interface>& interfaces, bool accessory) {
    Unplug();
    std::lock_guard lock(mu_);
    ++devnum_;
    accessory_ = accessory;
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum_);
    node_ = std::string("/dev/") + node;
    std::string hex;
    for (const uint8_t b : Descriptors(vid, pid, interfaces)) {
      char h[3];
      std::snprintf(h, sizeof h, "%02X", b);
      hex += h;
    }
    const std::string record = "P: " + std::string(kSysPath + 4) + "\nN: " + node + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
                               "E: DEVNAME=" + node_ + "\nA: busnum=1\nA: devnum=" + std::to_string(devnum_) +
                               "\nA: speed=480\nA: bConfigurationValue=1\nH: descriptors=" + hex + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedPort::OnIoctl), this);
    if (!umockdev_testbed_attach_ioctl(testbed_, node_.c_str(), handler_, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    umockdev_testbed_uevent(testbed_, kSysPath, "add");
    plugged_ = true;
  }

  void Unplug() {
    UMockdevIoctlBase* handler = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!plugged_) return;
      plugged_ = false;
      handler = std::exchange(handler_, nullptr);
      for (auto* d : std::exchange(done_, {})) g_object_unref(d);
      for (auto& in : std::exchange(reads_, {})) {
        g_object_unref(in.buffer);
        g_object_unref(in.urb);
      }
      echo_.clear();
    }
    umockdev_testbed_uevent(testbed_, kSysPath, "remove");
    umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), nullptr);
    umockdev_testbed_remove_device(testbed_, kSysPath);
    g_object_unref(handler);
  }

  // Interfaces whose claim fails as held by another program.
  void Hold(std::set<unsigned> interfaces) {
    std::lock_guard lock(mu_);
    held_ = std::move(interfaces);
  }
  bool startRequested() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<Control> controls() {
    std::lock_guard lock(mu_);
    return controls_;
  }
  std::set<unsigned> claimed() {
    std::lock_guard lock(mu_);
    return claimed_;
  }

 private:
  static constexpr const char* kSysPath = "/sys/devices/pci0000:00/usb1/1-2";

  struct Read {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;
  };

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<EmulatedPort*>(self)->Handle(client);
    return TRUE;
  }

  void Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const gsize size = (request >> _IOC_SIZESHIFT) & ((1 << _IOC_SIZEBITS) - 1);
    std::lock_guard lock(mu_);
    long result = 0;
    int error = 0;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
        uint32_t caps = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
        g_object_unref(d);
        break;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
        unsigned number = 0;
        std::memcpy(&number, d->data, sizeof number);
        g_object_unref(d);
        if (held_.count(number)) {
          result = -1, error = EBUSY;
        } else {
          claimed_.insert(number);
        }
        break;
      }
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_RESET:
      case USBDEVFS_CLEAR_HALT:
        break;
      case USBDEVFS_SUBMITURB:
        Submit(arg, size);
        break;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        if (done_.empty()) {
          result = -1, error = EAGAIN;
        } else {
          UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
          umockdev_ioctl_data_set_ptr(d, 0, done_.front());
          g_object_unref(d);
          g_object_unref(done_.front());
          done_.pop_front();
        }
        break;
      case USBDEVFS_DISCARDURB: {
        unsigned long address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        result = -1, error = EINVAL;
        for (auto it = reads_.begin(); it != reads_.end(); ++it) {
          if (it->urb->client_addr != address) continue;
          Finish(*it, -ENOENT, 0);
          done_.push_back(it->urb);
          g_object_unref(it->buffer);
          reads_.erase(it);
          result = 0, error = 0;
          break;
        }
        break;
      }
      default:
        result = -1, error = request == USBDEVFS_GETDRIVER || request == USBDEVFS_IOCTL ? ENODATA : ENOTTY;
        break;
    }
    umockdev_ioctl_client_complete(client, result, error);
  }

  void Submit(UMockdevIoctlData* arg, gsize size) {
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
    usbdevfs_urb urb;
    std::memcpy(&urb, urbData->data, sizeof urb);
    UMockdevIoctlData* buffer =
        umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), urb.buffer_length, nullptr);
    Read read{urbData, buffer};
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
      Finish(read, 0, ControlRequest(buffer));
      done_.push_back(urbData);
    } else if (!(urb.endpoint & 0x80)) {
      // The accessory echoes what it receives (the self-test's loop-back).
      if (accessory_) echo_.insert(echo_.end(), buffer->data, buffer->data + urb.buffer_length);
      Finish(read, 0, urb.buffer_length);
      done_.push_back(urbData);
      while (!reads_.empty() && !echo_.empty()) {
        Fill(reads_.front());
        done_.push_back(reads_.front().urb);
        g_object_unref(reads_.front().buffer);
        reads_.pop_front();
      }
    } else if (!echo_.empty()) {
      Fill(read);
      done_.push_back(urbData);
    } else {
      reads_.push_back(read);
      return;  // the buffer stays with the pending read
    }
    g_object_unref(buffer);
  }

  void Fill(Read& read) {
    const size_t n = std::min<size_t>(echo_.size(), size_t(read.buffer->data_len));
    std::vector<guint8> bytes(echo_.begin(), echo_.begin() + ptrdiff_t(n));
    echo_.erase(echo_.begin(), echo_.begin() + ptrdiff_t(n));
    umockdev_ioctl_data_update(read.buffer, 0, bytes.data(), int(n));
    Finish(read, 0, int(n));
  }

  // Sets the URB's status and length; the data it points to goes back with the next reap.
  static void Finish(Read& read, int status, int length) {
    usbdevfs_urb urb;
    std::memcpy(&urb, read.urb->data, sizeof urb);
    urb.status = status;
    urb.actual_length = length;
    umockdev_ioctl_data_update(read.urb, 0, reinterpret_cast<guint8*>(&urb), sizeof urb);
  }

  // The accessory requests on a phone; anything else succeeds without data.
  int ControlRequest(UMockdevIoctlData* buffer) {
    const uint8_t* setup = buffer->data;
    const uint8_t request = setup[1];
    const uint16_t index = uint16_t(setup[4] | setup[5] << 8);
    const uint16_t length = uint16_t(setup[6] | setup[7] << 8);
    if (accessory_ || (setup[0] & 0x60) != 0x40) return 0;
    if (request == 51 && setup[0] == 0xC0) {
      guint8 version[2] = {2, 0};
      umockdev_ioctl_data_update(buffer, 8, version, 2);
      controls_.push_back({request, index, {}});
      return 2;
    }
    controls_.push_back({request, index, std::string(reinterpret_cast<const char*>(setup + 8), length)});
    if (request == 53) started_ = true;
    return length;
  }

  UMockdevTestbed* testbed_;
  std::mutex mu_;
  UMockdevIoctlBase* handler_ = nullptr;
  bool plugged_ = false;
  bool accessory_ = false;
  bool started_ = false;
  int devnum_ = 1;
  std::string node_;
  std::set<unsigned> held_;
  std::set<unsigned> claimed_;
  std::vector<Control> controls_;
  std::deque<UMockdevIoctlData*> done_;
  std::deque<Read> reads_;
  std::vector<uint8_t> echo_;
};

const std::vector<Interface> kPhone = {{0x06, 0x01, 0x01, {0x81, 0x01}}, {0xFF, 0x42, 0x01, {0x82, 0x02}}};
const std::vector<Interface> kAccessory = {{0xFF, 0xFF, 0x00, {0x83, 0x03}}, {0xFF, 0x42, 0x01, {0x82, 0x02}}};

class LibusbBusTest : public UsbFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPreloaded) << "umockdev's preload library is missing";
    UsbFixture::SetUp();
    port_ = std::make_unique<EmulatedPort>();
    port_->Plug(0x04E8, 0x6860, kPhone, false);
    auto bus = platform::usb::MakeLibusbBus();
    ASSERT_TRUE(bus);
    platform::usb::SetActiveBus(bus);
    UsbHost::Hooks hooks;
    // The phone re-enumerates as the accessory once it was asked to start.
    hooks.sleep = [this](int ms) {
      if (port_->startRequested() && !switched_) {
        switched_ = true;
        port_->Plug(0x18D1, 0x2D01, kAccessory, true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
    };
    host_ = std::make_unique<UsbHost>(hooks);
  }
  void TearDown() override {
    if (host_) {
      host_->WaitIdle();
      host_->Disconnect();
    }
    host_.reset();
    platform::usb::SetActiveBus(nullptr);
    port_.reset();
    UsbFixture::TearDown();
  }
  host::UsbHostStatus ConnectAndWait(uint16_t vid, uint16_t pid) {
    EXPECT_TRUE(host_->TrySetBusy());
    host_->StartConnect(vid, pid);
    host_->WaitIdle();
    return host_->Status();
  }

  using UsbHost = host::UsbHost;
  std::unique_ptr<EmulatedPort> port_;
  std::unique_ptr<UsbHost> host_;
  bool switched_ = false;
};

TEST_F(LibusbBusTest, ACompositePhoneIsListedWithItsFunctionsAndFlaggedAndroid) {
  std::vector<platform::usb::DeviceNode> nodes;
  ASSERT_TRUE(platform::usb::ActiveBus()->List(&nodes));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].hardwareIds, std::vector<std::string>{"USB\\VID_04E8&PID_6860&REV_0100"});
  EXPECT_EQ(nodes[0].compatibleIds, std::vector<std::string>{"USB\\COMPOSITE"});
  EXPECT_FALSE(nodes[0].path.empty());
  EXPECT_TRUE(nodes[0].interfaceGuids.empty()) << "the parent is no interface to open";
  EXPECT_EQ(nodes[2].hardwareIds, std::vector<std::string>{"USB\\VID_04E8&PID_6860&MI_01"});
  EXPECT_EQ(nodes[2].compatibleIds, std::vector<std::string>{"USB\\Class_FF&SubClass_42&Prot_01"});

  const auto records = host_->ListUsbDevices();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].vid, 0x04E8);
  EXPECT_EQ(records[0].pid, 0x6860);
  EXPECT_TRUE(records[0].android);
  EXPECT_EQ(records[0].path, nodes[0].path);
}

// The whole connect on the real back-end: the switch through the first interface that opens,
// the wait for 18D1:2D01, its accessory interface and pipes, then a loop-back self-test.
TEST_F(LibusbBusTest, ConnectSwitchesThePhoneAndOpensTheAccessoryItReturnsAs) {
  const auto st = ConnectAndWait(0x04E8, 0x6860);
  ASSERT_EQ(st.state, "connected") << st.error << "\n" << LogText();
  EXPECT_EQ(st.accPid, 0x2D01);
  EXPECT_EQ(st.bulkIn, 0x83);
  EXPECT_EQ(st.bulkOut, 0x03);
  EXPECT_EQ(port_->claimed(), std::set<unsigned>{0});

  const auto controls = port_->controls();
  ASSERT_EQ(controls.size(), 8u);
  EXPECT_EQ(controls[0].request, 51);
  for (uint16_t i = 0; i < 6; ++i) {
    EXPECT_EQ(controls[1 + i].request, 52);
    EXPECT_EQ(controls[1 + i].index, i);
    EXPECT_EQ(controls[1 + i].data, std::string(host::kAccessoryStrings[i]) + '\0');
  }
  EXPECT_EQ(controls[7].request, 53);
  EXPECT_NE(LogText().find("[usb] switch AOA qua WinUSB (interface ADB) OK"), std::string::npos);

  ASSERT_TRUE(host_->TrySetBusy());
  host_->StartSelfTest(65536);
  host_->WaitIdle();
  const auto test = host_->Status();
  EXPECT_TRUE(test.lastTestOk);
  EXPECT_EQ(test.lastTestBytes, 65536);
  EXPECT_EQ(test.lastTestFirstDiff, -1);
}

TEST_F(LibusbBusTest, InterfacesClaimedByAnotherProgramAreAdbHoldsDevice) {
  port_->Hold({0, 1});
  const auto st = ConnectAndWait(0x04E8, 0x6860);
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.error, "adb_holds_device");
  EXPECT_TRUE(port_->controls().empty());
}

}  // namespace
