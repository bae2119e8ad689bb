// A stacked layout on the real controller: the virtual display under a second monitor at the
// right of the main one. Its own size leaves no room beside the neighbours, so the Monitor tab
// warns and suggests the first resolution that fits.
#include "app/controller/dashboard_controller.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/ui/display/panel/display_panel.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/motion/core/qel_motion.h"
#include "tests/controller_display/display_fixture.h"

#include "app/ui/display/arrangement/arrangement_canvas.h"
#include "app/ui/display/arrangement/arrangement_workspace.h"
#include "app/ui/display/panel/panel_rows.h"
#include "tests/support/qt_app.h"

#include "app/ui/theme/qel_colors.h"

#include <QDir>
#include <QHBoxLayout>

#include <gtest/gtest.h>

namespace {

display_test::FakeDisplay fake(const char* gdi, int x, int y, int w, int h, bool primary, bool isVirtual,
                               std::vector<std::array<int, 4>> modes) {
  display_test::FakeDisplay d;
  d.gdiName = gdi;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.isPrimary = primary;
  d.isVirtual = isVirtual;
  d.modes = std::move(modes);
  return d;
}

class StackedFit : public display_test::DisplayFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    app::QelMotion::setClock(&clock);
    app::QelMotion::setReduced(true);
    gpuPref = std::make_unique<app::EncoderGpuPref>(&messenger, *prefs);
    ctx().deps.gpuPref = gpuPref.get();
  }
  void TearDown() override {
    window.reset();
    testing_support::settle();
    gpuPref.reset();
    app::QelMotion::setReduced(false);
    app::QelMotion::setClock(nullptr);
    DisplayFixture::TearDown();
  }
  void open() {
    window = std::make_unique<QWidget>();
    window->resize(300, 760);
    panel = new app::ui::DisplayPanel(*controller, window.get());
    panel->setGeometry(window->rect());
    window->show();
    testing_support::spin();
  }
  QStringList optionLabels(const QString& name) const {
    QStringList out;
    if (auto* d = panel->findChild<app::ui::QelDropdownPill*>(name))
      for (const auto& item : d->options().items) out << item.label;
    return out;
  }
  void pick(const QString& name, const QVariant& value) {
    auto* d = panel->findChild<app::ui::QelDropdownPill*>(name);
    ASSERT_NE(d, nullptr);
    d->options().onChanged(value);
    testing_support::spin();
  }
  app::ui::PanelLine* line(const QString& key) const {
    QWidget* row = panel->row(key);
    if (!row) return nullptr;
    if (auto* l = qobject_cast<app::ui::PanelLine*>(row)) return l;
    return row->findChild<app::ui::PanelLine*>();
  }

  // Main 1920×1080; at its right a column of three: a monitor, the tablet, a monitor.
  void stackedColumn() {
    displays = {
        fake("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, false, {{1920, 1080, 60, 32}}),
        fake("\\\\.\\DISPLAY2", 1920, 0, 1280, 800, false, false, {{1280, 800, 60, 32}}),
        fake("\\\\.\\DISPLAY3", 1920, 1600, 1280, 800, false, false, {{1280, 800, 60, 32}}),
        fake("\\\\.\\DISPLAY9", 1920, 800, 1280, 800, false, true, {{2560, 1600, 60, 32}, {1280, 800, 60, 32}}),
    };
  }

  std::unique_ptr<app::EncoderGpuPref> gpuPref;
  std::unique_ptr<QWidget> window;
  app::ui::DisplayPanel* panel = nullptr;
};

TEST_F(StackedFit, ThePushedSelectionWarnsAndTheFirstFittingResolutionIsSuggested) {
  testing_support::English english;
  // Main 1920×1080; at its right a column of three: a monitor, the tablet, a monitor. At
  // 2560×1600 the tablet overlaps the top monitor and, slid below it, the bottom one.
  stackedColumn();
  addDevice(QStringLiteral("tab-1"), QStringLiteral("Tab S9"));
  holdScreen(QStringLiteral("tab-1"));
  run(list().refreshDisplays());
  const QString tab = QStringLiteral("\\\\.\\DISPLAY9");
  controller->selectDisplay(tab);
  const auto fits = controller->displayFits(tab);
  ASSERT_EQ(fits.size(), 2);
  EXPECT_TRUE(fits[0].pushed);
  EXPECT_FALSE(fits[1].pushed);
  EXPECT_EQ(fits[1].shiftPx, 0);

  open();
  EXPECT_EQ(optionLabels(QStringLiteral("resolution")),
            (QStringList{QStringLiteral("2560×1600"), QStringLiteral("1280×800 · Suggested")}));
  // The current size fits with no offset: no line.
  EXPECT_EQ(line(QStringLiteral("fit-warning")), nullptr);
  EXPECT_EQ(line(QStringLiteral("fit-note")), nullptr);
  pick(QStringLiteral("resolution"), QStringLiteral("2560x1600"));
  auto* warn = line(QStringLiteral("fit-warning"));
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->text(), QStringLiteral("No room beside the neighbouring displays — suggested 1280×800"));

  // The arrangement draws the column in millimetres: the tablet between the two monitors.
  QWidget host;
  host.resize(900, 700);
  auto* ws = new app::ui::DisplayWorkspace(*controller, &host);
  ws->setGeometry(host.rect());
  host.show();
  testing_support::settle();
  ASSERT_TRUE(controller->cursorRouterEnabled());
  const auto top = ws->canvas()->cardRect(QStringLiteral("\\\\.\\DISPLAY2"));
  const auto mid = ws->canvas()->cardRect(tab);
  const auto low = ws->canvas()->cardRect(QStringLiteral("\\\\.\\DISPLAY3"));
  ASSERT_TRUE(top && mid && low);
  EXPECT_NEAR(mid->top(), top->bottom(), 1);
  EXPECT_NEAR(low->top(), mid->bottom(), 1);
  EXPECT_NEAR(mid->left(), top->left(), 1);
}

}  // namespace

namespace {

// The Display mode as a person sees it: the panel at the left, the arrangement at the right, over
// the stacked layout in real size with the calibration table open. Written as PNG when
// QEL_SCREENSHOT_DIR is set.
TEST_F(StackedFit, Screenshot) {
  const QByteArray dir = qgetenv("QEL_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "QEL_SCREENSHOT_DIR not set";
  testing_support::English english;
  stackedColumn();
  addDevice(QStringLiteral("tab-1"), QStringLiteral("Tab S9 — جهاز لوحي"));
  holdScreen(QStringLiteral("tab-1"));
  run(list().refreshDisplays());
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY9"));
  controller->setSizeCalibration(true);
  window = std::make_unique<QWidget>();
  window->resize(1240, 820);
  QPalette pal = window->palette();
  pal.setColor(QPalette::Window, app::QelColors::bgBase());
  window->setPalette(pal);
  window->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(window.get());
  panel = new app::ui::DisplayPanel(*controller);
  panel->setFixedWidth(300);
  row->addWidget(panel);
  row->addWidget(app::ui::makeDisplayWorkspace(*controller), 1);
  window->show();
  testing_support::settle();
  pick(QStringLiteral("resolution"), QStringLiteral("2560x1600"));
  testing_support::settle();
  QDir().mkpath(QString::fromLocal8Bit(dir));
  EXPECT_TRUE(window->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/display_mode_stacked.png")));
}

}  // namespace
