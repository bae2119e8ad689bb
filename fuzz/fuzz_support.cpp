#include "fuzz/fuzz_support.h"

#include <QCoreApplication>

namespace fuzz {

void initQt() {
  static int argc = 1;
  static char name[] = "qel-fuzz";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return;
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  new QCoreApplication(argc, argv);  // lives for the whole process
}

}  // namespace fuzz
