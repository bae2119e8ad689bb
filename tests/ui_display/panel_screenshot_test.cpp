// The host screen in the Display mode with the panel in its left column: long, empty and
// right-to-left names stay inside their boxes. With QEL_SCREENSHOT_DIR set, each view is also
// written there as a PNG for a person to look at.
#include "app/common/ui_language.h"
#include "app/l10n/bidi.h"
#include "app/ui/display/panel/pen_curve_chart.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/surfaces/fit_box.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/theme/qel_theme.h"
#include "tests/ui_display/panel_fixture.h"

#include <QDir>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace panel_test {
namespace {

using testing_support::spin;

class PanelScreenshot : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    static const int fonts =
        app::QelFonts::registerFrom(std::filesystem::path(__FILE__).parent_path() / "../../assets/fonts");
    (void)fonts;
    gpus = {{"nvenc", "NVIDIA GeForce RTX 4070 Ti SUPER Founders Edition"}, {"qsv", "Intel(R) UHD Graphics 770"}};
  }

  // The window, or only its left column.
  void shoot(bool column, const char* name) {
    const char* dir = std::getenv("QEL_SCREENSHOT_DIR");
    if (!dir) return;
    QDir().mkpath(QString::fromUtf8(dir));
    const QRect area = column ? shell->controlPanel()->geometry().adjusted(-12, -12, 12, 12) : shell->rect();
    EXPECT_TRUE(shell->grab(area).save(QString::fromUtf8(dir) + QLatin1Char('/') + QLatin1String(name) + ".png"));
  }

  // Every label of the panel is drawn inside the panel's own width.
  void expectInside(QWidget* panelWidget) {
    const QRect box = panelWidget->rect();
    for (auto* t : panelWidget->findChildren<app::ui::QelElidedText*>()) {
      if (!t->isVisible()) continue;
      const QRect r(t->mapTo(panelWidget, QPoint(0, 0)), t->size());
      EXPECT_LE(r.right(), box.right()) << t->text().toStdString();
      const QFontMetrics m(t->textFont());
      for (const QString& line : t->lines()) EXPECT_LE(m.horizontalAdvance(line), t->width() + 1) << line.toStdString();
    }
  }

  std::unique_ptr<app::ui::HostShell> shell;
};

TEST_F(PanelScreenshot, TheDisplayModeWithLongEmptyAndRightToLeftNames) {
  app::S::english = true;
  addVirtual();
  displays[1].gdiName = "";  // a display Windows names with nothing
  ctx().sessions->registerSession(QStringLiteral("tab-1"),
                                  QStringLiteral("Galaxy Tab S9 Ultra of the design studio on the third floor"),
                                  QStringLiteral("127.0.0.1"));
  addDevice(QStringLiteral("tab-2"), QStringLiteral("جهاز لوحي للمكتب"));
  refresh();
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY9"));
  controller->setTabletBrightnessManual(true);
  run(gpuPref->refreshGpus());

  shell = std::make_unique<app::ui::HostShell>(*controller);
  shell->resize(1100, 860);
  shell->show();
  spin(20);
  auto* panelWidget = shell->findChild<DisplayPanel*>();
  ASSERT_NE(panelWidget, nullptr);
  panel = panelWidget;
  EXPECT_TRUE(panelWidget->isVisible());
  expectInside(panelWidget);
  shoot(false, "display_monitor");

  // A right-to-left holder name keeps to its box too.
  ctx().sessions->registerSession(QStringLiteral("tab-1"), QStringLiteral("جهاز لوحي للمكتب في الطابق الثالث"),
                                  QStringLiteral("127.0.0.1"));
  emit controller->changed();
  spin(20);
  expectInside(panelWidget);
  shoot(true, "display_monitor_rtl");

  panelWidget->setTab(DisplayTab::stream);
  pick("quality", QStringLiteral("custom"));
  spin(20);
  ASSERT_NE(dropdown("encoder-gpu"), nullptr) << "two GPUs: the row shows";
  expectInside(panelWidget);
  shoot(true, "display_stream");

  panelWidget->setTab(DisplayTab::color);
  drag(slider("color-brightness"), 64);
  spin(20);
  expectInside(panelWidget);
  shoot(true, "display_colors");

  controller->selectDisplay(QString());
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY1"));
  emit controller->changed();
  spin(20);
  expectInside(panelWidget);
  shoot(true, "display_physical");

  // Leaving the Display mode removes the panel.
  shell->setMode(app::ui::QelMode::camera);
  testing_support::settle();
  EXPECT_EQ(shell->findChild<DisplayPanel*>(), nullptr);
  panel = nullptr;
  shell.reset();
  app::S::english = false;
}

// The Monitor row in both languages: a display's name and size show whole (the choice goes under
// the label when it does not fit beside it), and a holder's name from outside (long, empty, right
// to left) stays inside the row, set apart in the sentence.
TEST_F(PanelScreenshot, TheMonitorRowShowsItsChoiceWholeInBothLanguages) {
  addVirtual();
  refresh();
  struct Case {
    const char* what;
    QString display;
    QString holder;  // the virtual display's device name
    bool whole;      // the choice is drawn uncut
  };
  const QString hebrew = QString::fromUtf8("\u05D8\u05D0\u05D1\u05DC\u05D8 \u05E9\u05DC \u05D3\u05E0\u05D4");
  const std::vector<Case> cases = {
      {"the main display", QStringLiteral("\\\\.\\DISPLAY1"), QStringLiteral("Tab S9"), true},
      {"the second display", QStringLiteral("\\\\.\\DISPLAY2"), QStringLiteral("Tab S9"), true},
      {"the virtual display", QStringLiteral("\\\\.\\DISPLAY9"), QStringLiteral("Tab S9"), true},
      {"a long holder", QStringLiteral("\\\\.\\DISPLAY9"), QString(200, QLatin1Char('W')), false},
      {"an empty holder", QStringLiteral("\\\\.\\DISPLAY9"), QString(), true},
      {"a right-to-left holder", QStringLiteral("\\\\.\\DISPLAY9"), hebrew, true},
  };
  for (const bool english : {false, true}) {
    app::S::english = english;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (english ? " en" : " vi"));
      ctx().sessions->registerSession(QStringLiteral("tab-1"), c.holder, QStringLiteral("127.0.0.1"));
      controller->selectDisplay(c.display);
      shell = std::make_unique<app::ui::HostShell>(*controller);
      shell->resize(1100, 860);
      shell->show();
      spin(20);
      auto* panelWidget = shell->findChild<DisplayPanel*>();
      ASSERT_NE(panelWidget, nullptr);
      panel = panelWidget;
      auto* row = panelWidget->findChild<app::ui::LabeledRow*>(QStringLiteral("row:monitor"));
      auto* pill = dropdown(QStringLiteral("monitor"));
      ASSERT_TRUE(row && pill);
      const QString label = english ? QStringLiteral("Monitor") : QStringLiteral("Màn");
      EXPECT_EQ(row->shownLines(), QStringList{label}) << "the label is cut";
      if (c.whole) {
        EXPECT_EQ(pill->shownLabel(), pill->label());
      } else {
        EXPECT_TRUE(pill->shownLabel().contains(QChar(0x2026))) << pill->shownLabel().toStdString();
      }
      const QRect pillBox(pill->mapTo(row, QPoint(0, 0)), pill->size());
      EXPECT_TRUE(row->rect().contains(pillBox)) << "the choice leaves its row";
      for (QWidget* w : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w != static_cast<QWidget*>(row->controlBox())) {
          EXPECT_FALSE(w->geometry().intersects(row->controlBox()->geometry())) << "the choice covers the label";
        }
      EXPECT_GE(row->height(), row->heightForWidth(row->width()));
      if (c.display.endsWith(QStringLiteral("9")) && !c.holder.isEmpty()) {
        EXPECT_TRUE(pill->label().contains(app::isolated(c.holder))) << "the name is set apart";
      }
      expectInside(panelWidget);
      shoot(true, ("monitor_row_" + std::to_string(&c - cases.data()) + (english ? "_en" : "_vi")).c_str());
      panel = nullptr;
      shell.reset();
      spin();
    }
  }
  app::S::english = false;
}

}  // namespace
}  // namespace panel_test

namespace panel_test {
namespace {

// The last rows of the Monitor tab (the pen chart) scroll into full view above Apply, and while
// they are cut the scrollbar shows, in both languages, at the window's smallest size and a
// larger one, whatever the holder's name: long (its lines wrap), empty, right to left.
TEST_F(PanelScreenshot, ThePenChartScrollsIntoViewAboveApply) {
  addVirtual();
  refresh();
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY9"));
  controller->setTabletBrightnessManual(true);
  const std::vector<std::pair<const char*, QString>> names = {
      {"short", QStringLiteral("Tab S9")},
      {"long", QStringLiteral("Galaxy Tab S9 Ultra of the design studio on the third floor, by the window")},
      {"empty", QString()},
      {"rtl", QStringLiteral("جهاز لوحي للمكتب في الطابق الثالث بجانب النافذة")},
  };
  for (const QSize window : {QSize(1100, 860), QSize(880, 720)})
  for (const bool english : {false, true}) {
    app::S::english = english;
    for (const auto& [what, name] : names) {
      SCOPED_TRACE(std::string(what) + (english ? " en " : " vi ") + std::to_string(window.height()));
      // The name arrives while the panel is shown, as a tablet's does.
      ctx().sessions->registerSession(QStringLiteral("tab-1"), QStringLiteral("Tab"), QStringLiteral("127.0.0.1"));
      shell = std::make_unique<app::ui::HostShell>(*controller);
      shell->resize(window);
      shell->show();
      spin(20);
      auto* panelWidget = shell->findChild<DisplayPanel*>();
      ASSERT_NE(panelWidget, nullptr);
      panel = panelWidget;
      ctx().sessions->registerSession(QStringLiteral("tab-1"), name, QStringLiteral("127.0.0.1"));
      emit controller->changed();
      spin(20);
      auto* chart = child<app::ui::PenCurveChart>(QStringLiteral("pen-curve-chart"));
      ASSERT_NE(chart, nullptr);
      app::ui::QelScrollView* scroll = panelWidget->scrollView();
      QScrollBar* bar = scroll->verticalScrollBar();
      const QRect view(scroll->viewport()->mapTo(panelWidget, QPoint(0, 0)), scroll->viewport()->size());
      // Cut at the bottom before any scroll: the thumb says there is more.
      bar->setValue(0);
      clock.advance(app::ui::QelScrollbar::kHideAfterMs);
      clock.advance(app::ui::QelScrollbar::kFadeMs + 16);
      spin(2);
      if (!view.contains(QRect(chart->mapTo(panelWidget, QPoint(0, 0)), chart->size()))) {
        EXPECT_GT(scroll->scrollbar()->opacity(), 0) << "the chart is cut and nothing shows it";
        shoot(true, (std::string("pen_chart_cut_") + what + (english ? "_en_" : "_vi_") +
                     std::to_string(window.height())).c_str());
      }
      bar->setValue(bar->maximum());
      spin(5);
      const QRect shown(chart->mapTo(panelWidget, QPoint(0, 0)), chart->size());
      EXPECT_TRUE(view.contains(shown)) << "view " << view.top() << ".." << view.bottom() << ", chart " << shown.top()
                                        << ".." << shown.bottom() << ", range " << bar->maximum();
      const QRect apply(panelWidget->applyButton()->mapTo(panelWidget, QPoint(0, 0)),
                        panelWidget->applyButton()->size());
      EXPECT_LT(shown.bottom(), apply.top()) << "the chart runs under Apply";
      EXPECT_EQ(chart->painter().markerText(),
                english ? QStringLiteral("press 50% → PC 50%") : QStringLiteral("tay 50% → ra 50%"));
      expectInside(panelWidget);
      shoot(true, (std::string("pen_chart_") + what + (english ? "_en_" : "_vi_") + std::to_string(window.height())).c_str());
      panel = nullptr;
      shell.reset();
      spin();
    }
  }
  app::S::english = false;
}

}  // namespace
}  // namespace panel_test
