// The host screen in the Display mode with the panel in its left column: long, empty and
// right-to-left names stay inside their boxes. With QEL_SCREENSHOT_DIR set, each view is also
// written there as a PNG for a person to look at.
#include "app/common/ui_language.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/theme/qel_theme.h"
#include "tests/ui_display/panel_fixture.h"

#include <QDir>
#include <QScrollArea>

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

}  // namespace
}  // namespace panel_test
