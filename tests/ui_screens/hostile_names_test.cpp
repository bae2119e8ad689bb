// Device names from outside (empty, 10 000 characters, a direction override, markup, right to left,
// mixed) wherever a screen shows them: drawn as plain text, stripped of control and direction
// characters, cut, inside their boxes, and set apart inside sentences that keep their direction.
#include "tests/ui_screens/hostile_names.h"
#include "tests/ui_screens/screens_fixture.h"

#include <gtest/gtest.h>

namespace screens_test {
namespace {

class HostileNamesTest : public ScreensFixture {};

TEST_F(HostileNamesTest, StayPlainCutAndInsideTheirBoxes) {
  const std::vector<Screen> views = {
      {"connection_card", [](ScreensFixture& f) { return static_cast<QWidget*>(f.shell->controlPanel()); }},
      {"connection_list", [](ScreensFixture& f) { return f.openConnection({}); }},
      {"device_page", [](ScreensFixture& f) { return f.openConnection({QStringLiteral("tab-h")}); }, "device"},
      // The name as a tablet sends it in its pairing request, through the emulator (a HELLO
      // line longer than 4096 bytes is refused, so the long name goes at 3000 characters).
      {"code_page", [](ScreensFixture& f) { return f.openCodePage(f.ctx().sessions->sessions().front().name.left(3000)); }},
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
        // A pairing request without a name is refused at the handshake: there is no page.
        if (n.name.isEmpty() && std::string(s.name) == "code_page") continue;
        QWidget* view = s.open(*this);
        ASSERT_TRUE(view) << s.name;
        testing_support::shoot(window.get(), look.tag() + QStringLiteral("_name_") + QString::number(&n - names.data()),
                               s.name, look.light);
        QStringList faults = plainFaults(view, n);
        faults << sentenceFaults(view, n);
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
