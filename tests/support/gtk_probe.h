#pragma once
// A GTK 4 window of one colour made fullscreen on a monitor of a private GNOME desktop
// (tests/mutter_e2e/gtk_probe.py); what it prints is what it got: its size, presses, touches.
// Lifetime: the object owns the window's process; Stop (or the destructor) ends it.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/private_mutter.h"

namespace testing_support {

class GtkProbe {
 public:
  GtkProbe() = default;
  ~GtkProbe() { Stop(); }
  GtkProbe(const GtkProbe&) = delete;
  GtkProbe& operator=(const GtkProbe&) = delete;

  // Opens it on the desktop's monitor of connector, painted rrggbb, writing into dir (its "out"
  // and "err"); false when there is no python3.
  bool Start(const PrivateMutter& gnome, const std::string& connector, const std::string& rrggbb,
             const std::filesystem::path& dir);
  void Stop();
  bool running() const { return pid_ > 0; }

  // The line it prints once it is width x height.
  static std::string SizeLine(int width, int height);
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace testing_support
