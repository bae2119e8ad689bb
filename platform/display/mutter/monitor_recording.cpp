/*
 * Records one monitor through mutter's D-Bus screen-cast interface: it creates a session, asks
 * that session for a stream, starts it, and connects a PipeWire consumer to the resulting node.
 * Each step needs the path or node from the one before. The object holds the session path as soon
 * as there is one, so an early return from a failed step cleans up through the destructor.
 */
#include "platform/display/mutter/monitor_recording.h"

#include <gio/gio.h>

#include "platform/display/mutter/session_bus.h"

namespace platform::display::mutter {
namespace {

constexpr const char* kSession = "org.gnome.Mutter.ScreenCast.Session";
}  // namespace

std::unique_ptr<MonitorRecording> MonitorRecording::Open(const std::string& connector, const Mode& mode,
                                                         std::string* why, const std::string& owner,
                                                         uint32_t nodeMs, bool pictures) {
  std::unique_ptr<MonitorRecording> rec(new MonitorRecording);
  rec->connector_ = connector;
  // One owner is settled here and used for every later call, so the session path is only used with
  // the process that issued it.
  rec->owner_ = owner.empty() ? NameOwner(kScreenCastName, why) : owner;
  if (rec->owner_.empty()) return nullptr;
  const char* to = rec->owner_.c_str();
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  GVariant* r = Call(to, "/org/gnome/Mutter/ScreenCast", kScreenCastName, "CreateSession",
                     g_variant_new("(a{sv})", &props), "(o)", why);
  if (!r) return nullptr;
  rec->session_ = ReplyPath(r);
  g_variant_unref(r);
  // From here on the destructor stops the session, whatever fails next.
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorModeMetadata));
  r = Call(to, rec->session_.c_str(), kSession, "RecordMonitor",
           g_variant_new("(sa{sv})", connector.c_str(), &opts), "(o)", why);
  if (!r) return nullptr;
  const std::string stream = ReplyPath(r);
  g_variant_unref(r);
  const std::string session = rec->session_;
  // The callback captures locals by reference, so it is valid only while Open is running.
  const uint32_t node = StartForPipeWireNode(
      stream,
      [&](std::string* failed) {
        GVariant* started = Call(to, session.c_str(), kSession, "Start", nullptr, nullptr, failed);
        if (started) g_variant_unref(started);
        return started != nullptr;
      },
      nodeMs, why);
  if (!node) return nullptr;
  // mutter's size is the monitor's (its scale may make it another than the mode's).
  rec->stream_ = PipeWireStream::Connect(node, {mode}, true, pictures ? "QEL desktop duplication" : "QEL cursor", why,
                                         pictures);
  if (!rec->stream_) return nullptr;
  return rec;
}

MonitorRecording::~MonitorRecording() {
  // The consumer first, then the session, only in the mutter that made it (one ended already
  // refuses, which changes nothing).
  stream_.reset();
  // Empty when Open failed before a session was created, so there is nothing to stop.
  if (session_.empty()) return;
  std::string ignored;
  // A failed lookup counts as an unchanged owner, so Stop is still attempted.
  if (OwnerOf(kScreenCastName, &ignored, 1000).value_or(owner_) != owner_) return;
  if (GVariant* r = Call(owner_.c_str(), session_.c_str(), kSession, "Stop", nullptr, nullptr, &ignored, 2000))
    g_variant_unref(r);
}

}  // namespace platform::display::mutter
