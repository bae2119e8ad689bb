// The USB layer on libusb-1.0: the real devices of this machine.
#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/usb/usb.h"

namespace platform::usb {
namespace {

// Turns libusb's return codes into the Win32 codes this interface reports. Codes without a case of
// their own, a stalled pipe among them, become ERROR_GEN_FAILURE.
int MapError(int rc) {
  switch (rc) {
    case LIBUSB_ERROR_ACCESS: return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_BUSY: return ERROR_SHARING_VIOLATION;
    case LIBUSB_ERROR_NO_DEVICE: return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_TIMEOUT: return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_NO_MEM: return ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_INVALID_PARAM: return ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

int MapStatus(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_CANCELLED: return ERROR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_TIMED_OUT: return ERROR_SEM_TIMEOUT;
    case LIBUSB_TRANSFER_NO_DEVICE: return ERROR_DEVICE_NOT_CONNECTED;
    default: return ERROR_GEN_FAILURE;  // stall, overflow, error
  }
}

// Names the place a device is plugged into the way sysfs does: bus 3, port 1, then port 4 of a hub
// gives "3-1.4". WriteAuthorized builds its folder from this text, so the format must stay. A
// device without port numbers, such as a root hub, gets "3-0".
std::string Location(libusb_device* dev) {
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::string loc = std::to_string(libusb_get_bus_number(dev));
  if (n <= 0) return loc + "-0";
  for (int i = 0; i < n; ++i) loc += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return loc;
}

// Owns the context and the thread that handles its events.
struct Context {
  libusb_context* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::thread events;
  // The order matters: the flag is set, the event thread is woken and joined, and only then does
  // the context go, since the thread uses it until it ends. A null ctx means initialisation failed
  // and no thread was started.
  ~Context() {
    if (!ctx) return;
    stop = true;
    // Ends a wait in progress, so the join need not sit out the rest of the 200 ms time-out.
    libusb_interrupt_event_handler(ctx);
    if (events.joinable()) events.join();
    libusb_exit(ctx);
  }
};

class LibusbDevice;

// One bulk operation. The mutex settles the race between cancelling it and its completion, which
// frees the libusb transfer.
class LibusbTransfer : public Transfer {
 public:
  LibusbTransfer(LibusbDevice* owner) : owner_(owner) {}
  void Cancel() override;
  // Null before allocation, after a failed submission and once the callback has taken it over.
  libusb_transfer* raw = nullptr;
  std::mutex mu;
  bool submitted = false;
  LibusbDevice* owner_;
  std::shared_ptr<LibusbTransfer> self;  // keeps the operation alive until libusb calls back
};

// Owns an open handle with one claimed interface. It counts its running transfers in pending_,
// because libusb must be done with all of them before the handle closes.
class LibusbDevice : public Device {
 public:
  LibusbDevice(std::shared_ptr<Context> ctx, libusb_device_handle* h, int iface)
      : ctx_(std::move(ctx)), h_(h), iface_(iface) {}
  ~LibusbDevice() override {
    CancelAll();
    std::unique_lock<std::mutex> lock(mu_);
    // Cancelling only asks; each transfer still ends through Callback, which removes it from the
    // set. Closing the handle earlier would pull it from under running transfers.
    idle_.wait(lock, [&] { return pending_.empty(); });
    lock.unlock();
    libusb_release_interface(h_, iface_);
    libusb_close(h_);
  }

  bool QueryInterfaceSettings(uint8_t alt, InterfaceSettings* out, int* error) override {
    const libusb_interface_descriptor* d = Alt(alt, error);
    if (!d) return false;
    *out = InterfaceSettings{d->bInterfaceNumber, d->bAlternateSetting, d->bInterfaceClass, d->bInterfaceSubClass,
                             d->bInterfaceProtocol, d->bNumEndpoints};
    return true;
  }

  bool QueryPipe(uint8_t alt, uint8_t index, PipeInfo* out, int* error) override {
    const libusb_interface_descriptor* d = Alt(alt, error);
    if (!d) return false;
    // ERROR_NO_MORE_ITEMS lets a caller count the index up until the pipes run out.
    if (index >= d->bNumEndpoints) {
      if (error) *error = ERROR_NO_MORE_ITEMS;
      return false;
    }
    // The low two bits of bmAttributes hold the transfer type: 0 control, 1 isochronous, 2 bulk, 3
    // interrupt.
    const libusb_endpoint_descriptor& e = d->endpoint[index];
    *out = PipeInfo{static_cast<PipeType>(e.bmAttributes & 3), e.bEndpointAddress, e.wMaxPacketSize};
    return true;
  }

  // Only remembers the policy. SubmitBulk reads it for each new transfer, so those already running
  // keep their old time-out.
  bool SetPipePolicy(uint8_t pipe, const PipePolicy& policy, int*) override {
    policies_.Set(pipe, policy);
    return true;
  }

  PipePolicy GetPipePolicy(uint8_t pipe) override { return policies_.Get(pipe); }

  bool ControlTransfer(const SetupPacket& s, uint8_t* data, uint32_t* transferred, int* error) override {
    // Blocks until the transfer ends. The time-out comes from the policy of pipe 0, and a result
    // of zero or more is the number of data bytes moved, without the setup packet.
    const int rc = libusb_control_transfer(h_, s.requestType, s.request, s.value, s.index, data, s.length,
                                           GetPipePolicy(0).timeoutMs);
    if (rc < 0) {
      if (transferred) *transferred = 0;
      if (error) *error = MapError(rc);
      return false;
    }
    if (transferred) *transferred = static_cast<uint32_t>(rc);
    if (error) *error = 0;
    return true;
  }

  // Returns as soon as the transfer is queued, with ERROR_IO_PENDING as the sign of success.
  // libusb works on buf directly, so the buffer has to outlive the operation.
  std::shared_ptr<Transfer> SubmitBulk(uint8_t pipe, uint8_t* buf, uint32_t len, int* error) override {
    const PipePolicy policy = GetPipePolicy(pipe);
    auto t = std::make_shared<LibusbTransfer>(this);
    t->raw = libusb_alloc_transfer(0);
    if (!t->raw) {
      if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    libusb_fill_bulk_transfer(t->raw, h_, pipe, buf, static_cast<int>(len), &LibusbDevice::Callback, t.get(),
                              policy.timeoutMs);
    // Bit 0x80 marks an IN pipe, so 0x02 may get the flag and 0x81 does not. With 512-byte
    // packets, a write of 1024 bytes is then followed by an empty packet that tells the device the
    // data has ended.
    if (!(pipe & 0x80) && policy.shortPacketTerminate) t->raw->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    {
      // Held across submission and insertion: the callback may fire at once on the event thread,
      // and it must wait here so that its erase comes after the insert. Where both locks are held,
      // mu_ is taken before the transfer's own mutex.
      std::lock_guard<std::mutex> lock(mu_);
      std::lock_guard<std::mutex> tl(t->mu);
      // The transfer holds a reference to itself, so it survives even if the caller drops the
      // returned pointer. Callback breaks this cycle.
      t->self = t;
      const int rc = libusb_submit_transfer(t->raw);
      if (rc < 0) {
        // No callback follows a failed submission, so the self-reference and the libusb transfer
        // are released here.
        t->self.reset();
        libusb_free_transfer(t->raw);
        t->raw = nullptr;
        if (error) *error = MapError(rc);
        return nullptr;
      }
      t->submitted = true;
      pending_.insert(t.get());
    }
    if (error) *error = ERROR_IO_PENDING;
    return t;
  }

  void CancelAll() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (LibusbTransfer* t : pending_) {
      std::lock_guard<std::mutex> tl(t->mu);
      // Null when the callback has already taken the transfer over but has not yet removed it from
      // the set.
      if (t->raw) libusb_cancel_transfer(t->raw);
    }
  }

 private:
  // Runs on the thread that handles libusb's events. It holds the two mutexes one after the other,
  // not together, which keeps it clear of the lock order in SubmitBulk.
  static void LIBUSB_CALL Callback(libusb_transfer* raw) {
    auto* t = static_cast<LibusbTransfer*>(raw->user_data);
    std::shared_ptr<LibusbTransfer> keep;
    // Status and length are read now because the transfer is freed further down.
    const int err = MapStatus(raw->status);
    const uint32_t moved = static_cast<uint32_t>(raw->actual_length);
    {
      std::lock_guard<std::mutex> tl(t->mu);
      // This may be the last reference. Moved to a local, it keeps the object and its mutex alive
      // until the function returns.
      keep = std::move(t->self);
      // Cleared under the mutex before the free, so a late Cancel finds null instead of a freed
      // transfer.
      t->raw = nullptr;
    }
    libusb_free_transfer(raw);
    LibusbDevice* owner = t->owner_;
    {
      std::lock_guard<std::mutex> lock(owner->mu_);
      owner->pending_.erase(t);
    }
    owner->idle_.notify_all();
    // Called with neither mutex held, so code that it sets off can submit or cancel without
    // blocking on them.
    t->Complete(err, moved);
  }

  // Loads the active configuration on first use and keeps it; the returned pointers lead into that
  // copy and stay valid as long as the device object. alt is a position in the interface's list of
  // settings, and one past the end gives ERROR_NO_MORE_ITEMS.
  const libusb_interface_descriptor* Alt(uint8_t alt, int* error) {
    if (!config_) {
      libusb_config_descriptor* c = nullptr;
      if (libusb_get_active_config_descriptor(libusb_get_device(h_), &c) != 0) {
        if (error) *error = ERROR_GEN_FAILURE;
        return nullptr;
      }
      config_.reset(c);
    }
    for (int i = 0; i < config_->bNumInterfaces; ++i) {
      const libusb_interface& itf = config_->interface[i];
      // Compared by interface number, since the position in the array need not equal it.
      if (itf.num_altsetting > 0 && itf.altsetting[0].bInterfaceNumber == iface_) {
        if (alt >= itf.num_altsetting) break;
        return &itf.altsetting[alt];
      }
    }
    if (error) *error = ERROR_NO_MORE_ITEMS;
    return nullptr;
  }

  struct ConfigFree {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
  };

  friend class LibusbTransfer;
  // Keeps the context and its event thread running while a device is open, even after the bus
  // object is gone.
  std::shared_ptr<Context> ctx_;
  libusb_device_handle* h_;
  int iface_;
  std::unique_ptr<libusb_config_descriptor, ConfigFree> config_;
  std::mutex mu_;
  std::condition_variable idle_;
  // Plain pointers are enough: each entry is erased before Callback gives up its reference.
  std::set<LibusbTransfer*> pending_;
  PipePolicies policies_;
};

void LibusbTransfer::Cancel() {
  // Callback needs this mutex before it frees the transfer, so raw cannot vanish during the call.
  // After completion, cancelling does nothing.
  std::lock_guard<std::mutex> tl(mu);
  if (raw && submitted) libusb_cancel_transfer(raw);
}

class LibusbBus : public Bus {
 public:
  explicit LibusbBus(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}

  // Lists each device whose descriptor can be read, with the functions of a composite one right
  // behind it. False means that libusb could not list at all.
  bool List(std::vector<DeviceNode>* out) override {
    out->clear();
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_->ctx, &list);
    if (n < 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device* dev = list[i];
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
      const std::string loc = Location(dev);
      // Every device has its own path, composite or not; only a single-function device is itself
      // an interface to open, the functions of a composite one are listed after it.
      DeviceNode parent;
      parent.vid = dd.idVendor;
      parent.pid = dd.idProduct;
      parent.hardwareIds = {HardwareId(dd.idVendor, dd.idProduct, dd.bcdDevice)};
      parent.path = InterfacePath(dd.idVendor, dd.idProduct, -1, loc);
      libusb_config_descriptor* c = nullptr;
      std::vector<DeviceNode> functions;
      // A device without an active configuration is still listed, but with no compatible ids and
      // no interface GUID.
      if (libusb_get_active_config_descriptor(dev, &c) == 0 && c) {
        if (c->bNumInterfaces == 1 && c->interface[0].num_altsetting > 0) {
          const libusb_interface_descriptor& d = c->interface[0].altsetting[0];
          parent.compatibleIds = {ClassCompatibleId(d.bInterfaceClass, d.bInterfaceSubClass, d.bInterfaceProtocol)};
          parent.interfaceGuids = kWinUsbInterfaceGuid;
        } else {
          parent.compatibleIds = {"USB\\COMPOSITE"};
          for (int k = 0; k < c->bNumInterfaces; ++k) {
            if (c->interface[k].num_altsetting < 1) continue;
            const libusb_interface_descriptor& d = c->interface[k].altsetting[0];
            DeviceNode f;
            f.vid = dd.idVendor;
            f.pid = dd.idProduct;
            f.hardwareIds = {FunctionHardwareId(dd.idVendor, dd.idProduct, d.bInterfaceNumber)};
            f.compatibleIds = {ClassCompatibleId(d.bInterfaceClass, d.bInterfaceSubClass, d.bInterfaceProtocol)};
            f.path = InterfacePath(dd.idVendor, dd.idProduct, d.bInterfaceNumber, loc);
            f.interfaceGuids = kWinUsbInterfaceGuid;
            functions.push_back(std::move(f));
          }
        }
        libusb_free_config_descriptor(c);
      }
      out->push_back(std::move(parent));
      for (auto& f : functions) out->push_back(std::move(f));
    }
    // The 1 also drops the list's reference to each device; nothing kept in out points to them.
    libusb_free_device_list(list, 1);
    return true;
  }

  // Finds the device again from the ids and location in the path, so a path stops working once the
  // device moves to another port.
  std::unique_ptr<Device> Open(const std::string& path, int* error) override {
    uint16_t vid = 0, pid = 0;
    int iface = 0;
    std::string loc;
    if (!ParseInterfacePath(path, &vid, &pid, &iface, &loc)) {
      if (error) *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    // A negative number names no particular function; the first interface is used.
    if (iface < 0) iface = 0;
    libusb_device* dev = Find(vid, pid, loc);
    if (!dev) {
      if (error) *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    libusb_device_handle* h = nullptr;
    int rc = libusb_open(dev, &h);
    // The open handle holds its own reference, so the one from Find is given back whether or not
    // opening worked.
    libusb_unref_device(dev);
    if (rc != 0) {
      if (error) *error = MapError(rc);
      return nullptr;
    }
    // Lets the claim below detach a kernel driver from the interface, and gives it back on
    // release. The result is ignored, as not every platform supports this.
    libusb_set_auto_detach_kernel_driver(h, 1);
    rc = libusb_claim_interface(h, iface);
    if (rc != 0) {
      libusb_close(h);
      if (error) *error = MapError(rc);
      return nullptr;
    }
    if (error) *error = 0;
    return std::make_unique<LibusbDevice>(ctx_, h, iface);
  }

  // Disable is the sysfs "authorized" switch when it may be written, else a
  // port reset (which re-enumerates the device by itself).
  bool SetEnabled(const std::string& hardwareId, bool enabled, int* error) override {
    std::string loc;
    uint16_t vid = 0, pid = 0;
    libusb_device* dev = FindByHardwareId(hardwareId, &loc, &vid, &pid);
    // A device this bus switched off may be missing from the list, so enabling goes on if its
    // location was remembered.
    if (!dev && !(enabled && disabledBySysfs_.count(hardwareId))) {
      if (error) *error = ERROR_NO_SUCH_DEVINST;
      return false;
    }
    if (enabled) {
      if (dev) libusb_unref_device(dev);
      auto it = disabledBySysfs_.find(hardwareId);
      // Nothing was switched off through sysfs, so there is nothing to undo; after a port reset
      // the device is already back.
      if (it == disabledBySysfs_.end()) return true;
      const bool ok = WriteAuthorized(it->second, "1");
      disabledBySysfs_.erase(it);
      if (!ok && error) *error = ERROR_ACCESS_DENIED;
      return ok;
    }
    if (WriteAuthorized(loc, "0")) {
      libusb_unref_device(dev);
      // The location is kept because enabling may have to reach the sysfs file without finding the
      // device.
      disabledBySysfs_[hardwareId] = loc;
      return true;
    }
    libusb_device_handle* h = nullptr;
    int rc = libusb_open(dev, &h);
    libusb_unref_device(dev);
    if (rc == 0) {
      rc = libusb_reset_device(h);
      libusb_close(h);
      if (rc == LIBUSB_ERROR_NOT_FOUND) rc = 0;  // re-enumerated: the reset did its work
    }
    if (rc != 0 && error) *error = MapError(rc);
    return rc == 0;
  }

 private:
  static bool WriteAuthorized(const std::string& loc, const char* value) {
    std::ofstream f("/sys/bus/usb/devices/" + loc + "/authorized");
    if (!f) return false;
    f << value;
    // The kernel's answer comes only with the real write. Without the flush the text would still
    // sit in the buffer, and a refusal would look like success.
    f.flush();
    return static_cast<bool>(f);
  }

  // Ids and location must all match, which tells two identical devices on different ports apart.
  // The caller has to release the returned device.
  libusb_device* Find(uint16_t vid, uint16_t pid, const std::string& loc) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_->ctx, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == vid && dd.idProduct == pid &&
          Location(list[i]) == loc)
        found = libusb_ref_device(list[i]);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    return found;
  }

  // Several devices may share a hardware id; the first in the list wins. The outputs are written
  // only on a match, and the caller releases the device.
  libusb_device* FindByHardwareId(const std::string& hwid, std::string* loc, uint16_t* vid, uint16_t* pid) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_->ctx, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(list[i], &dd) != 0) continue;
      if (HardwareId(dd.idVendor, dd.idProduct, dd.bcdDevice) == hwid) {
        found = libusb_ref_device(list[i]);
        *loc = Location(list[i]);
        *vid = dd.idVendor;
        *pid = dd.idProduct;
      }
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    return found;
  }

  std::shared_ptr<Context> ctx_;
  // Hardware id to location of the devices switched off here. It lives in memory only and goes
  // with the bus.
  std::map<std::string, std::string> disabledBySysfs_;
};

}  // namespace

std::shared_ptr<Bus> MakeLibusbBus() {
  auto ctx = std::make_shared<Context>();
  if (libusb_init(&ctx->ctx) != 0) {
    // Tells the destructor that there is neither a thread to join nor a context to close.
    ctx->ctx = nullptr;
    return nullptr;
  }
  // The thread gets a plain pointer on purpose: a shared one would keep the context alive from its
  // own thread, and the destructor that stops the loop would not run.
  Context* raw = ctx.get();
  ctx->events = std::thread([raw] {
    while (!raw->stop) {
      // 200,000 microseconds: the wait ends at least this often, so the stop flag is looked at
      // even when no events come.
      timeval tv{0, 200000};
      libusb_handle_events_timeout_completed(raw->ctx, &tv, nullptr);
    }
  });
  return std::make_shared<LibusbBus>(ctx);
}

}  // namespace platform::usb
