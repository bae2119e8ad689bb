// The virtual HID framework of the stand-in system: devices, their device
// nodes, report checks, the report sink and the optional uhid device.
#include "platform/wdf/vhf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/system_root.h"
#include "platform/desktop/pointer/mutter_input.h"
#include "platform/desktop/x11/x_digitizer.h"
#include "platform/display/desktop_backend.h"
#include "platform/hid/report_descriptor.h"
#include "platform/setup/device_tree.h"
#include "platform/wdf/framework_internal.h"
#include "platform/wdf/vhf_uhid.h"

using platform::wdf::internal::HostLog;
using platform::wdf::internal::HostTickMs;

namespace {

// Carries a driver's virtual HID reports to the desktop and feature requests back to the driver. A
// device goes through VhfCreate, VhfStart and VhfDelete; in between, VhfReadReportSubmit checks
// each report, appends it to the sink file and hands it to whichever route VhfStart chose. Feature
// requests come from the uhid reader or RequestFeature, pass through GetFeatureLocked to the
// driver's callback, and are answered by VhfAsyncOperationComplete. Handles are raw pointers,
// looked up in lists under g_mutex before use. Where locks nest, g_mutex is taken first, then an
// operation's, gate's or sink's mutex.
constexpr NTSTATUS kStatusInvalidBufferSize = 0xC0000206u;
constexpr uint32_t kSinkMagic = 0x52464856u;  // "VHFR"
constexpr size_t kSinkHeader = 20;             // magic, length, device, tick
constexpr off_t kSinkLimit = 32 << 20;         // a longer sink starts over as reports.old.bin
constexpr const char* kUhidName = "QEL Virtual HID";  // the kernel names its input devices after it

}  // namespace

// Owned through its raw pointer in g_devices from VhfCreate on. It is freed by VhfDelete, or by
// GetFeatureLocked when a callback outlasts a delete that did not wait.
struct VhfDeviceImpl {
  // Given out from 1 at creation and written into each sink record of the device.
  uint32_t number = 0;
  VHF_CONFIG config{};
  // config.ReportDescriptor points into this vector, so it must not change after VhfCreate.
  std::vector<uint8_t> descriptor;
  platform::hid::ParsedDescriptor parsed;
  std::string parentId;
  std::string nodeId;
  std::vector<std::string> collectionIds;
  bool started = false;
  // Set once and never cleared: from then on start, submit, feature requests and a second delete
  // turn the device away, though it is still listed.
  bool deleting = false;
  bool orphaned = false;  // deleted without waiting: the last callback to return frees it
  int inFlight = 0;       // callbacks running
  std::unique_ptr<platform::vhf::internal::UhidDevice> uhid;
  // On the X desktop: the uhid device's input devices bound to the virtual monitor, or, without
  // uhid, the touch and pen reports as the server's pointer there.
  std::unique_ptr<platform::desktop::x11::XDigitizerBinding> binding;
  std::shared_ptr<platform::desktop::x11::XDigitizerPointer> pointer;
  // On the GNOME desktop: the uhid device bound to the virtual monitor through GNOME's settings
  // (a compositor on a seat reads it), or else the touch and pen reports through mutter's remote
  // desktop on that monitor.
  std::unique_ptr<platform::desktop::mutter_input::OutputBinding> gnomeBinding;
  std::shared_ptr<platform::desktop::mutter_input::Digitizer> gnome;
  // Null unless VhfStart chose mutter's remote desktop.
  std::shared_ptr<struct DeliveryGate> gate;
};

// What a device's remote-desktop session says of itself reaches the delivery file while the
// device is started.
struct DeliveryGate {
  // Held across the test of live and the write of the delivery file, so once VhfDelete has cleared
  // live, no late session message can write.
  std::mutex mu;
  bool live = true;
};

// One pending get-feature. GetFeatureLocked owns it and lists it in g_operations for as long as
// the driver may complete it.
struct VhfOperationImpl {
  std::mutex mutex;
  std::condition_variable cv;
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
};

namespace {

std::mutex g_mutex;  // guards the device list, each device's state and the operations
// Notified each time a get-feature callback has been accounted for; VhfDelete waits on it for
// inFlight to reach 0.
std::condition_variable g_idle;
std::vector<VhfDeviceImpl*> g_devices;
uint32_t g_nextNumber = 1;
std::vector<VhfOperationImpl*> g_operations;
std::mutex g_sinkMutex;  // one append at a time, in submission order

// Compares the pointer without following it, so a handle of a freed device is simply not found.
// Needs g_mutex held.
bool Live(VhfDeviceImpl* d) { return d && std::find(g_devices.begin(), g_devices.end(), d) != g_devices.end(); }

std::filesystem::path SinkFile() { return platform::SystemPath("vhf") / "reports.bin"; }
std::filesystem::path DeliveryFile() { return platform::SystemPath("vhf") / "delivery"; }

// What serves the started devices' input, for any process to read.
void WriteDelivery(const std::string& how);

// A compositor of this session reads the kernel's input devices only on a seat; a remote or
// headless one (no seat) never does.
bool SessionHasSeat() {
  const char* seat = std::getenv("XDG_SEAT");
  // An empty XDG_SEAT counts as no seat, just like an unset one.
  return seat && *seat;
}

// An empty text removes the file. Other text goes to a ".part" file that is renamed over the real
// one, so a reader finds either the old state or the new one and no half-written line.
void WriteDelivery(const std::string& how) {
  std::error_code ec;
  if (how.empty()) {
    std::filesystem::remove(DeliveryFile(), ec);
    return;
  }
  const std::filesystem::path file = DeliveryFile();
  const std::filesystem::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << how;
    if (!out) return;
  }
  std::filesystem::rename(part, file, ec);
}

// Least significant byte first, whatever the machine's order: 122 (0x7A) is stored as 7A 00 00 00.
// GetU32 reads the same order back.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Appends one record {magic, record length, device, tick (u64), bytes} with one write.
bool AppendToSink(uint32_t device, const uint8_t* data, size_t length) {
  std::vector<uint8_t> record(kSinkHeader + length);
  const uint64_t tick = HostTickMs();
  PutU32(record.data(), kSinkMagic);
  // The length counts the header too: a 102-byte touch report makes a record of 20 + 102 = 122
  // bytes. ReadSink steps from record to record by this value.
  PutU32(record.data() + 4, static_cast<uint32_t>(record.size()));
  PutU32(record.data() + 8, device);
  PutU32(record.data() + 12, static_cast<uint32_t>(tick));
  PutU32(record.data() + 16, static_cast<uint32_t>(tick >> 32));
  std::memcpy(record.data() + kSinkHeader, data, length);
  // Covers the size check, the rename and the write, so two appends cannot both start the sink
  // over.
  std::lock_guard lock(g_sinkMutex);
  const std::filesystem::path file = SinkFile();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // The size is checked before the append, so a sink just below 33554432 bytes still takes one
  // more record and passes the limit by part of it.
  if (::fstat(fd, &st) == 0 && st.st_size >= kSinkLimit) {
    ::close(fd);
    std::error_code ec;
    // Replaces an earlier reports.old.bin, so one old sink is kept at most. If the rename fails,
    // the reopened file is the same long one and the record is still appended to it.
    std::filesystem::rename(file, file.parent_path() / "reports.old.bin", ec);
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
  }
  const ssize_t n = ::write(fd, record.data(), record.size());
  ::close(fd);
  return n == static_cast<ssize_t>(record.size());
}

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// FNV-1a over 32 bits with ASCII letters raised to upper case, so two spellings of an instance id
// that differ only in case give the same tag.
uint32_t TextHash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= static_cast<uint32_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    h *= 16777619u;
  }
  return h;
}

std::string Usage4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// The device nodes a started virtual HID device brings up: its own beneath the
// driver's device, one per top-level collection beneath that.
void AddNodes(VhfDeviceImpl* d) {
  const std::string tag = Hex8(TextHash(d->parentId));
  char number[16];
  // The first device gets "0000". The remainder keeps the field at four digits, so device 10001
  // gets "0000" again.
  std::snprintf(number, sizeof number, "%04u", (d->number - 1) % 10000);
  const std::string ids = "VID_" + Usage4(d->config.VendorID) + "&PID_" + Usage4(d->config.ProductID);
  const std::string rev = "&REV_" + Usage4(d->config.VersionNumber);
  platform::setup::ChildNode node;
  node.instanceId = "HID\\HID_DEVICE_SYSTEM_VHF\\1&" + tag + "&0&" + number;
  node.parent = d->parentId;
  node.hardwareIds = {"HID\\HID_DEVICE_SYSTEM_VHF", "HID\\" + ids + rev, "HID\\" + ids, "HID_DEVICE_SYSTEM_VHF"};
  int error = 0;
  // Without the device's own node there is no parent for the collections, so none are tried and
  // nodeId stays empty. VhfStart carries on regardless.
  if (!platform::setup::AddChildNode(node, &error)) {
    HostLog("vhf: no device node beneath " + d->parentId + " (error " + std::to_string(error) + ")");
    return;
  }
  d->nodeId = node.instanceId;
  for (size_t i = 0; i < d->parsed.collections.size(); ++i) {
    const auto& tlc = d->parsed.collections[i];
    char col[16];
    // Collections count from 1 here and from 0 in the index below: the first one gets "&COL01" and
    // "0000".
    std::snprintf(col, sizeof col, "&COL%02u", static_cast<unsigned>(i + 1) % 100);
    char index[16];
    std::snprintf(index, sizeof index, "%04u", static_cast<unsigned>(i) % 10000);
    platform::setup::ChildNode c;
    c.instanceId = "HID\\HID_DEVICE_SYSTEM_VHF" + std::string(col) + "\\2&" + tag + "&0&" + index;
    c.parent = d->nodeId;
    c.hardwareIds = {"HID\\HID_DEVICE_SYSTEM_VHF" + std::string(col), "HID\\" + ids + rev + col,
                     "HID\\" + ids + col, "HID_DEVICE_UP:" + Usage4(tlc.usagePage) + "_U:" + Usage4(tlc.usage),
                     "HID_DEVICE"};
    // A collection that fails is logged and left out of collectionIds; the others still get their
    // nodes.
    if (platform::setup::AddChildNode(c, &error))
      d->collectionIds.push_back(c.instanceId);
    else
      HostLog("vhf: no device node for collection " + std::to_string(i + 1) + " (error " + std::to_string(error) +
              ")");
  }
}

// Does nothing when AddNodes failed or the nodes were already removed. The ids are cleared even if
// the removal fails, so it is not tried twice.
void RemoveNodes(VhfDeviceImpl* d) {
  if (d->nodeId.empty()) return;
  int error = 0;
  if (!platform::setup::RemoveChildNode(d->nodeId, &error))
    HostLog("vhf: device node " + d->nodeId + " not removed (error " + std::to_string(error) + ")");
  d->nodeId.clear();
  d->collectionIds.clear();
}

// Runs the driver's get-feature callback for the device (locked: g_mutex held
// on entry and exit, released around the callback).
NTSTATUS GetFeatureLocked(std::unique_lock<std::mutex>& lock, VhfDeviceImpl* d, uint8_t reportId,
                          size_t bufferLength, std::vector<uint8_t>* report) {
  if (!d->config.EvtVhfAsyncOperationGetFeature) return STATUS_NOT_SUPPORTED;
  // Counted before the lock is let go: while inFlight is above 0, VhfDelete either waits or leaves
  // the freeing to this call.
  ++d->inFlight;
  auto op = std::make_unique<VhfOperationImpl>();
  g_operations.push_back(op.get());
  std::vector<uint8_t> buffer(bufferLength, 0);
  // Built of max_align_t so that the driver can place any ordinary type in it. The size is rounded
  // up and one element added: if max_align_t takes 32 bytes, a context of 40 gives (40 + 31) / 32
  // + 1 = 3 elements. A size of 0 still makes one, but the driver is then passed null.
  std::vector<std::max_align_t> opContext(
      (d->config.OperationContextSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1);
  HID_XFER_PACKET packet{buffer.data(), static_cast<ULONG>(buffer.size()), reportId};
  // Copied out, with the client context, while the lock still guards the device's config.
  const auto callback = d->config.EvtVhfAsyncOperationGetFeature;
  void* client = d->config.VhfClientContext;
  // The callback may complete the operation before it returns, and VhfAsyncOperationComplete takes
  // g_mutex; holding it here would deadlock.
  lock.unlock();
  callback(client, op.get(), d->config.OperationContextSize ? opContext.data() : nullptr, &packet);
  NTSTATUS status;
  {
    std::unique_lock opLock(op->mutex);
    // The driver may complete later from another thread; a second is long enough.
    op->cv.wait_for(opLock, std::chrono::seconds(1), [&] { return op->completed; });
    // Settled here: a completion that arrives after the timeout no longer changes the result.
    status = op->completed ? op->status : STATUS_UNSUCCESSFUL;
  }
  // Taken only after the operation's mutex is released. VhfAsyncOperationComplete locks g_mutex
  // first and then the operation, so the opposite order here could deadlock.
  lock.lock();
  // Must come before op is freed at return. A driver that completes later is not found in the list
  // and gets STATUS_INVALID_PARAMETER.
  g_operations.erase(std::remove(g_operations.begin(), g_operations.end(), op.get()), g_operations.end());
  --d->inFlight;
  g_idle.notify_all();
  if (status == STATUS_UNSUCCESSFUL && !op->completed) HostLog("vhf: the driver did not complete a get-feature");
  // Success hands over the whole buffer at the length asked for, not only the part the driver
  // filled; failure gives an empty report.
  if (report) *report = NT_SUCCESS(status) ? buffer : std::vector<uint8_t>();
  // VhfDelete has already returned without waiting, so the last callback frees the device. Nothing
  // after this may use d.
  if (d->orphaned && d->inFlight == 0) {
    g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), d), g_devices.end());
    delete d;
  }
  return status;
}

// The kernel's feature request of a uhid device (its reader thread is joined before the device goes).
bool UhidGetFeature(VhfDeviceImpl* d, uint8_t reportId, std::vector<uint8_t>* report) {
  std::unique_lock lock(g_mutex);
  // VhfDelete clears started before it joins the reader thread, so requests arriving during a
  // delete fail here and do not reach the driver.
  if (!Live(d) || !d->started || d->deleting) return false;
  return NT_SUCCESS(GetFeatureLocked(lock, d, reportId, 64, report));
}

}  // namespace

NTSTATUS VhfCreate(VHF_CONFIG* config, VHFHANDLE* vhfHandle) {
  if (vhfHandle) *vhfHandle = nullptr;
  if (!config || !vhfHandle || config->Size != sizeof(VHF_CONFIG)) return STATUS_INVALID_PARAMETER;
  std::string parent;
  if (!config->FileHandle || !platform::wdf::internal::TargetFileDevice(config->FileHandle, &parent)) {
    HostLog("vhf: create refused: no file handle of an opened target");
    return STATUS_INVALID_PARAMETER;
  }
  if (!config->ReportDescriptor || config->ReportDescriptorLength == 0) {
    HostLog("vhf: create refused: no report descriptor");
    return STATUS_INVALID_PARAMETER;
  }
  // Comes after the argument checks, so a bad config is still refused as such when the options ask
  // for a failure.
  if (const NTSTATUS injected = platform::wdf::internal::CurrentOptions().vhfCreateStatus; !NT_SUCCESS(injected))
    return injected;
  auto d = std::make_unique<VhfDeviceImpl>();
  d->config = *config;
  d->descriptor.assign(config->ReportDescriptor, config->ReportDescriptor + config->ReportDescriptorLength);
  // Points the kept config at the device's own copy, so the caller may free its descriptor after
  // this call. The two pointers below are cleared because nothing is copied for them.
  d->config.ReportDescriptor = d->descriptor.data();
  d->config.InstanceID = nullptr;
  d->config.HardwareIDs = nullptr;
  std::string error;
  if (!platform::hid::ParseReportDescriptor(d->descriptor.data(), d->descriptor.size(), &d->parsed, &error)) {
    HostLog("vhf: create refused: report descriptor: " + error);
    return STATUS_INVALID_PARAMETER;
  }
  // This system knows one virtual HID device: touch (input 1, feature 1), pen (2) and keyboard (3).
  using platform::hid::ReportType;
  const std::map<std::pair<ReportType, uint8_t>, size_t> expected = {{{ReportType::Input, 1}, 102},
                                                                      {{ReportType::Feature, 1}, 2},
                                                                      {{ReportType::Input, 2}, 12},
                                                                      {{ReportType::Input, 3}, 9}};
  // Equal counts rule out extra reports, and the loop finds missing or wrongly sized ones, so only
  // exactly these four reports pass.
  bool matches = d->parsed.usesReportIds && d->parsed.reportBits.size() == expected.size();
  for (const auto& [key, bytes] : expected)
    if (d->parsed.ReportBytes(key.first, key.second) != bytes) matches = false;
  if (!matches) {
    HostLog("vhf: create refused: the descriptor's reports are not those of the virtual HID device");
    return STATUS_INVALID_PARAMETER;
  }
  d->parentId = parent;
  std::lock_guard lock(g_mutex);
  d->number = g_nextNumber++;
  *vhfHandle = d.get();
  // Ownership moves to the list once nothing can refuse the device any more; until then the
  // unique_ptr frees it on each early return.
  g_devices.push_back(d.release());
  return STATUS_SUCCESS;
}

NTSTATUS VhfStart(VHFHANDLE vhfHandle) {
  std::unique_lock lock(g_mutex);
  if (!Live(vhfHandle) || vhfHandle->deleting) return STATUS_INVALID_PARAMETER;
  if (vhfHandle->started) return STATUS_INVALID_DEVICE_STATE;
  // Tested before any node or uhid device is made, so a start refused here leaves nothing to undo.
  if (const NTSTATUS injected = platform::wdf::internal::CurrentOptions().vhfStartStatus; !NT_SUCCESS(injected))
    return injected;
  VhfDeviceImpl* d = vhfHandle;
  AddNodes(d);
  // A real HID device where the system lets us make one; its feature requests reach the driver.
  std::string why;
  // The callback keeps a bare pointer to the device. It stays valid because VhfDelete destroys the
  // uhid device, and so joins its reader, before the device can be freed.
  d->uhid = platform::vhf::internal::UhidDevice::Create(
      d->descriptor, d->config.VendorID, d->config.ProductID, d->config.VersionNumber, kUhidName,
      [d](uint8_t id, std::vector<uint8_t>* out) { return UhidGetFeature(d, id, out); }, &why);
  const auto desktop = platform::display::DesktopBackend();
  const bool onX = desktop == platform::display::Desktop::X11;
  const bool onGnome = desktop == platform::display::Desktop::Mutter;
  std::string delivery;
  if (d->uhid && onX) {
    d->binding = std::make_unique<platform::desktop::x11::XDigitizerBinding>(kUhidName);
    delivery = "device";
  } else if (onX) {
    d->pointer = std::make_shared<platform::desktop::x11::XDigitizerPointer>();
    delivery = "pointer";
  } else if (d->uhid && onGnome && SessionHasSeat()) {
    d->gnomeBinding =
        std::make_unique<platform::desktop::mutter_input::OutputBinding>(d->config.VendorID, d->config.ProductID);
    delivery = "gnome-device";
  } else if (onGnome) {
    // No compositor of this session reads a kernel device: one would only reach another seat's.
    if (d->uhid) HostLog("vhf: this GNOME session has no seat: touch and pen go through mutter's remote desktop");
    d->uhid.reset();
    // Shared with the session's callback, so the gate remains valid for a late message even after
    // the device itself is freed.
    auto gate = std::make_shared<DeliveryGate>();
    d->gate = gate;
    d->gnome = std::make_shared<platform::desktop::mutter_input::Digitizer>([gate](bool serving) {
      std::lock_guard lock(gate->mu);
      if (!gate->live) return;
      WriteDelivery(serving ? "remote-desktop" : "remote-desktop-waiting");
      HostLog(serving ? "vhf: touch and pen reach mutter through a remote-desktop session on the virtual monitor"
                      : "vhf: mutter's remote-desktop session for touch and pen ended");
    });
  } else if (d->uhid) {
    delivery = "device-unbound";
  }
  // Without uhid nothing changes at the next start: said once for the run.
  static std::atomic<bool> uhidAbsenceSaid{false};
  // The exchange comes last, so the flag is used up only when the message is really due.
  if (!d->uhid && !onGnome && !uhidAbsenceSaid.exchange(true)) {
    HostLog("vhf: this system has no uhid device (" + why + (onX ? "): the virtual HID device's touch and pen become "
                                                                   "the X server's pointer on the virtual monitor"
                                                                 : "): the virtual HID device's reports stay in the "
                                                                   "simulated system, no system HID device is made"));
  }
  // The remote-desktop session says when it serves.
  if (d->gnome) {
    // Under the gate: a session that starts serving meanwhile writes after this.
    std::lock_guard gateLock(d->gate->mu);
    WriteDelivery(d->gnome->injector().Serving() ? "remote-desktop" : "remote-desktop-waiting");
  } else {
    // With no uhid device and neither desktop, the text is still empty, which removes the delivery
    // file.
    WriteDelivery(delivery);
  }
  d->started = true;
  return STATUS_SUCCESS;
}

void VhfDelete(VHFHANDLE vhfHandle, BOOLEAN wait) {
  // What the device holds is moved out under the lock and destroyed after it is released. The uhid
  // reader may be inside GetFeatureLocked and needs g_mutex to finish, so joining it under the
  // lock would hang.
  std::unique_ptr<platform::vhf::internal::UhidDevice> uhid;
  std::unique_ptr<platform::desktop::x11::XDigitizerBinding> binding;
  std::shared_ptr<platform::desktop::x11::XDigitizerPointer> pointer;
  std::unique_ptr<platform::desktop::mutter_input::OutputBinding> gnomeBinding;
  std::shared_ptr<platform::desktop::mutter_input::Digitizer> gnome;
  bool anyStarted = false;
  {
    std::lock_guard lock(g_mutex);
    if (!Live(vhfHandle) || vhfHandle->deleting) return;
    vhfHandle->deleting = true;
    vhfHandle->started = false;
    uhid = std::move(vhfHandle->uhid);
    binding = std::move(vhfHandle->binding);
    pointer = std::move(vhfHandle->pointer);
    gnomeBinding = std::move(vhfHandle->gnomeBinding);
    gnome = std::move(vhfHandle->gnome);
    if (vhfHandle->gate) {
      // Waits for a session message that is just being written; later ones see live as false and
      // return.
      std::lock_guard gateLock(vhfHandle->gate->mu);
      vhfHandle->gate->live = false;
    }
    RemoveNodes(vhfHandle);
    // This device's started is already false, so the result speaks for the others: the delivery
    // file goes only when none of them is started.
    for (VhfDeviceImpl* d : g_devices) anyStarted |= d->started;
  }
  uhid.reset();  // joins its reader, which may be inside a callback
  binding.reset();
  // What the pointer holds goes up with the device.
  if (pointer) pointer->Release();
  pointer.reset();
  gnomeBinding.reset();
  if (gnome) gnome->Release();
  gnome.reset();
  if (!anyStarted) WriteDelivery("");
  std::unique_lock lock(g_mutex);
  // Still valid after the unlocked stretch: orphaned is not set yet, so a callback that ended
  // meanwhile did not free the device, and deleting kept other deletes out.
  VhfDeviceImpl* d = vhfHandle;
  if (wait) g_idle.wait(lock, [d] { return d->inFlight == 0; });
  // Read now because the device may be freed before the cleanup is called.
  const auto cleanup = d->config.EvtVhfCleanup;
  void* client = d->config.VhfClientContext;
  if (d->inFlight == 0) {
    g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), d), g_devices.end());
    delete d;
  } else {
    d->orphaned = true;
  }
  lock.unlock();
  // Called without g_mutex, so the driver's cleanup may call back into these functions.
  if (cleanup) cleanup(client);
}

NTSTATUS VhfReadReportSubmit(VHFHANDLE vhfHandle, HID_XFER_PACKET* packet) {
  std::unique_lock lock(g_mutex);
  if (!Live(vhfHandle) || vhfHandle->deleting) return STATUS_INVALID_PARAMETER;
  if (!vhfHandle->started) return STATUS_INVALID_DEVICE_STATE;
  if (!packet || !packet->reportBuffer || packet->reportBufferLen == 0) return STATUS_INVALID_PARAMETER;
  const auto& parsed = vhfHandle->parsed;
  // With report ids in use, the first byte of the buffer is the id and has to agree with the
  // packet's reportId.
  const uint8_t id = parsed.usesReportIds ? packet->reportBuffer[0] : 0;
  if (parsed.usesReportIds && packet->reportId != id) return STATUS_INVALID_PARAMETER;
  const size_t expected = parsed.ReportBytes(platform::hid::ReportType::Input, id);
  // An id without an input report is an invalid parameter, while a known id with the wrong length
  // gets the buffer size status: pen (2) has to bring exactly 12 bytes, its id included.
  if (expected == 0) return STATUS_INVALID_PARAMETER;
  if (packet->reportBufferLen != expected) return kStatusInvalidBufferSize;
  if (const NTSTATUS injected = platform::wdf::internal::CurrentOptions().vhfSubmitStatus; !NT_SUCCESS(injected))
    return injected;
  // Recorded before it is delivered: if the append fails, the report reaches no device or pointer
  // and the driver gets an error.
  if (!AppendToSink(vhfHandle->number, packet->reportBuffer, packet->reportBufferLen))
    return STATUS_INSUFFICIENT_RESOURCES;
  if (vhfHandle->uhid) vhfHandle->uhid->Input(packet->reportBuffer, packet->reportBufferLen);
  // The server's pointer and mutter are reached without the devices' lock.
  if (const auto pointer = vhfHandle->pointer) {
    // The shared_ptr taken above keeps the pointer object alive if VhfDelete moves the device's
    // own reference away once the lock is released.
    const std::vector<uint8_t> report(packet->reportBuffer, packet->reportBuffer + packet->reportBufferLen);
    lock.unlock();
    pointer->Report(report.data(), report.size());
  } else if (const auto gnome = vhfHandle->gnome) {
    const std::vector<uint8_t> report(packet->reportBuffer, packet->reportBuffer + packet->reportBufferLen);
    lock.unlock();
    gnome->Report(report.data(), report.size());
  }
  return STATUS_SUCCESS;
}

NTSTATUS VhfAsyncOperationComplete(VHFOPERATIONHANDLE op, NTSTATUS completionStatus) {
  std::lock_guard lock(g_mutex);
  // The list is searched before the handle is followed, so an operation that has timed out and
  // been freed is refused.
  if (!op || std::find(g_operations.begin(), g_operations.end(), op) == g_operations.end())
    return STATUS_INVALID_PARAMETER;
  std::lock_guard opLock(op->mutex);
  // The first completion counts; a second one changes nothing and gets
  // STATUS_INVALID_DEVICE_STATE.
  if (op->completed) return STATUS_INVALID_DEVICE_STATE;
  op->completed = true;
  op->status = completionStatus;
  op->cv.notify_all();
  return STATUS_SUCCESS;
}

namespace platform::vhf {

// Sequence numbers are positions in the present file, counted from 0, so they begin again after
// ClearSink or when the sink starts over. A missing file gives an empty list.
std::vector<SinkReport> ReadSink(uint64_t fromSequence) {
  std::vector<SinkReport> out;
  std::ifstream in(SinkFile(), std::ios::binary);
  if (!in) return out;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t sequence = 0;
  // The subtraction cannot wrap, because pos moves only by lengths found to fit in the rest.
  // Refusing lengths below the header also keeps the loop moving: a length of 0 would stay on one
  // record for good.
  for (size_t pos = 0; bytes.size() - pos >= kSinkHeader; ++sequence) {
    const uint8_t* p = bytes.data() + pos;
    const uint32_t length = GetU32(p + 4);
    // A record still being written (or a damaged tail) ends the reading.
    if (GetU32(p) != kSinkMagic || length < kSinkHeader || length > bytes.size() - pos) break;
    if (sequence >= fromSequence) {
      SinkReport r;
      r.sequence = sequence;
      r.device = GetU32(p + 8);
      r.tickMs = uint64_t(GetU32(p + 12)) | uint64_t(GetU32(p + 16)) << 32;
      r.bytes.assign(p + kSinkHeader, p + length);
      out.push_back(std::move(r));
    }
    pos += length;
  }
  return out;
}

// Returns an empty string when no delivery file exists, as after the last started device is
// deleted.
std::string Delivery() {
  std::ifstream in(DeliveryFile());
  std::string how;
  std::getline(in, how);
  return how;
}

void ClearSink() {
  std::lock_guard lock(g_sinkMutex);
  std::error_code ec;
  std::filesystem::remove(SinkFile(), ec);
}

// Copies the data out under the lock, so the result stays usable after the devices are gone. The
// order is that of creation.
std::vector<DeviceInfo> StartedDevices() {
  std::lock_guard lock(g_mutex);
  std::vector<DeviceInfo> out;
  for (VhfDeviceImpl* d : g_devices) {
    if (!d->started) continue;
    DeviceInfo i;
    i.number = d->number;
    i.parentInstanceId = d->parentId;
    i.instanceId = d->nodeId;
    i.collectionIds = d->collectionIds;
    i.vendorId = d->config.VendorID;
    i.productId = d->config.ProductID;
    i.version = d->config.VersionNumber;
    i.containerId = d->config.ContainerID;
    i.descriptorLength = d->descriptor.size();
    out.push_back(std::move(i));
  }
  return out;
}

// Here number is a position from 0 among the started devices, in the order StartedDevices lists
// them, not the number in DeviceInfo. If devices 1 and 3 are started, 1 selects device 3 and 2
// gives STATUS_NO_SUCH_DEVICE.
NTSTATUS RequestFeature(uint32_t number, uint8_t reportId, size_t bufferLength, std::vector<uint8_t>* report) {
  if (report) report->clear();
  std::unique_lock lock(g_mutex);
  std::vector<VhfDeviceImpl*> started;
  for (VhfDeviceImpl* d : g_devices)
    if (d->started && !d->deleting) started.push_back(d);
  if (number >= started.size()) return STATUS_NO_SUCH_DEVICE;
  return GetFeatureLocked(lock, started[number], reportId, bufferLength, report);
}

}  // namespace platform::vhf
