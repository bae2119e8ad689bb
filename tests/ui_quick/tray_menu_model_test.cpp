// The stream keys of the tray's menu: how a key names a function and a device, and what carrying
// it out does on a real controller.
#include "app/ui/shell/quick/tray_menu_model.h"

#include "app/controller/dashboard_controller.h"
#include "tests/controller/device_links_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace app::ui {
namespace {

using testing_support::runUntil;
using testing_support::spin;

TEST(TrayMenuModelTest, KeysNameTheFunctionAndTheWholeId) {
  // The id is appended as it is, so its own colon stays: only the first two colons of a key are
  // separators.
  EXPECT_EQ(TrayMenuModel::fnKey(StreamFunction::camera, QStringLiteral("dev:1")), QStringLiteral("fn:camera:dev:1"));
  EXPECT_EQ(TrayMenuModel::fnKey(StreamFunction::screen, QStringLiteral("A")), QStringLiteral("fn:screen:A"));
  EXPECT_EQ(TrayMenuModel::fnKey(StreamFunction::audio, QStringLiteral("A")), QStringLiteral("fn:audio:A"));
  // An empty id still leaves the last colon, so this key differs from the "fn:mic" without a
  // device used below.
  EXPECT_EQ(TrayMenuModel::fnKey(StreamFunction::mic, QString()), QStringLiteral("fn:mic:"));
}

TEST(TrayMenuModelTest, HandleCarriesOutStreamKeysOnly) {
  using Holders = std::map<StreamFunction, QString>;
  // handled tells whether the key was recognised, not whether anything changed: "fn:foo:x" is
  // handled and does nothing. after lists the functions still held at the end, and one missing
  // from it must have no holder.
  struct Case {
    const char* what;
    QString key;
    QStringList sessions;
    Holders before;
    bool handled;
    Holders after;
    const char* screenMove;  // the screen setter's log, or null when it is not called
  };
  const QStringList one{"A"};
  const QStringList two{"A", "B"};
  const QStringList colon{"dev:1", "B"};
  // In this fixture a start or a move ends with no holder: the old one is let go and the new one
  // does not stay. That is why after is empty for "fn:screen" with one session, and why the
  // setter's log has to show that the start was tried. In that log "-" stands for no device before
  // and "(tat)" for switching off.
  const std::vector<Case> cases = {
      {"fn:mic, one session holding it: its microphone goes off", "fn:mic", one, {{StreamFunction::mic, "A"}}, true,
       {}, nullptr},
      {"fn:mic, two sessions: nothing", "fn:mic", two, {{StreamFunction::mic, "A"}}, true,
       {{StreamFunction::mic, "A"}}, nullptr},
      {"fn:screen, one session: started there", "fn:screen", one, {}, true, {}, "- -> Tab A"},
      {"fn:screen, no session: nothing", "fn:screen", {}, {}, true, {}, nullptr},
      {"the id keeps its colons: its holder switches it off", "fn:screen:dev:1", colon,
       {{StreamFunction::screen, "dev:1"}}, true, {}, "Tab dev:1 -> (tat)"},
      {"the id keeps its colons: the screen moves to it", "fn:screen:dev:1", colon, {{StreamFunction::screen, "B"}},
       true, {}, "Tab B -> Tab dev:1"},
      {"the camera's holder switches it off", "fn:camera:B", two, {{StreamFunction::camera, "B"}}, true, {}, nullptr},
      {"the speaker's holder switches it off", "fn:audio:A", two, {{StreamFunction::audio, "A"}}, true, {}, nullptr},
      {"another device's key leaves the holder", "fn:audio:B", two, {{StreamFunction::audio, "A"}}, true, {}, nullptr},
      {"an unknown function: handled, nothing done", "fn:foo:x", two, {{StreamFunction::screen, "A"}}, true,
       {{StreamFunction::screen, "A"}}, nullptr},
      {"no prefix: not handled", "screen:A", two, {{StreamFunction::screen, "A"}}, false,
       {{StreamFunction::screen, "A"}}, nullptr},
      {"the prefix in the wrong case: not handled", "FN:screen:A", two, {{StreamFunction::screen, "A"}}, false,
       {{StreamFunction::screen, "A"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new controller for each case, so holders and log lines of one case cannot reach the next.
    links_test::ControllerFixture fx;
    for (const QString& id : c.sessions)
      ASSERT_TRUE(fx.ctx().sessions->registerSession(id, QStringLiteral("Tab ") + id, QStringLiteral("127.0.0.1")));
    // The holders are set directly, without the setters, so the log counted below has no screen
    // move from the preparation.
    for (const auto& [f, id] : c.before) ASSERT_TRUE(fx.ctx().sessions->acquire(f, id));

    EXPECT_EQ(TrayMenuModel::handle(*fx.c, c.key), c.handled);
    const auto holdersMatch = [&] {
      for (StreamFunction f : {StreamFunction::screen, StreamFunction::camera, StreamFunction::audio, StreamFunction::mic}) {
        const auto it = c.after.find(f);
        // A missing entry becomes an empty optional, so a function that is held when it should not
        // be fails as well as one with the wrong holder.
        const std::optional<QString> want = it == c.after.end() ? std::nullopt : std::optional<QString>(it->second);
        if (TrayMenuModel::holderOf(*fx.c, f) != want) return false;
      }
      return true;
    };
    // handle() may return before the change is through, hence the wait. Where before and after are
    // the same, as for "fn:mic" with two sessions, the wait passes at once, so events are run once
    // more and the holders compared again to catch a late change.
    EXPECT_TRUE(runUntil(holdersMatch));
    spin();
    EXPECT_TRUE(holdersMatch()) << "the holders settle as expected";
    int moves = 0;
    bool matched = false;
    for (const QString& l : fx.nativeLines) {
      if (!l.contains(QStringLiteral("setScreenDevice[ui]"))) continue;
      ++moves;
      // The log line has more text in front, so only its end is compared, for example "Tab B ->
      // Tab dev:1". The count beside it makes sure the setter ran once, or not at all when
      // screenMove is null.
      matched = matched || (c.screenMove && l.endsWith(QString::fromUtf8(c.screenMove)));
    }
    EXPECT_EQ(moves, c.screenMove ? 1 : 0);
    EXPECT_TRUE(!c.screenMove || matched) << fx.nativeLines.join(QLatin1Char('\n')).toStdString();
  }
}

}  // namespace
}  // namespace app::ui
