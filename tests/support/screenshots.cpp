/*
 * Helpers for tests that look at painted widgets, each reporting through gtest, so they must be
 * called from a running test. The fonts are registered first, since text widths depend on them.
 * Pictures are then written, or texts measured, from the widget as it stands.
 */
#include "tests/support/screenshots.h"

#include <QDir>
#include <QFontMetrics>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/theme/qel_theme.h"

namespace testing_support {

void useBundledFonts() {
  // The static is filled on the first call only. Later calls reuse the count, so a font missing at
  // the first call fails each test that asks again.
  static const int fonts = [] {
    // The copy beside the programs first: this file's own path may be relative to the build.
    if (const char* bin = std::getenv("QEL_BIN_DIR")) {
      const int added = app::QelFonts::registerFrom(std::filesystem::path(bin) / "data/assets/fonts");
      if (added > 0) return added;
    }
    return app::QelFonts::registerFrom(std::filesystem::path(__FILE__).parent_path() / "../../assets/fonts");
  }();
  EXPECT_EQ(fonts, int(app::QelFonts::files().size()));
}

void shoot(QWidget* widget, const QString& prefix, const char* name, bool light) {
  const char* dir = std::getenv("QEL_SCREENSHOT_DIR");
  if (!dir) return;
  QDir().mkpath(QString::fromUtf8(dir));
  const QString file = QString::fromUtf8(dir) + QStringLiteral("/%1_%2_%3.png")
                                                    .arg(prefix, QString::fromLatin1(name), light ? "light" : "dark");
  EXPECT_TRUE(widget->grab().save(file)) << file.toStdString();
}

void expectTextsInside(QWidget* view, QWidget* frame) {
  ASSERT_NE(view, nullptr);
  if (!frame) frame = view;
  const QRect area = frame->rect();
  for (auto* t : view->findChildren<app::ui::QelElidedText*>()) {
    // isVisibleTo looks no further up than the view, so a view not yet shown on screen can be
    // checked too.
    if (!t->isVisibleTo(view) || t->width() == 0) continue;
    const QRect r(t->mapTo(frame, QPoint(0, 0)), t->size());
    EXPECT_GE(r.left(), area.left()) << t->text().toStdString();
    // QRect::right() is left + width - 1 on both sides, so a box ending exactly at the frame's
    // edge passes.
    EXPECT_LE(r.right(), area.right()) << t->text().toStdString();
    const QFontMetrics m(t->textFont());
    for (const QString& line : t->lines()) EXPECT_LE(m.horizontalAdvance(line), t->width() + 1) << line.toStdString();
  }
}

}  // namespace testing_support
