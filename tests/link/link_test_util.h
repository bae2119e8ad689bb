#pragma once
// Event-loop helpers for the link tests.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace link_test {

inline void ensureApp() {
  static int argc = 1;
  static char name[] = "test_link";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs the event loop until pred holds; loopback I/O only, so the bound is generous.
inline bool pumpUntil(const std::function<bool()>& pred, int boundMs = 5000) {
  QDeadlineTimer deadline(boundMs);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Lets queued socket work settle for a few loop turns.
inline void pumpTurns(int turns = 20) {
  for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace link_test
