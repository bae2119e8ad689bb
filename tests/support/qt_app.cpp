#include "tests/support/qt_app.h"

#include "app/common/ui_language.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>

namespace testing_support {

QApplication* qtApp() {
  static int argc = 1;
  static char arg0[] = "qel-test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return app;
}

bool runUntil(const std::function<bool()>& cond, int limitMs) {
  qtApp();
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limitMs) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!cond()) QThread::usleep(200);
  }
  return true;
}

void spin(int turns) {
  qtApp();
  for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void settle() {
  spin();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  spin();
}

English::English() : was(app::S::english) { app::S::english = true; }
English::~English() { app::S::english = was; }

}  // namespace testing_support
