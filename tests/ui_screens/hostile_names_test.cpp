// Device names from outside (empty, 10 000 characters, a direction override, markup) wherever a
// screen shows them: drawn as plain text, stripped of control and direction characters, cut, and
// inside their boxes.
#include "tests/ui_screens/screens_fixture.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace screens_test {
namespace {

struct Name {
  const char* what;
  QString name;
  QString shownPart;  // drawn somewhere when the name is shown plain (empty: nothing to look for)
};

std::vector<Name> hostileNames() {
  return {
      {"empty", QString(), QString()},
      {"10 000 characters", QString(10'000, QLatin1Char('W')), QStringLiteral("WWWW")},
      {"a direction override", QStringLiteral("\u202Eevil\u202C Tab"), QStringLiteral("evil")},
      {"markup", QStringLiteral("<b>x</b><img src=x>"), QStringLiteral("<b>x</b>")},
  };
}

// What a view does wrong with outside text, one line each.
QStringList plainFaults(QWidget* view, const Name& n) {
  QStringList faults;
  for (auto* l : view->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(view)) continue;
    const bool rich = l->textFormat() == Qt::RichText || (l->textFormat() != Qt::PlainText && Qt::mightBeRichText(l->text()));
    if (rich) faults << QStringLiteral("a label may show markup: ") + l->text().left(60);
  }
  const QString drawn = testing_support::drawnTextOf(view);
  for (const QChar ch : drawn) {
    const char16_t u = ch.unicode();
    if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || (ch.category() == QChar::Other_Control && u != '\n'))
      faults << QStringLiteral("a control or direction character is drawn: U+%1").arg(int(u), 4, 16, QLatin1Char('0'));
  }
  if (!n.shownPart.isEmpty() && !drawn.contains(n.shownPart)) faults << QStringLiteral("the name is not drawn plain");
  faults << testing_support::textFaults(view);
  return faults;
}

class HostileNamesTest : public ScreensFixture {};

TEST_F(HostileNamesTest, StayPlainCutAndInsideTheirBoxes) {
  const std::vector<Screen> views = {
      {"connection_card", [](ScreensFixture& f) { return static_cast<QWidget*>(f.shell->controlPanel()); }},
      {"connection_list", [](ScreensFixture& f) { return f.openConnection({}); }},
      {"device_page", [](ScreensFixture& f) { return f.openConnection({QStringLiteral("tab-h")}); }, "device"},
      {"quick_menu", [](ScreensFixture& f) { return f.openQuickMenu(app::StreamFunction::camera); }, "qab"},
      {"stream_switch",
       [](ScreensFixture& f) {
         const QString name = f.ctx().sessions->sessions().front().name;
         return f.openStreamSwitch(name, name);
       },
       "dialogs"},
      {"outdated",
       [](ScreensFixture& f) {
         return f.openDialog(app::ui::showOutdatedDeviceDialog(f.window.get(), f.ctx().sessions->sessions().front().name));
       },
       "dialogs"},
  };
  const std::vector<Name> names = hostileNames();
  for (const Name& n : names) {
    connectSession(QStringLiteral("tab-h"), n.name);
    for (const Look& look : {Look{QSize(880, 720), false, true}, Look{QSize(1200, 820), true, false}}) {
      mount(look);
      for (const Screen& s : views) {
        QWidget* view = s.open(*this);
        ASSERT_TRUE(view) << s.name;
        testing_support::shoot(window.get(), look.tag() + QStringLiteral("_name_") + QString::number(&n - names.data()),
                               s.name, look.light);
        const QStringList faults = plainFaults(view, n);
        EXPECT_TRUE(faults.isEmpty()) << n.what << " in the " << s.name << " " << look.text()
                                      << (s.owner ? std::string(" [being built: ") + s.owner + "]" : std::string())
                                      << ":\n  " << faults.join("\n  ").toStdString();
        closeAll();
      }
    }
    ctx().sessions->unregister(QStringLiteral("tab-h"));
    Q_EMIT c->changed();
    settle();
  }
}

}  // namespace
}  // namespace screens_test
