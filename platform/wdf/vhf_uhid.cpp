/*
 * Registers a virtual HID device with the kernel by writing a create event to /dev/uhid, then
 * carries traffic both ways over that one descriptor. Create starts a reader thread as its last
 * step; the thread waits in Run, passes each event to Answer and writes back any reply. Input
 * reports go the other way, written directly on the caller's thread. The destructor ends the
 * thread through a pipe before it withdraws the device.
 */
#include "platform/wdf/vhf_uhid.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform::vhf::internal {
namespace {

// Succeeds only when the whole event went out in one write; an interrupted write is repeated,
// while a short one counts as failure.
bool WriteEvent(int fd, const uhid_event& ev) {
  for (;;) {
    const ssize_t n = ::write(fd, &ev, sizeof ev);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof ev);
  }
}

}  // namespace

std::unique_ptr<UhidDevice> UhidDevice::Create(const std::vector<uint8_t>& descriptor, uint16_t vendor,
                                               uint16_t product, uint16_t version, const std::string& name,
                                               FeatureFn getFeature, std::string* error) {
  // The upper limit keeps the copy into rd_data within its array and the length within the 16-bit
  // rd_size.
  if (descriptor.empty() || descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
    if (error) *error = "descriptor does not fit";
    return nullptr;
  }
  const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::string("/dev/uhid cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<UhidDevice> dev(new UhidDevice);
  dev->fd_ = fd;
  dev->getFeature_ = std::move(getFeature);
  auto ev = std::make_unique<uhid_event>();
  // Zeroing also terminates the strings below: each strncpy leaves the last byte of its field
  // untouched.
  std::memset(ev.get(), 0, sizeof *ev);
  ev->type = UHID_CREATE2;
  auto& c = ev->u.create2;
  std::strncpy(reinterpret_cast<char*>(c.name), name.c_str(), sizeof c.name - 1);
  std::strncpy(reinterpret_cast<char*>(c.phys), "qel-vhf", sizeof c.phys - 1);
  c.rd_size = static_cast<uint16_t>(descriptor.size());
  c.bus = BUS_VIRTUAL;
  c.vendor = vendor;
  c.product = product;
  c.version = version;
  std::memcpy(c.rd_data, descriptor.data(), descriptor.size());
  if (!WriteEvent(fd, *ev)) {
    if (error) *error = std::string("/dev/uhid refused the device: ") + std::strerror(errno);
    return nullptr;  // the destructor closes the descriptor
  }
  if (::pipe2(dev->wake_, O_CLOEXEC) != 0) {
    if (error) *error = "no wake-up pipe";
    return nullptr;
  }
  // Started last, because Run uses the descriptor, the callback and the pipe. The raw pointer
  // stays valid since the destructor joins the thread.
  dev->thread_ = std::thread([d = dev.get()] { d->Run(); });
  return dev;
}

// The thread is joined before the descriptors close, so Run never polls a closed one. After a
// failed Create there is no thread to join, and descriptors still at -1 are skipped.
UhidDevice::~UhidDevice() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  if (fd_ >= 0) {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    WriteEvent(fd_, ev);
    ::close(fd_);
  }
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

bool UhidDevice::Input(const uint8_t* data, size_t length) {
  if (fd_ < 0 || length > UHID_DATA_MAX) return false;
  uhid_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = UHID_INPUT2;
  ev.u.input2.size = static_cast<uint16_t>(length);
  std::memcpy(ev.u.input2.data, data, length);
  return WriteEvent(fd_, ev);
}

void UhidDevice::Run() {
  auto ev = std::make_unique<uhid_event>();
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the device, so a stop request wins over events still waiting.
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    std::memset(ev.get(), 0, sizeof *ev);
    const ssize_t n = ::read(fd_, ev.get(), sizeof *ev);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    // The same buffer holds request and reply.
    if (Answer(*ev, static_cast<size_t>(n), getFeature_, ev.get())) WriteEvent(fd_, *ev);
  }
}

bool UhidDevice::Answer(const uhid_event& in, size_t size, const FeatureFn& getFeature, uhid_event* reply) {
  // The kernel's requests get an answer; the other events need none. A request cut short
  // is none.
  const size_t header = offsetof(uhid_event, u);
  if (size < header) return false;
  if (in.type == UHID_GET_REPORT) {
    if (size < header + sizeof in.u.get_report) return false;
    // Copied out first, because clearing the reply wipes the request when both share a buffer.
    const auto req = in.u.get_report;
    std::vector<uint8_t> report;
    // A wrong report type, a missing or failing callback, or an oversized report still gets a
    // reply, carrying EIO.
    const bool ok = req.rtype == UHID_FEATURE_REPORT && getFeature && getFeature(req.rnum, &report) &&
                    report.size() <= UHID_DATA_MAX;
    std::memset(reply, 0, sizeof *reply);
    reply->type = UHID_GET_REPORT_REPLY;
    reply->u.get_report_reply.id = req.id;
    reply->u.get_report_reply.err = ok ? 0 : EIO;
    if (ok) {
      reply->u.get_report_reply.size = static_cast<uint16_t>(report.size());
      // An empty report may have no storage at all.
      if (!report.empty()) std::memcpy(reply->u.get_report_reply.data, report.data(), report.size());
    }
    return true;
  }
  if (in.type == UHID_SET_REPORT) {
    // The payload is not needed: with a 4-byte header and 8 bytes of fixed fields, 12 bytes are
    // enough.
    if (size < header + offsetof(uhid_set_report_req, data)) return false;
    const uint32_t id = in.u.set_report.id;
    std::memset(reply, 0, sizeof *reply);
    reply->type = UHID_SET_REPORT_REPLY;
    reply->u.set_report_reply.id = id;
    reply->u.set_report_reply.err = EIO;  // the device takes no output or set-feature reports
    return true;
  }
  return false;
}

}  // namespace platform::vhf::internal
