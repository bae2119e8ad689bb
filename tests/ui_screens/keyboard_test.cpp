// While a dialog or window is open over the host screen, the keyboard stays in it: Tab and
// Shift+Tab typed into the window never move the focus to a widget behind it.
#include "tests/ui_screens/screens_fixture.h"
#include "tests/ui/window_keys.h"

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

namespace screens_test {
namespace {

// Opens each route of the table over a newly mounted host screen, types 30 Tabs and then 30
// Shift+Tabs into the window, and counts how often the focus lands on a widget outside the route.
// A plain button parented to the shell plays the host screen and holds the focus before the route
// opens. The table's lambdas act on the fixture they are given, so mount() has to run before
// open(); closeAll() then takes the route away.
std::vector<Screen> overlays() {
  return {
      {"settings", [](ScreensFixture& f) { return f.openDialog(app::ui::showQelSettingsDialog(f.window.get(), *f.c)); }},
      {"info", [](ScreensFixture& f) { return f.openDialog(app::ui::showQelInfoDialog(f.window.get(), [] {})); }},
      {"licences", [](ScreensFixture& f) { return f.openDialog(app::ui::showQelLicensesDialog(f.window.get())); }},
      {"update", [](ScreensFixture& f) { return f.openDialog(app::ui::showUpdateDialog(f.window.get(), *f.c)); }},
      {"report", [](ScreensFixture& f) { return f.openDialog(app::ui::showQelReportDialog(f.window.get(), *f.c)); }},
      {"close", [](ScreensFixture& f) { return f.openDialog(app::ui::showCloseDialog(f.window.get(), [](bool, bool) {})); }},
      {"stream switch", [](ScreensFixture& f) { return f.openStreamSwitch(QStringLiteral("Tab B"), QStringLiteral("Tab A")); }},
      {"outdated",
       [](ScreensFixture& f) { return f.openDialog(app::ui::showOutdatedDeviceDialog(f.window.get(), QStringLiteral("Tab B"))); }},
      {"connection list", [](ScreensFixture& f) { return f.openConnection({}); }},
      {"device page", [](ScreensFixture& f) { return f.openConnection({QStringLiteral("tab-a")}); }},
      {"connection code page", [](ScreensFixture& f) { return f.openCodePage(); }},
      {"connection qr", [](ScreensFixture& f) { return f.openConnection({std::nullopt, false, true}); }},
  };
}

class KeyboardTest : public ScreensFixture {};

TEST_F(KeyboardTest, TabNeverLeavesAnOpenDialogOrWindow) {
  // Connected before the table is used, because the device page is opened by this id.
  connectSession(QStringLiteral("tab-a"), QStringLiteral("Galaxy Tab S9"));
  app::S::english = true;
  for (const Screen& s : overlays()) {
    // Builds a new window and shell, so the button of the turn before is gone with its old parent.
    mount({QSize(1200, 820), false, true});
    // Stands for the host screen's controls: it has the focus when the dialog opens.
    auto* behind = new QPushButton(QStringLiteral("Behind"), shell);
    behind->setGeometry(0, 0, 10, 10);
    behind->show();
    window->activateWindow();
    behind->setFocus();
    // focusWidget() is the window's own record of its focused child, so this start does not depend
    // on the platform activating the window.
    ASSERT_EQ(window->focusWidget(), behind);
    QWidget* route = s.open(*this);
    ASSERT_TRUE(route) << s.name;
    const auto behindHasIt = [&] {
      QWidget* f = window->focusWidget();
      // No focus at all, or focus on the route itself, does not count as behind.
      return f && f != route && !route->isAncestorOf(f);
    };
    int escapes = 0;
    bool inside = false;
    QString where;
    for (int i = 0; i < 60; ++i) {
      ui_test::keyInto(window.get(), i < 30 ? Qt::Key_Tab : Qt::Key_Backtab, i < 30 ? Qt::NoModifier : Qt::ShiftModifier);
      // Stays true once set. Without it, a route that never takes the focus would pass with zero
      // escapes.
      inside = inside || (window->focusWidget() && route->isAncestorOf(window->focusWidget()));
      if (behindHasIt()) {
        ++escapes;
        where = QString::fromLatin1(window->focusWidget()->metaObject()->className()) + QLatin1Char('#') +
                window->focusWidget()->objectName();
      }
    }
    EXPECT_TRUE(inside) << s.name << ": Tab reached nothing in it";
    EXPECT_EQ(escapes, 0) << s.name << ": the focus went behind, to " << where.toStdString();
    closeAll();
  }
}

}  // namespace
}  // namespace screens_test
