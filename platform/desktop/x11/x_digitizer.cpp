/*
 * Turns a tablet's touch and pen input into pointer input on the virtual monitor, in one of two
 * ways. For devices the X server already knows, a matrix property is written to each matching one;
 * a background thread writes it again whenever the server reports a change and reconnects after
 * losing the server. For raw reports, each one is first reduced to a pointer step, then scaled to
 * the monitor, and then sent as a move followed by a button change. That second path runs under
 * one mutex, because contact tracking, the held button and the connection must stay in step.
 */
#include "platform/desktop/x11/x_digitizer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/desktop/pointer/x_input.h"
#include "platform/display/x11/outputs/x_topology.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/x_reply.h"

namespace platform::desktop::x11 {
namespace {

namespace dx11 = display::x11;

constexpr double kLogicalMax = 32767.0;  // the digitizer's coordinates, both axes
constexpr uint8_t kTouchReport = 1, kPenReport = 2;
// A touch report is the id, ten slots of kSlotBytes and a contact count: 1 + 10 * 10 + 1 = 102.
constexpr size_t kTouchBytes = 102, kPenBytes = 12;
constexpr size_t kSlotBytes = 10;
constexpr uint8_t kSlotConfidence = 0x01, kSlotTip = 0x02;
constexpr uint8_t kPenTip = 0x01, kPenBarrel = 0x02, kPenInRange = 0x10;
constexpr uint64_t kMonitorFreshMs = 250;

// Low byte first whatever the host's byte order: 0x34 0x12 gives 0x1234.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
  dx11::Reply<xcb_intern_atom_reply_t> a(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return a ? a->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Returns 0 without asking the server anything when there is no virtual monitor, -1 when a reply
// is missing, else the number of devices that accepted the matrix.
int BindOn(xcb_connection_t* c, xcb_window_t root, const std::string& prefix, std::string* why) {
  const auto rect = VirtualMonitorRect();
  if (!rect) return 0;
  dx11::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
  const xcb_atom_t ctm = Intern(c, "Coordinate Transformation Matrix");
  const xcb_atom_t floatType = Intern(c, "FLOAT");
  dx11::Reply<xcb_input_xi_query_device_reply_t> devices(
      xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
  if (!g || !ctm || !floatType || !devices) {
    if (why) *why = "the server did not answer for its input devices";
    return -1;
  }
  const Matrix m = MatrixOnto(*rect, g->width, g->height);
  int bound = 0;
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
    const xcb_input_xi_device_info_t* d = it.data;
    if (d->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && d->type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) continue;
    const std::string name(xcb_input_xi_device_info_name(d), xcb_input_xi_device_info_name_length(d));
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // The checked request waits for the server's verdict on each device, so one that vanished
    // since the query is skipped and the rest are still bound.
    xcb_generic_error_t* e = xcb_request_check(
        c, xcb_input_xi_change_property_checked(c, d->deviceid, XCB_PROP_MODE_REPLACE, 32, ctm, floatType, 9, m.m));
    if (e) {
      std::free(e);
      continue;
    }
    ++bound;
  }
  return bound;
}

}  // namespace

std::optional<display::Rect> VirtualMonitorRect() {
  for (const auto& d : display::Read().displays)
    if (d.virtualMonitor && d.active) return d.Bounds();
  return std::nullopt;
}

// Example: a 1920x1080 monitor at left 1920 of a 3840x1080 screen gives m[0] = 0.5, m[2] = 0.5,
// m[4] = 1, m[5] = 0, so x = 0.5 becomes 0.75, pixel 2880, the monitor's middle. A screen without
// size yields the identity.
Matrix MatrixOnto(const display::Rect& r, int32_t screenWidth, int32_t screenHeight) {
  Matrix out;
  if (screenWidth <= 0 || screenHeight <= 0) return out;
  const float w = static_cast<float>(screenWidth), h = static_cast<float>(screenHeight);
  out.m[0] = static_cast<float>(r.right - r.left) / w;
  out.m[2] = static_cast<float>(r.left) / w;
  out.m[4] = static_cast<float>(r.bottom - r.top) / h;
  out.m[5] = static_cast<float>(r.top) / h;
  return out;
}

int BindInputDevices(const std::string& namePrefix, std::string* why) {
  auto conn = dx11::Connection::Open(dx11::ServerName(), why);
  if (!conn) return -1;
  // The reply belongs to the xcb connection and must not be freed.
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn->get(), &xcb_input_id);
  if (!xi || !xi->present) {
    if (why) *why = "the server has no XInput";
    return -1;
  }
  dx11::Reply<xcb_input_xi_query_version_reply_t> v(
      xcb_input_xi_query_version_reply(conn->get(), xcb_input_xi_query_version(conn->get(), 2, 0), nullptr));
  if (!v || v->major_version < 2) {
    if (why) *why = "the server has no XInput 2";
    return -1;
  }
  return BindOn(conn->get(), conn->root(), namePrefix, why);
}

// ---- the binding ----

XDigitizerBinding::XDigitizerBinding(std::string namePrefix) : prefix_(std::move(namePrefix)) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

// The order matters: wake the thread, join it, and only then close the descriptor it polls. The
// thread never reads the eventfd, so the signal stays visible to whichever poll comes next.
XDigitizerBinding::~XDigitizerBinding() {
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

void XDigitizerBinding::Run() {
  for (;;) {
    std::string why;
    auto conn = dx11::Connection::Open(dx11::ServerName(), &why);
    const xcb_query_extension_reply_t* xi = conn ? xcb_get_extension_data(conn->get(), &xcb_input_id) : nullptr;
    if (conn && xi && xi->present) {
      xcb_connection_t* c = conn->get();
      std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr));
      // Devices that come and go, and the monitors' changes.
      struct {
        // The request reads the mask words directly behind the head, so bits must stay right after
        // it.
        xcb_input_event_mask_t head;
        uint32_t bits;
      } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
      xcb_input_xi_select_events(c, conn->root(), 1, &mask.head);
      conn->SelectRandrEvents();
      BindOn(c, conn->root(), prefix_, nullptr);
      while (!conn->Broken()) {
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
        bool changed = false;
        // The whole queue is drained first, so a burst of events costs a single rebind.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
          changed = true;
          std::free(e);
        }
        if (changed) BindOn(c, conn->root(), prefix_, nullptr);
      }
    }
    // No server now: look again in a while.
    pollfd wake{wake_, POLLIN, 0};
    if (::poll(&wake, 1, 1000) > 0) return;
  }
}

// ---- the reports ----

PointerStep DigitizerReports::Take(const uint8_t* bytes, size_t length) {
  PointerStep step;
  if (!bytes || length == 0) return step;
  if (bytes[0] == kTouchReport && length == kTouchBytes) {
    // Clamped so that a larger count cannot lead past the slots: the tenth starts at byte 91 and
    // ends at 100, just before the count.
    const size_t count = std::min<size_t>(bytes[kTouchBytes - 1], 10);
    // A contact that is down; an unconfident one is cancelled.
    auto down = [](const uint8_t* s) { return (s[0] & kSlotTip) && (s[0] & kSlotConfidence); };
    const uint8_t* follow = nullptr;
    // The followed contact is sought by id, not by slot position; one missing from the report
    // counts as lifted.
    for (size_t i = 0; i < count && touchId_ >= 0; ++i) {
      const uint8_t* s = bytes + 1 + i * kSlotBytes;
      if (s[1] == touchId_) follow = down(s) ? s : nullptr;
    }
    // The contact the pointer followed lifted: the button goes up, and another contact leads
    // from the next report on.
    const bool lifted = touchId_ >= 0 && !follow;
    // Example: contact 3 lifts while 5 stays down. This report yields no move and drops the touch
    // button; the next one picks 5 and presses again at its position.
    if (!follow) {
      touchId_ = -1;
      touchButton_ = 0;
      for (size_t i = 0; i < count && !follow && !lifted; ++i) {
        const uint8_t* s = bytes + 1 + i * kSlotBytes;
        if (down(s)) follow = s;
      }
    }
    if (follow) {
      step.move = true;
      step.x = U16(follow + 2);
      step.y = U16(follow + 4);
      touchId_ = follow[1];
      touchButton_ = 1;
    }
  } else if (bytes[0] == kPenReport && length == kPenBytes) {
    const uint8_t b = bytes[1];
    step.move = (b & (kPenInRange | kPenTip)) != 0;
    step.x = U16(bytes + 2);
    step.y = U16(bytes + 4);
    // Flags 0x13 (in range, barrel, tip) give button 3, 0x11 gives 1, and 0x12 only hovers with 0.
    penButton_ = step.move && (b & kPenTip) ? ((b & kPenBarrel) ? 3 : 1) : 0;
  } else {
    return step;
  }
  step.pointer = true;
  // While a contact is followed its button wins, even when the report came from the pen.
  step.button = touchId_ >= 0 ? touchButton_ : penButton_;
  return step;
}

void DigitizerReports::Reset() { *this = DigitizerReports(); }

// ---- the pointer ----

XDigitizerPointer::XDigitizerPointer() = default;

XDigitizerPointer::~XDigitizerPointer() { Release(); }

// Must succeed before input_ is used. On a change of server, input_ goes before the connection it
// was initialised with, and held_ is cleared because the press belonged to the old one.
bool XDigitizerPointer::Ready() {
  const std::string server = dx11::ServerName();
  if (conn_ && !conn_->Serves(server)) {
    input_.reset();
    conn_.reset();
    held_ = 0;
  }
  if (!conn_) {
    std::string why;
    conn_ = dx11::Connection::Open(server, &why);
    if (!conn_) return false;
  }
  if (!input_) {
    auto in = std::make_unique<XInput>();
    if (!in->Init(conn_->get(), conn_->screen())) return false;
    input_ = std::move(in);
  }
  while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
    input_->HandleEvent(e);
    std::free(e);
  }
  return true;
}

// The monitor is cached for kMonitorFreshMs, so a stream of reports does not reread the topology
// each time; a missing monitor is looked up on every call.
bool XDigitizerPointer::Place(uint16_t x, uint16_t y, int32_t* px, int32_t* py) {
  const uint64_t now = NowMs();
  if (!monitor_ || now - monitorAtMs_ >= kMonitorFreshMs) {
    monitor_ = VirtualMonitorRect();
    monitorAtMs_ = now;
  }
  if (!monitor_) return false;
  const display::Rect& r = *monitor_;
  // Raw values can exceed 32767, hence the clamp. Scaling by the size minus one keeps the far edge
  // inside: on a 1920 wide monitor at left 1920, x = 32767 lands on 3839.
  const double fx = std::min(x / kLogicalMax, 1.0), fy = std::min(y / kLogicalMax, 1.0);
  *px = r.left + static_cast<int32_t>(std::lround(fx * std::max(r.right - r.left - 1, 0)));
  *py = r.top + static_cast<int32_t>(std::lround(fy * std::max(r.bottom - r.top - 1, 0)));
  return true;
}

// Releases the old button before pressing the new one, so at most one is down. Callers make sure
// input_ exists.
void XDigitizerPointer::Hold(uint8_t button) {
  if (button == held_) return;
  if (held_) input_->Button(held_, false);
  if (button) input_->Button(button, true);
  held_ = button;
}

void XDigitizerPointer::Report(const uint8_t* bytes, size_t length) {
  std::lock_guard lock(mu_);
  // Taken before the connection is checked, so contact tracking stays current even while the
  // server is unreachable.
  const PointerStep step = reports_.Take(bytes, length);
  if (!step.pointer || !Ready()) return;
  int32_t px = 0, py = 0;
  if (!Place(0, 0, &px, &py)) {
    // No monitor to land on: nothing stays pressed.
    Hold(0);
    input_->Sync();
    return;
  }
  // The move precedes the button change, so a press lands at the new point.
  if (step.move && Place(step.x, step.y, &px, &py)) input_->MoveTo(px, py);
  Hold(step.button);
  input_->Sync();
}

void XDigitizerPointer::Release() {
  std::lock_guard lock(mu_);
  // Forgets the followed contact too; one still down is picked up as new by the next report.
  reports_.Reset();
  if (!held_ || !input_ || !conn_ || conn_->Broken()) {
    held_ = 0;
    return;
  }
  Hold(0);
  input_->Sync();
}

}  // namespace platform::desktop::x11
