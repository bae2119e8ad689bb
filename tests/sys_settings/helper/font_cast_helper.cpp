// A process that casts as far as the font smoothing knows: the program's own guard over the
// desktop's settings and the user's preferences is told a cast started. It says "casting" once
// the switch is done and then waits to be killed.
#include "app/services/settings/font_smoothing_guard.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication loop(argc, argv);
  app::FontSmoothingGuard& guard = app::FontSmoothingGuard::instance();
  guard.setStreaming(true);
  std::printf("%s\n", guard.active() ? "casting" : "unchanged");
  std::fflush(stdout);
  return loop.exec();
}
