// Every screen of the main window in both themes, both languages and both window sizes: no text
// is cut or overlaps another, and each lies inside its window. With QEL_SCREENSHOT_DIR set,
// each screen is written as a PNG for a person to look at.
#include "tests/ui_screens/screens_fixture.h"

#include <QFile>
#include <QTextStream>

#include <gtest/gtest.h>

namespace screens_test {
namespace {

using app::ui::QelMode;

// Opens each screen of the table in each look, writes its picture and collects the faults of the
// text drawn in it. A table entry gives the function that opens the screen and returns the view to
// check; its owner only marks messages, and its close undoes state that popping routes would
// leave. Within one look the screens share a single mounted shell and run in table order, so each
// turn ends by restoring the state the next one expects. Faults fail the test without stopping it,
// and are also gathered for a report written at the end.
std::vector<Screen> screens() {
  return {
      {"host_display", [](ScreensFixture& f) { f.shell->setMode(QelMode::display); settle(); return f.window.get(); }},
      {"host_camera", [](ScreensFixture& f) { f.shell->setMode(QelMode::camera); settle(); return f.window.get(); }},
      {"host_audio", [](ScreensFixture& f) { f.shell->setMode(QelMode::audio); settle(); return f.window.get(); }},
      // Back from the other modes: what they left behind must not widen the display panel.
      {"host_display_again",
       [](ScreensFixture& f) {
         f.shell->setMode(QelMode::audio);
         settle();
         f.shell->setMode(QelMode::camera);
         settle();
         f.shell->setMode(QelMode::display);
         settle();
         return f.window.get();
       }},
      {"settings", [](ScreensFixture& f) { return f.openDialog(app::ui::showQelSettingsDialog(f.window.get(), *f.c)); }},
      {"info", [](ScreensFixture& f) { return f.openDialog(app::ui::showQelInfoDialog(f.window.get(), [] {})); }},
      {"licences", [](ScreensFixture& f) { return f.openDialog(app::ui::showQelLicensesDialog(f.window.get())); }},
      {"update", [](ScreensFixture& f) { return f.openDialog(app::ui::showUpdateDialog(f.window.get(), *f.c)); }},
      {"report", [](ScreensFixture& f) { return f.openDialog(app::ui::showQelReportDialog(f.window.get(), *f.c)); }},
      {"close", [](ScreensFixture& f) { return f.openDialog(app::ui::showCloseDialog(f.window.get(), [](bool, bool) {})); }, "dialogs"},
      {"stream_switch",
       [](ScreensFixture& f) { return f.openStreamSwitch(QStringLiteral("Máy tính bảng phòng khách"), QStringLiteral("Galaxy Tab S9")); },
       "dialogs"},
      {"outdated",
       [](ScreensFixture& f) { return f.openDialog(app::ui::showOutdatedDeviceDialog(f.window.get(), QStringLiteral("Galaxy Tab S9"))); },
       "dialogs"},
      {"quick_screen", [](ScreensFixture& f) { return f.openQuickMenu(app::StreamFunction::screen); }, "qab"},
      {"quick_camera", [](ScreensFixture& f) { return f.openQuickMenu(app::StreamFunction::camera); }, "qab"},
      {"quick_mic", [](ScreensFixture& f) { return f.openQuickMenu(app::StreamFunction::mic); }, "qab"},
      {"quick_speaker", [](ScreensFixture& f) { return f.openQuickMenu(app::StreamFunction::audio); }, "qab"},
      {"host_log",
       [](ScreensFixture& f) {
         // The log is state of the controller, which outlives mount(). The entry's close toggles
         // it a second time; otherwise it would stay on for the later screens and looks.
         f.c->toggleLog();
         settle();
         return f.window.get();
       },
       "status", [](ScreensFixture& f) { f.c->toggleLog(); }},
      {"host_throughput",
       [](ScreensFixture& f) {
         // A toggle as well, so it too is paired with a second call in close.
         f.c->toggleThroughput();
         settle();
         return f.window.get();
       },
       "status", [](ScreensFixture& f) { f.c->toggleThroughput(); }},
      {"conn_list", [](ScreensFixture& f) { return f.openConnection({}); }},
      {"conn_device", [](ScreensFixture& f) { return f.openConnection({QStringLiteral("tab-a")}); }, "device"},
      {"conn_code", [](ScreensFixture& f) { return f.openCodePage(); }},
      {"conn_qr", [](ScreensFixture& f) { return f.openConnection({std::nullopt, false, true}); }},
  };
}

// Faults of every screen, written beside the screenshots too.
class ScreensTest : public ScreensFixture {};

TEST_F(ScreensTest, NoTextIsCutOrOverlapsInAnyScreenThemeLanguageOrSize) {
  connectSession(QStringLiteral("tab-a"), QStringLiteral("Galaxy Tab S9"));
  // Waits for the coroutine, so the record is stored before the first screen opens. This device is
  // remembered but has no session, unlike tab-a.
  ASSERT_TRUE(QCoro::waitFor(trust->remember("tab-b", QByteArray(32, 'k'), "Máy tính bảng phòng khách")));
  QStringList report;
  // Two sizes, two themes and two languages make 8 looks; with 22 entries in the table that is 176
  // turns.
  for (const Look& look : allLooks()) {
    mount(look);
    for (const Screen& s : screens()) {
      QWidget* view = s.open(*this);
      ASSERT_TRUE(view) << s.name << " " << look.text();
      // Taken of the whole window and before the checks, so a screen with faults has its picture
      // too.
      testing_support::shoot(window.get(), look.tag(), s.name, look.light);
      QStringList faults = testing_support::textFaults(view);
      // A view without text has no text faults either, so an empty one has to be reported as a
      // fault of its own.
      if (testing_support::drawnTexts(view).isEmpty()) faults << QStringLiteral("no text is drawn: the screen did not open");
      // A layout does not let its window be smaller than the content's minimum. Content that needs
      // 900 pixels in the 880x720 look would widen the window and then fit, so the text check
      // alone would miss it.
      if (window->size() != look.size)
        faults << QStringLiteral("the window grew to %1x%2: its content needs more room")
                      .arg(window->width())
                      .arg(window->height());
      // Gives, for example, "close 880x720_en_dark [being built: dialogs]".
      const QString what = QStringLiteral("%1 %2%3").arg(QString::fromLatin1(s.name), QString::fromStdString(look.text()),
                                                         s.owner ? QStringLiteral(" [being built: %1]").arg(s.owner) : QString());
      for (const QString& fault : faults) report << what + QStringLiteral(": ") + fault;
      EXPECT_TRUE(faults.isEmpty()) << what.toStdString() << ":\n  " << faults.join("\n  ").toStdString();
      // The entry's own undo comes first, then the open routes and popovers. The mode is reset
      // last because only the host entries set one: after host_audio, a later screen would
      // otherwise open over the audio panel.
      if (s.close) s.close(*this);
      closeAll();
      shell->setMode(QelMode::display);
      settle();
    }
  }
  // The file is truncated, so a run without faults leaves one empty line instead of the faults of
  // an earlier run.
  if (const char* dir = std::getenv("QEL_SCREENSHOT_DIR")) {
    QFile out(QString::fromUtf8(dir) + QStringLiteral("/faults.txt"));
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) QTextStream(&out) << report.join('\n') << '\n';
  }
}

}  // namespace
}  // namespace screens_test
