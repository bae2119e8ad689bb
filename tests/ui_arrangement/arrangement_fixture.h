#pragma once
// The arrangement's widgets in a window of their own, on a manual clock with reduced motion and
// English texts, against the scripted controller.
#include "app/ui/motion/core/qel_motion.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/ui_arrangement/fake_arrangement_source.h"

#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace ui_arrangement {

class ArrangementUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
  }
  void TearDown() override {
    window.reset();
    testing_support::settle();
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
  }
  // A window of that size with an empty column for the widget under test.
  QVBoxLayout* openWindow(int width, int height) {
    window = std::make_unique<QWidget>();
    window->resize(width, height);
    auto* col = new QVBoxLayout(window.get());
    col->setContentsMargins(0, 0, 0, 0);
    return col;
  }
  void showWindow() {
    window->show();
    testing_support::settle();
  }

  const QString A = QStringLiteral("\\\\.\\DISPLAY1");
  const QString B = QStringLiteral("\\\\.\\DISPLAY2");
  testing_support::ManualClock clock;
  FakeArrangementSource src{clock};
  std::unique_ptr<QWidget> window;
  testing_support::English english;
};

}  // namespace ui_arrangement
