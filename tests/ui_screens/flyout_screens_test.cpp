// The tray flyout in both themes and both languages, empty and with devices: no text cut or
// overlapping, device names from outside plain and cut, and Tab never leaving it.
#include "tests/ui_flyout/flyout_fixture.h"
#include "tests/ui_screens/hostile_names.h"

#include "app/common/ui_language.h"
#include "app/ui/theme/qel_theme.h"
#include "tests/support/screenshots.h"
#include "tests/support/text_fit.h"

#include <QPushButton>

#include <cmath>

namespace screens_test {
namespace {

using testing_support::settle;

class FlyoutScreens : public flyout_test::FlyoutTest {
 protected:
  void SetUp() override {
    flyout_test::FlyoutTest::SetUp();
    // show() builds its flyout after this, so the texts measured are laid out in the bundled
    // fonts.
    testing_support::useBundledFonts();
  }
  void TearDown() override {
    // Language and theme are global and every show() changes them, so the defaults, Vietnamese and
    // dark, are restored for other tests.
    app::S::english = false;
    app::QelTheme::apply(app::QelTheme::data(false));
    flyout_test::FlyoutTest::TearDown();
  }
  // A flyout made anew in the look, the window at the flyout's width and the height it reports.
  void show(bool light, bool english) {
    // The old flyout goes before the theme and language change, so the new one is built wholly in
    // the new look and not restyled.
    delete flyout.data();
    settle();
    app::QelTheme::apply(app::QelTheme::data(light));
    app::S::english = english;
    make();
    // The height is rounded up, so 412.3 becomes 413 and the last row loses nothing. Without a
    // reported height the window keeps the one it has.
    if (auto h = flyout->reportedHeight()) window->resize(360, int(std::ceil(*h)));
    flyout->setGeometry(window->rect());
    settle();
  }
};

TEST_F(FlyoutScreens, NoTextIsCutOrOverlapsInEitherThemeOrLanguage) {
  struct State {
    const char* name;
    std::function<void()> setUp;
  };
  // The order matters: both states share one controller and the devices are never removed, so
  // "empty" has to come first. The second state brings in a device of each kind: connected, only
  // paired and only discovered.
  const std::vector<State> states = {
      {"empty", [] {}},
      {"devices",
       [&] {
         connectSession(QStringLiteral("tab-a"), QStringLiteral("Galaxy Tab S9"));
         pairOnly(QStringLiteral("tab-b"), QStringLiteral("Máy tính bảng phòng khách"));
         discover(QStringLiteral("tab-c"), QStringLiteral("Lenovo Tab P12"));
       }},
  };
  for (const State& st : states) {
    st.setUp();
    for (bool light : {false, true})
      for (bool english : {false, true}) {
        show(light, english);
        const QString tag = QStringLiteral("flyout_%1_%2").arg(QString::fromLatin1(st.name), english ? "en" : "vi");
        testing_support::shoot(window.get(), tag, "tray", light);
        EXPECT_EQ(window->width(), 360) << "the flyout cannot keep its width";
        // Without this, a flyout that draws nothing would pass the fit check below.
        EXPECT_FALSE(testing_support::drawnTexts(window.get()).isEmpty());
        testing_support::expectTextsFit(window.get(), tag + (light ? "_light" : "_dark") + " [being built: flyout]");
      }
  }
}

TEST_F(FlyoutScreens, HostileNamesStayPlainCutAndInside) {
  const std::vector<Name> names = hostileNames();
  for (const Name& n : names) {
    connectSession(QStringLiteral("tab-h"), n.name);
    show(false, true);
    // n refers into names, so the pointer difference is its index: the second name gives 1 and a
    // file name of its own.
    testing_support::shoot(window.get(), QStringLiteral("flyout_name_%1").arg(&n - names.data()), "tray", false);
    const QStringList faults = plainFaults(window.get(), n);
    EXPECT_TRUE(faults.isEmpty()) << n.what << " [being built: flyout]:\n  " << faults.join("\n  ").toStdString();
    // Each name uses the same id, so the session has to go before the next one connects.
    ctx().sessions->unregister(QStringLiteral("tab-h"));
    notify();
  }
}

TEST_F(FlyoutScreens, TabNeverLeavesTheFlyout) {
  connectSession(QStringLiteral("tab-a"), QStringLiteral("Galaxy Tab S9"));
  // Stands for the window's other content under the flyout; it has the focus first.
  auto* behind = new QPushButton(QStringLiteral("Behind"), window.get());
  behind->setGeometry(0, 0, 10, 10);
  window->show();
  window->activateWindow();
  behind->setFocus();
  // The test means something only if the focus starts outside the flyout.
  ASSERT_EQ(window->focusWidget(), behind);
  show(false, true);
  bool inside = false;
  int escapes = 0;
  // Thirty steps forward with Tab, then thirty back with Shift+Tab, so a way out in either
  // direction is found.
  for (int i = 0; i < 60; ++i) {
    ui_test::keyInto(window.get(), i < 30 ? Qt::Key_Tab : Qt::Key_Backtab, i < 30 ? Qt::NoModifier : Qt::ShiftModifier);
    QWidget* f = window->focusWidget();
    // Counting escapes alone would also pass if no widget had the focus at all, so the focus must
    // be seen inside the flyout at least once.
    inside = inside || (f && flyout->isAncestorOf(f));
    escapes += f == behind ? 1 : 0;
  }
  EXPECT_TRUE(inside) << "Tab reached nothing in the flyout";
  EXPECT_EQ(escapes, 0) << "the focus went behind the flyout [being built: flyout]";
}

}  // namespace
}  // namespace screens_test
