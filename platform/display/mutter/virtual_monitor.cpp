#include "platform/display/mutter/virtual_monitor.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/display/mutter/monitor_recording.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/pipewire_stream.h"
#include "platform/display/mutter/session_bus.h"

namespace platform::display::mutter {
namespace {

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
// How often the cursor's recording is looked at (and made again once mutter ended it).
constexpr auto kCursorCheck = std::chrono::milliseconds(250);
// A recording made as the monitors change may get no stream: it is made again after this long.
constexpr uint32_t kCursorNodeMs = 1500;
// How long the cursor's recording waits for the monitor's stream to show a new mode.
constexpr auto kModeShown = std::chrono::seconds(3);
// How long after its stream ended mutter may still hold its names on the bus as it ends.
constexpr auto kOwnerGoneSaid = std::chrono::milliseconds(1500);

// mutter (43) runs a virtual monitor at 60 Hz at most: a faster mode is taken at 60.
constexpr uint32_t kFastestHz = 60;

// The modes a virtual monitor's stream carries: those no faster than mutter runs it, and each size
// offered only faster at the fastest rate.
std::vector<Mode> Carried(const std::vector<Mode>& modes) {
  std::vector<Mode> out;
  for (Mode m : modes) {
    if (m.refreshHz > kFastestHz) {
      const bool slower = std::any_of(modes.begin(), modes.end(), [&](const Mode& o) {
        return o.width == m.width && o.height == m.height && o.refreshHz <= kFastestHz;
      });
      if (slower) continue;
      m.refreshHz = kFastestHz;
    }
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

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
  // The mutter that makes the monitor, on this connection: its sessions are of these two.
  vm->bus_ = SessionBus(why);
  if (!vm->bus_) return nullptr;
  vm->owner_ = NameOwner(kRemoteDesktop, why);
  if (vm->owner_.empty()) return nullptr;
  // The screen cast belongs to the remote desktop: input lands in its streams.
  if (!CreateLinkedSessions(&vm->rdSession_, &vm->scSession_, why)) return nullptr;
  GVariant* r = nullptr;
  GVariantBuilder rec;
  g_variant_builder_init(&rec, G_VARIANT_TYPE_VARDICT);
  // The pictures without the cursor: with it as metadata, mutter (43) drops a picture painted just
  // after a cursor-only buffer (too soon after it for the stream's rate) and sends it no later.
  g_variant_builder_add(&rec, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorModeHidden));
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
  vm->mode_ = modes.front();
  vm->offered_ = Carried(modes);
  return vm;
}

VirtualMonitor::~VirtualMonitor() { Close(); }

void VirtualMonitor::Close() {
  // The cursor's recording (stopped only in the mutter that made it), the stream (its PipeWire
  // thread, context and connection end with it), then the session (which takes the monitor away),
  // asked only of the mutter that made it, and only while that one is still there: another mutter
  // may have taken the name and reused the path.
  std::thread keeper;
  std::unique_ptr<MonitorRecording> cursor;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    cursorWake_.notify_all();
    keeper = std::move(cursorKeeper_);
  }
  if (keeper.joinable()) keeper.join();
  {
    std::lock_guard lock(mu_);
    cursor = std::move(cursor_);
  }
  cursor.reset();
  {
    std::unique_ptr<VirtualModeServer> server;
    {
      std::lock_guard lock(mu_);
      server = std::move(modes_);
    }
  }
  stream_.reset();
  if (!rdSession_.empty() && bus_ && !g_dbus_connection_is_closed(bus_)) {
    std::string why;
    // (A bus that did not answer in time says nothing: the stop goes to the unique name, which
    // no other mutter takes.)
    if (OwnerOf(kRemoteDesktop, &why, 1000).value_or(owner_) == owner_) {
      if (GVariant* r = CallOn(bus_, owner_.c_str(), rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                               "Stop", nullptr, nullptr, &why, 2000))
        g_variant_unref(r);
    }
  }
  rdSession_.clear();
  if (bus_) g_clear_object(&bus_);
}

std::string VirtualMonitor::Connector() {
  std::lock_guard lock(mu_);
  return connector_;
}

bool VirtualMonitor::WaitListed(uint32_t ms, std::string* why) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(ms);
  // mutter makes the monitor once its stream is linked to ours, which a session manager does:
  // without one, asked once the stream had a second to be linked, nothing is waited for.
  bool managerAsked = false;
  const auto unlinked = [&](bool manager) {
    unlinked_ = manager ? MonitorLoss::NeverLinked : MonitorLoss::NoSessionManager;
    *why = manager ? "its PipeWire stream was never linked to mutter's"
                   : "its PipeWire stream was never linked to mutter's: no PipeWire session manager (WirePlumber) runs";
    return false;
  };
  for (;;) {
    if (!Connector().empty()) return true;
    if (auto s = CurrentState(why)) {
      for (const auto& c : Connectors(*s))
        if (std::find(before_.begin(), before_.end(), c) == before_.end()) {
          RecordCursor(c);
          std::lock_guard lock(mu_);
          connector_ = c;
          modes_ = std::make_unique<VirtualModeServer>(
              c, offered_, [this](const Mode& m, std::string* failed) { return SetMode(m, failed); });
          return true;
        }
    }
    if (const std::string gone = GoneWhy(); !gone.empty()) {
      *why = gone;
      return false;
    }
    if (Ending()) {
      *why = "the process is ending";
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool linked = stream_ && stream_->Linked();
    if (!linked && !managerAsked && now - start >= std::chrono::seconds(1)) {
      managerAsked = true;
      if (!PipeWireSessionManagerRuns()) return unlinked(false);
    }
    if (now >= until) {
      if (!linked) return unlinked(PipeWireSessionManagerRuns());
      if (why->empty()) *why = "mutter did not list the monitor";
      return false;
    }
    WaitForEvent(100);
  }
}

bool VirtualMonitor::Alive() {
  std::lock_guard lock(checkMu_);
  CheckLocked();
  return gone_.empty();
}

std::string VirtualMonitor::GoneWhy() {
  std::lock_guard lock(checkMu_);
  CheckLocked();
  return gone_;
}

MonitorLoss VirtualMonitor::GoneCause() {
  std::lock_guard lock(checkMu_);
  CheckLocked();
  return cause_;
}

void VirtualMonitor::CheckLocked() {
  if (!gone_.empty()) return;
  if (!bus_ || g_dbus_connection_is_closed(bus_)) {
    gone_ = "the session bus went away";
    cause_ = MonitorLoss::BusGone;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool streaming = stream_ && stream_->Alive();
  if (streaming && now - checkedAt_ < std::chrono::milliseconds(250)) return;
  checkedAt_ = now;
  std::string why;
  const std::optional<std::string> answered = OwnerOf(kRemoteDesktop, &why, 1000);
  if (!answered && g_dbus_connection_is_closed(bus_)) {
    gone_ = "the session bus went away";
    cause_ = MonitorLoss::BusGone;
    return;
  }
  if (answered) unansweredSince_ = {};
  else if (unansweredSince_ == std::chrono::steady_clock::time_point{}) unansweredSince_ = now;
  // A busy bus is asked again at the next check, while the stream runs; one that leaves a stream
  // that ended unanswered a while counts as no owner.
  if (!answered && (streaming || now - unansweredSince_ < kOwnerGoneSaid)) return;
  const std::string owner = answered.value_or(std::string());
  if (owner != owner_) {
    // None, or another mutter since (a new one takes the same names).
    gone_ = owner.empty() ? "the desktop's compositor (mutter) went away" : "the desktop's compositor (mutter) restarted";
    cause_ = owner.empty() ? MonitorLoss::CompositorGone : MonitorLoss::CompositorRestarted;
    return;
  }
  if (streaming) return;
  // mutter's stream ends a moment before the bus says that mutter went away: the stream counts as
  // ended by mutter only once mutter still holds its names a while later.
  if (streamEndedAt_ == std::chrono::steady_clock::time_point{}) streamEndedAt_ = now;
  if (now - streamEndedAt_ < kOwnerGoneSaid) return;
  const bool pipewire = PipeWireAnswers();
  gone_ = pipewire ? "mutter ended the monitor's stream" : "PipeWire went away";
  cause_ = pipewire ? MonitorLoss::StreamEnded : MonitorLoss::PipeWireGone;
}

bool VirtualMonitor::SetMode(const Mode& mode, std::string* why) {
  const std::string connector = Connector();
  if (!stream_ || connector.empty()) {
    *why = "the monitor is not listed";
    return false;
  }
  if (mode.refreshHz > kFastestHz) {
    *why = "mutter runs a virtual monitor at " + std::to_string(kFastestHz) + " Hz at most";
    return false;
  }
  const auto shown = [&] {
    const auto s = CurrentState(why);
    const Monitor* m = s ? s->FindMonitor(connector) : nullptr;
    const MonitorMode* cur = m ? m->Current() : nullptr;
    return cur && cur->width == int32_t(mode.width) && cur->height == int32_t(mode.height) &&
           (mode.refreshHz == 0 || std::abs(cur->refresh - mode.refreshHz) < 0.5);
  };
  if (shown()) return true;
  // A recording of the monitor that is there, ended, or made as its stream takes the new format
  // leaves that stream without pictures in mutter (43): it goes first, and is made again once the
  // stream shows the mode.
  std::unique_ptr<MonitorRecording> cursor;
  {
    std::lock_guard lock(mu_);
    cursorHold_ = CursorHold{mode, stream_->Formats(), std::chrono::steady_clock::now() + kModeShown};
    cursor = std::move(cursor_);
  }
  cursor.reset();
  if (!stream_->Offer({mode}, why)) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  for (;;) {
    if (shown()) return true;
    if (const std::string gone = GoneWhy(); !gone.empty()) {
      *why = gone;
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      *why = "mutter did not show the monitor at " + std::to_string(mode.width) + " x " + std::to_string(mode.height) +
             " at " + std::to_string(mode.refreshHz) + " Hz";
      return false;
    }
    WaitForEvent(100);
  }
}

void VirtualMonitor::SetOffered(const std::vector<Mode>& modes) {
  std::lock_guard lock(mu_);
  offered_ = Carried(modes);
  if (modes_) modes_->Offer(offered_);
}

uint64_t VirtualMonitor::FrameSequence() { return stream_ ? stream_->FrameSequence() : 0; }

bool VirtualMonitor::LatestFrame(uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height, uint32_t* gotWidth,
                                 uint32_t* gotHeight) {
  return stream_ && stream_->LatestFrame(bgra, pitch, width, height, gotWidth, gotHeight);
}

void VirtualMonitor::RecordCursor(const std::string& connector) {
  std::lock_guard lock(mu_);
  if (cursorKeeper_.joinable()) return;
  cursorKeeper_ = std::thread([this, connector] { KeepCursor(connector); });
}

void VirtualMonitor::KeepCursor(const std::string& connector) {
  // mutter ends a monitor's recording whenever the monitors change: it is made again, but not
  // while the monitor takes another mode (see SetMode).
  bool told = false;
  std::unique_lock lock(mu_);
  while (!ending_) {
    if (cursorHold_ && (std::chrono::steady_clock::now() >= cursorHold_->until ||
                        (stream_->Formats() > cursorHold_->formats &&
                         stream_->Shows(cursorHold_->mode.width, cursorHold_->mode.height))))
      cursorHold_.reset();
    if ((!cursor_ || !cursor_->Alive()) && !cursorHold_) {
      lock.unlock();
      std::string why;
      std::unique_ptr<MonitorRecording> rec =
          GoneWhy().empty() ? MonitorRecording::Open(connector, mode_, &why, owner_, kCursorNodeMs, false) : nullptr;
      if (!rec && !told && GoneWhy().empty())
        std::fprintf(stderr, "GNOME desktop: no cursor for %s yet: %s\n", connector.c_str(), why.c_str());
      told = told || !rec;
      std::unique_ptr<MonitorRecording> old;
      lock.lock();
      if (rec && cursorHold_) {
        old = std::move(rec);  // made as the mode changed
      } else if (rec) {
        old = std::move(cursor_);
        cursor_ = std::move(rec);
      }
      // The recording mutter ended goes off the lock (its session's stop is a bus call).
      lock.unlock();
      old.reset();
      lock.lock();
    }
    cursorWake_.wait_for(lock, cursorHold_ ? kCursorCheck / 5 : kCursorCheck, [&] { return ending_; });
  }
}

PipeWireStream& VirtualMonitor::CursorStream() {
  std::lock_guard lock(mu_);
  return cursor_ ? cursor_->Stream() : *stream_;
}

StreamCursor VirtualMonitor::Cursor() { return stream_ ? CursorStream().Cursor() : StreamCursor{}; }

}  // namespace platform::display::mutter

namespace platform::display::mutter {

bool VirtualMonitor::Notify(const char* method, GVariant* params, std::string* why) {
  if (rdSession_.empty()) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    *why = "the monitor's session has ended";
    return false;
  }
  GVariant* r = CallOn(bus_, owner_.c_str(), rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", method,
                       params, nullptr, why);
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
