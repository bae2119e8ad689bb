#include "platform/display/mutter/virtual_monitor.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>

#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/pipewire_stream.h"
#include "platform/display/mutter/session_bus.h"

namespace platform::display::mutter {
namespace {

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";

std::vector<std::string> Connectors(const MonitorsState& s) {
  std::vector<std::string> out;
  for (const auto& m : s.monitors) out.push_back(m.id.connector);
  return out;
}

}  // namespace

std::unique_ptr<VirtualMonitor> VirtualMonitor::Create(const std::vector<Mode>& modes, std::string* why) {
  if (modes.empty()) {
    *why = "the monitor offers no mode";
    return nullptr;
  }
  std::unique_ptr<VirtualMonitor> vm(new VirtualMonitor);
  if (auto s = CurrentState(why)) vm->before_ = Connectors(*s);
  else return nullptr;
  // The screen cast belongs to the remote desktop: input lands in its streams.
  if (!CreateLinkedSessions(&vm->rdSession_, &vm->scSession_, why)) return nullptr;
  GVariant* r = nullptr;
  GVariantBuilder rec;
  g_variant_builder_init(&rec, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&rec, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorModeMetadata));
  g_variant_builder_add(&rec, "{sv}", "is-platform", g_variant_new_boolean(TRUE));
  r = Call(kScreenCast, vm->scSession_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordVirtual",
           g_variant_new("(a{sv})", &rec), "(o)", why);
  if (!r) return nullptr;
  vm->streamPath_ = ReplyPath(r);
  g_variant_unref(r);
  const std::string rd = vm->rdSession_;
  const uint32_t node = StartForPipeWireNode(
      vm->streamPath_,
      [&](std::string* failed) {
        GVariant* started = Call(kRemoteDesktop, rd.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start",
                                 nullptr, nullptr, failed);
        if (started) g_variant_unref(started);
        return started != nullptr;
      },
      10000, why);
  if (!node) return nullptr;
  vm->stream_ = PipeWireStream::Connect(node, modes, false, "QEL virtual monitor", why);
  if (!vm->stream_) return nullptr;
  return vm;
}

VirtualMonitor::~VirtualMonitor() { Close(); }

void VirtualMonitor::Close() {
  // The stream first, then the session (which takes the monitor away).
  stream_.reset();
  if (!rdSession_.empty()) {
    std::string why;
    if (GVariant* r = Call(kRemoteDesktop, rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop",
                           nullptr, nullptr, &why, 2000))
      g_variant_unref(r);
    rdSession_.clear();
  }
}

std::string VirtualMonitor::Connector() {
  std::lock_guard lock(mu_);
  return connector_;
}

bool VirtualMonitor::WaitListed(uint32_t ms, std::string* why) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!Connector().empty()) return true;
    if (auto s = CurrentState(why)) {
      for (const auto& c : Connectors(*s))
        if (std::find(before_.begin(), before_.end(), c) == before_.end()) {
          std::lock_guard lock(mu_);
          connector_ = c;
          return true;
        }
    }
    if (!Alive()) {
      *why = "mutter closed the monitor's stream";
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (why->empty()) *why = "mutter did not list the monitor";
      return false;
    }
    WaitForEvent(100);
  }
}

bool VirtualMonitor::Alive() { return stream_ && stream_->Alive(); }

uint64_t VirtualMonitor::FrameSequence() { return stream_ ? stream_->FrameSequence() : 0; }

bool VirtualMonitor::LatestFrame(uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height, uint32_t* gotWidth,
                                 uint32_t* gotHeight) {
  return stream_ && stream_->LatestFrame(bgra, pitch, width, height, gotWidth, gotHeight);
}

StreamCursor VirtualMonitor::Cursor() { return stream_ ? stream_->Cursor() : StreamCursor{}; }

}  // namespace platform::display::mutter

namespace platform::display::mutter {

bool VirtualMonitor::Notify(const char* method, GVariant* params, std::string* why) {
  if (rdSession_.empty()) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    *why = "the monitor's session has ended";
    return false;
  }
  GVariant* r =
      Call(kRemoteDesktop, rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", method, params, nullptr, why);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

bool VirtualMonitor::TouchDown(uint32_t slot, double x, double y, std::string* why) {
  return Notify("NotifyTouchDown", g_variant_new("(sudd)", streamPath_.c_str(), slot, x, y), why);
}

bool VirtualMonitor::TouchMotion(uint32_t slot, double x, double y, std::string* why) {
  return Notify("NotifyTouchMotion", g_variant_new("(sudd)", streamPath_.c_str(), slot, x, y), why);
}

bool VirtualMonitor::TouchUp(uint32_t slot, std::string* why) {
  return Notify("NotifyTouchUp", g_variant_new("(u)", slot), why);
}

bool VirtualMonitor::PointerMotion(double x, double y, std::string* why) {
  return Notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath_.c_str(), x, y), why);
}

bool VirtualMonitor::PointerButton(int32_t button, bool pressed, std::string* why) {
  return Notify("NotifyPointerButton", g_variant_new("(ib)", button, pressed), why);
}

bool VirtualMonitor::PointerAxis(double dx, double dy, bool finish, std::string* why) {
  // Flags: 1 ends the scroll, 4 says a finger made it (smooth, as a touchpad's).
  const uint32_t flags = (finish ? 1u : 0u) | 4u;
  return Notify("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, flags), why);
}

bool VirtualMonitor::Keysym(uint32_t keysym, bool pressed, std::string* why) {
  return Notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed), why);
}

}  // namespace platform::display::mutter
