#pragma once
// The desktop's colour scheme: the GSettings key color-scheme of the schema
// org.gnome.desktop.interface ("default", "prefer-dark" or "prefer-light").
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The key's value; none when the schema or the key is not installed.
std::optional<std::string> ReadColorScheme();

// Calls changed whenever the key changes, on the thread that runs GLib's default main context
// (Qt's main thread), until the watch is destroyed there. Nothing is watched when the schema or
// the key is not installed.
class ColorSchemeWatch {
 public:
  explicit ColorSchemeWatch(std::function<void()> changed);
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

 private:
  static void OnChanged(void* settings, const char* key, void* self);
  std::function<void()> changed_;
  void* settings_ = nullptr;
};

}  // namespace platform
