// The settings dialog as a person sees it, light and dark, with long, empty, bidi-override and
// markup device names (plain and inside their boxes); the keyboard stays in the dialog; and the
// title bar's settings and information buttons open their dialogs.
#include "app/common/ui_language.h"
#include "app/controller/display/virtual_display.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/shell/about/info_dialog.h"
#include "app/ui/shell/report/report_dialog.h"
#include "app/ui/shell/settings/settings_rows.h"
#include "app/ui/shell/title/title_bar.h"
#include "app/ui/shell/update/update_views.h"
#include "tests/support/qt_app.h"
#include "tests/support/screenshots.h"
#include "tests/ui/window_keys.h"
#include "tests/ui_settings/settings_fixture.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>

namespace settings_test {
namespace {

using app::ui::QelElidedText;
using testing_support::spin;

// Six repeats give some 250 characters, far more than one line of the card holds, so the name has
// to be elided.
const QString kLongName = QString(QStringLiteral("Galaxy Tab S9 Ultra của phòng họp tầng ba ")).repeated(6);
// U+202E forces right-to-left order until U+202C ends it, so text drawn after it in the same run
// can appear reversed.
const QString kBidiName = QString::fromUtf8("\u202Eevil\u202C tablet");
// A Qt label left to detect the format itself would take this for rich text, draw the tags as
// formatting and turn the entity into a plain ampersand.
const QString kMarkupName = QStringLiteral("<b>Bold</b> <img src=x> &amp;");

// The parameter is the theme: true for light, false for dark.
class SettingsView : public SettingsFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    testing_support::useBundledFonts();
    // Goes through the settings object and not straight to QelColors, so the palette hook is
    // exercised too; the first test checks that the colours followed.
    ui->setLight(GetParam());
    window->resize(900, 700);
  }
  // Stores one trusted device for each kind of name, waiting for each save to finish, and only
  // then tells the dialog that the controller changed. An ASSERT that fails in here leaves just
  // this helper, not the test that called it.
  void names() {
    for (const auto& [id, name] : std::vector<std::pair<const char*, QString>>{
             {"tab-long", kLongName}, {"tab-empty", QString()}, {"tab-bidi", kBidiName}, {"tab-markup", kMarkupName}})
      ASSERT_TRUE(QCoro::waitFor(fx.trust->remember(QString::fromLatin1(id), QByteArray(32, 'k'), name)));
    changed();
  }
  // Looks the label up in two steps, because the device rows share the child name "name": first
  // the row by its id, then the label inside that row. Gives null when the device has no row.
  QelElidedText* nameOf(const char* id) const {
    auto* row = part<app::ui::SettingsRow>(QStringLiteral("settings-device-") + QString::fromLatin1(id));
    return row ? row->findChild<QelElidedText*>(QStringLiteral("name")) : nullptr;
  }
};

TEST_P(SettingsView, EveryBlockWithHostileNamesStaysPlainAndInsideItsBox) {
  names();
  fx.c->setDevMode(true);
  runner.answer("1 0 0");
  open();
  // These fields are written directly, which notifies nobody; the dialog learns of them from the
  // changed() that follows.
  fx.ctx().vdisplay->vddInstalled = true;
  fx.ctx().vdisplay->isDriverOn = true;
  changed();
  EXPECT_EQ(app::QelColors::light, GetParam());
  // Seven blocks are expected in this set-up: developer mode on, the driver installed and running,
  // and devices remembered.
  ASSERT_EQ(dialog->blockTitles().size(), 7);

  for (const char* id : {"tab-long", "tab-empty", "tab-bidi", "tab-markup"}) {
    SCOPED_TRACE(id);
    QelElidedText* name = nameOf(id);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(name->lines().size(), 1) << "one line";
    auto* hold = part<app::ui::QelHoldButton>(QStringLiteral("forget-") + QString::fromLatin1(id));
    ASSERT_NE(hold, nullptr);
    // The name never pushes the hold button out of the card's width.
    const QRect card(dialog->card()->mapTo(dialog, QPoint(0, 0)), dialog->card()->size());
    const QRect button(hold->mapTo(dialog, QPoint(0, 0)), hold->size());
    EXPECT_GE(button.left(), card.left());
    EXPECT_LE(button.right(), card.right()) << button.x() << "+" << button.width();
  }
  EXPECT_EQ(nameOf("tab-markup")->lines().first(), kMarkupName) << "markup shown as it is";
  EXPECT_EQ(nameOf("tab-bidi")->text(), kBidiName);
  // U+2026 is the ellipsis, the sign that the long name was cut and not left to run on.
  EXPECT_TRUE(nameOf("tab-long")->lines().first().endsWith(QChar(0x2026)));
  // A device without a name is shown by the first eight characters of its id: "tab-empty" has
  // nine, so the last one drops off.
  EXPECT_EQ(nameOf("tab-empty")->text(), QStringLiteral("tab-empt")) << "the controller's stand-in";
  testing_support::expectTextsInside(dialog->body(), dialog->card());

  testing_support::shoot(window.get(), QStringLiteral("settings"), "dialog", GetParam());
  // The whole body (the scroll view's content) at its natural height, for reading every row.
  testing_support::shoot(dialog->body(), QStringLiteral("settings"), "body", GetParam());
  fx.c->setDevMode(false);
  fx.ctx().vdisplay->isDriverOn = false;
}

INSTANTIATE_TEST_SUITE_P(Themes, SettingsView, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "light" : "dark"; });

// In both languages every text of the dialog but a device's name shows whole: the driver rows put
// the state word under the label when both do not fit on one line.
TEST_P(SettingsView, EveryFixedTextShowsWholeInBothLanguages) {
  names();
  fx.c->setDevMode(true);
  open();
  fx.ctx().vdisplay->vddInstalled = true;
  changed();
  for (const char* language : {"en", "vi"}) {
    SCOPED_TRACE(language);
    // The language changes while the dialog is open. The texts are collected only after settle(),
    // so that widgets replaced by the change are not the ones measured.
    ui->setLanguage(QString::fromLatin1(language));
    testing_support::settle();
    for (auto* t : dialog->body()->findChildren<QelElidedText*>()) {
      // Device names are left out because they may be elided by design, and hidden or empty texts
      // have nothing to measure.
      if (!t->isVisibleTo(dialog) || t->objectName() == QStringLiteral("name") || t->text().isEmpty()) continue;
      // A text wrapped into "Virtual" and "display" joins back to "Virtual display" and passes,
      // while an elided one differs from its full text.
      const QString shown = t->lines().join(QLatin1Char(' '));
      EXPECT_EQ(shown, t->text()) << "cut: " << t->text().toStdString();
    }
    for (auto* row : dialog->body()->findChildren<app::ui::SettingsStatusRow*>()) {
      const QRect label = row->labelText()->geometry(), word = row->wordText()->geometry();
      EXPECT_FALSE(label.intersects(word)) << row->labelText()->text().toStdString();
      EXPECT_TRUE(row->rect().contains(word)) << row->labelText()->text().toStdString();
    }
    testing_support::shoot(dialog->body(), QStringLiteral("settings_") + QString::fromLatin1(language), "body",
                           GetParam());
  }
  fx.c->setDevMode(false);
}

// The driver rows in a grid of two columns as wide as the dialog's and narrower: in both
// languages and every state the label and its state word show whole (the word under the label,
// the label in two lines when it must), apart and inside the row.
TEST(SettingsStatusRowTest, LabelAndStateShowWholeAtAnyColumnWidth) {
  // This test has no fixture, and Qt needs its application object before the first widget is made.
  testing_support::qtApp();
  testing_support::useBundledFonts();
  struct State {
    bool installed, running;
  };
  for (const bool english : {false, true}) {
    // The language is a global that app::tr reads when it is called, so it has to be set before
    // the labels are built; the end of the test puts it back to Vietnamese.
    app::S::english = english;
    const QStringList labels = {app::tr(QStringLiteral("Màn hình ảo"), QStringLiteral("Virtual display")),
                                app::tr(QStringLiteral("Loa ảo"), QStringLiteral("Virtual speaker")),
                                app::tr(QStringLiteral("Micro ảo"), QStringLiteral("Virtual mic")),
                                app::tr(QStringLiteral("Webcam ảo"), QStringLiteral("Virtual webcam"))};
    // With no margins or spacing the two equal columns get half each: 184, 130 and 100 pixels.
    for (const int width : {368, 260, 200}) {
      // Running without being installed is not among the states tried.
      for (const State st : {State{false, false}, State{true, false}, State{true, true}}) {
        SCOPED_TRACE(testing::Message() << (english ? "en" : "vi") << ", " << width << " wide, installed "
                                        << st.installed << ", running " << st.running);
        // The grid owns its layout and the rows added to it, so each pass starts with new widgets
        // and frees them at its end.
        QWidget grid;
        auto* cells = new QGridLayout(&grid);
        cells->setContentsMargins(0, 0, 0, 0);
        cells->setSpacing(0);
        std::vector<app::ui::SettingsStatusRow*> rows;
        for (int i = 0; i < labels.size(); ++i) {
          rows.push_back(new app::ui::SettingsStatusRow(labels[i]));
          rows.back()->setState(st.installed, st.running);
          // Fills row by row: labels 0 to 3 land in cells (0,0), (0,1), (1,0) and (1,1).
          cells->addWidget(rows.back(), i / 2, i % 2);
        }
        cells->setColumnStretch(0, 1);
        cells->setColumnStretch(1, 1);
        // A row that wraps its text grows taller as it gets narrower, so the height is asked for
        // at this very width. The plain size hint serves only when no cell depends on width.
        grid.resize(width, cells->hasHeightForWidth() ? cells->totalHeightForWidth(width) : grid.sizeHint().height());
        grid.show();
        testing_support::settle();
        const std::string shot = std::string(english ? "en_" : "vi_") + std::to_string(width) + "_" +
                                 (st.running ? "running" : st.installed ? "installed" : "missing");
        testing_support::shoot(&grid, QStringLiteral("driver_rows"), shot.c_str(), false);
        for (auto* row : rows) {
          for (QelElidedText* t : {row->labelText(), row->wordText()}) {
            EXPECT_EQ(t->lines().join(QLatin1Char(' ')).toStdString(), t->text().toStdString()) << "cut";
            EXPECT_TRUE(row->rect().contains(t->geometry())) << t->text().toStdString();
            // Having all the lines is not enough, since the box could still cut the last one: two
            // lines at a spacing of 16 need a height of at least 32.
            EXPECT_GE(t->height(), QFontMetrics(t->textFont()).lineSpacing() * int(t->lines().size()))
                << "a line is clipped: " << t->text().toStdString();
          }
          EXPECT_FALSE(row->labelText()->geometry().intersects(row->wordText()->geometry()))
              << row->labelText()->text().toStdString();
        }
      }
    }
  }
  app::S::english = false;
}

class SettingsKeysTest : public SettingsFixture {};

TEST_F(SettingsKeysTest, KeyboardFocusStaysInTheDialog) {
  // A line edit in the window below holds the focus before the dialog opens. It is where Tab or
  // typed text would end up if the dialog let them through.
  auto* behind = new QLineEdit(window.get());
  behind->setObjectName(QStringLiteral("behind"));
  behind->show();
  behind->setFocus();
  // One remembered device gives the dialog a hold button to find on the way round.
  ASSERT_TRUE(QCoro::waitFor(fx.trust->remember(QStringLiteral("tab-a"), QByteArray(32, 'k'), QStringLiteral("A"))));
  open();
  bool sawHold = false;
  for (int i = 0; i < 60; ++i) {
    ui_test::keyInto(window.get(), Qt::Key_Tab);
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    // Checked after each Tab, so one step outside fails the test even if the next would come back.
    // The route itself may hold the focus as well.
    ASSERT_TRUE(dialog->isAncestorOf(f) || f == route) << "step " << i << ": " << f->metaObject()->className();
    sawHold = sawHold || f->objectName() == QStringLiteral("forget-tab-a");
  }
  EXPECT_TRUE(sawHold) << "the hold button takes Tab focus";
  ui_test::typeInto(window.get(), QStringLiteral("abc "));
  EXPECT_TRUE(behind->text().isEmpty()) << "typed keys stay in the dialog";
  // Enter on the focused version row counts a tap.
  auto* version = part<app::ui::SettingsTapRow>(QStringLiteral("settings-version"));
  // The focus goes to the row's inner area, which takes the key. A count of exactly one also shows
  // that the Tabs and the typing before it counted no tap.
  version->area()->setFocus();
  ui_test::keyInto(window.get(), Qt::Key_Return);
  EXPECT_EQ(dialog->versionTaps(), 1);
}

class TitleBarTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // The window is the parent and deletes the bar in TearDown.
    bar = new app::ui::QelTitleBar(*fx.c, window.get());
    bar->resize(window->width(), app::ui::QelTitleBar::kHeight);
    bar->show();
    spin();
  }
  app::ui::QelTitleBar* bar = nullptr;
};

TEST_F(TitleBarTest, UpdateSettingsAndInfoButtonsSitBeforeTheWindowButtonsAndOpenTheirDialogs) {
  auto* settings = bar->settingsButton();
  auto* info = bar->infoButton();
  EXPECT_EQ(settings->objectName(), QStringLiteral("titlebar-settings"));
  EXPECT_EQ(settings->toolTip(), QStringLiteral("Cài đặt chung"));
  EXPECT_EQ(info->toolTip(), QStringLiteral("Thông tin (Info)"));
  // Left to right: update (shown only with an offer), settings, information, the window buttons.
  auto* row = bar->layout();
  // The update button is hidden without an offer and has no useful x position, so its place is
  // checked by layout index; the visible buttons are compared by x as well.
  EXPECT_LT(row->indexOf(bar->updateButton()), row->indexOf(settings));
  EXPECT_LT(row->indexOf(settings), row->indexOf(info));
  EXPECT_LT(row->indexOf(info), row->indexOf(bar->minimiseButton()));
  EXPECT_LT(settings->x(), info->x());
  EXPECT_LT(info->x(), bar->minimiseButton()->x());

  QTest::mouseClick(settings, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  spin();
  // The title bar opened this dialog itself, so the fixture's dialog and route members are not
  // set. The test finds the dialog in the window and closes it through its own route.
  auto* opened = window->findChild<app::ui::SettingsDialog*>();
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->isVisible());
  app::ui::QelModalRoute::of(opened)->pop();
  // Lets the closed dialog go before the next button is clicked, so that no modal route is left in
  // the way.
  testing_support::settle();

  QTest::mouseClick(info, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  spin();
  auto* infoDialog = window->findChild<app::ui::InfoDialog*>();
  ASSERT_NE(infoDialog, nullptr);
  EXPECT_TRUE(infoDialog->isVisible());
  // Its report entry opens the problem report for this controller.
  click(infoDialog->findChild<QWidget*>(QStringLiteral("info-report")));
  testing_support::settle();
  auto* report = window->findChild<app::ui::ReportDialog*>();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->isVisible());
  app::ui::QelModalRoute::of(report)->pop();
  testing_support::settle();
}

}  // namespace
}  // namespace settings_test
