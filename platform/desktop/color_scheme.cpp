/*
 * Reads the desktop's colour scheme once, or keeps a GSettings object open whose change signal
 * runs the caller's callback. The watch owns one reference to that object from constructor to
 * destructor and hands itself to the signal as its data.
 */
#include "platform/desktop/color_scheme.h"

#include <gio/gio.h>

#include <utility>

#include "platform/desktop/desktop_settings.h"

namespace platform {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "color-scheme";

GSettings* SchemeSettings() { return OpenDesktopSettings(kSchema, kKey); }

}  // namespace

std::optional<std::string> ReadColorScheme() { return ReadDesktopSetting(kSchema, kKey); }

ColorSchemeWatch::ColorSchemeWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  GSettings* settings = SchemeSettings();
  if (!settings) return;
  settings_ = settings;
  g_signal_connect(settings, (std::string("changed::") + kKey).c_str(), G_CALLBACK(&ColorSchemeWatch::OnChanged),
                   this);
  // GSettings says a key changed only once it was read.
  g_free(g_settings_get_string(settings, kKey));
}

ColorSchemeWatch::~ColorSchemeWatch() {
  if (!settings_) return;
  // Disconnecting comes before the unref: if something else still holds the object, a later signal
  // would call into a destroyed watch.
  g_signal_handlers_disconnect_by_data(settings_, this);
  g_object_unref(settings_);
}

void ColorSchemeWatch::OnChanged(void*, const char*, void* self) {
  auto* watch = static_cast<ColorSchemeWatch*>(self);
  if (watch->changed_) watch->changed_();
}

}  // namespace platform
