#pragma once
// A GTK 4 window of one colour made fullscreen on a monitor of a private GNOME desktop
// (tests/mutter_e2e/gtk_probe.py), or one that changes its colour on asking; what it prints is what it got: its size, presses, touches.
// Lifetime: the object owns the window's process; Stop (or the destructor) ends it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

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
  // Opens tests/mutter_e2e/gtk_colours.py instead: the first of colours (rrggbb each) painted,
  // the next one at each Next(); it prints "colour N" once colour N was drawn.
  bool StartColours(const PrivateMutter& gnome, const std::string& connector, const std::vector<std::string>& colours,
                    const std::filesystem::path& dir);
  void Next();
  void Stop();
  bool running() const { return pid_ > 0; }

  // The line it prints once it is width x height.
  static std::string SizeLine(int width, int height);
  std::string Out() const;
  std::string Err() const;

 private:
  bool Launch(const PrivateMutter& gnome, const char* script, const std::vector<std::string>& args,
              const std::filesystem::path& dir);
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace testing_support
