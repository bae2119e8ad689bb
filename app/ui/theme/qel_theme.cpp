/*
 * Turns the light/dark flag into a full set of theme colours and hands them to Qt. data() first
 * switches the shared QelColors palette and then copies its colours into a QelThemeData; apply()
 * works from that value alone and sets the application's palette and font. Font registration is
 * separate and supplies the files behind the family names.
 */
#include "app/ui/theme/qel_theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>

#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app {

QelThemeData QelTheme::data(bool light) {
  // Has to come first: the QelColors getters below read the palette in force. Building a theme
  // just to look at it therefore also switches the colours views paint with.
  QelColors::use(light);
  const QColor black = QColor::fromRgba(0xFF000000), white = QColor::fromRgba(0xFFFFFFFF);
  const QColor fg = light ? black : white, onFg = light ? white : black;
  QelThemeData t;
  t.light = light;
  t.primary = fg;
  t.onPrimary = onFg;
  t.secondary = fg;
  t.onSecondary = onFg;
  t.tertiary = fg;
  t.error = QelColors::textBody();
  t.onError = onFg;
  t.surface = QelColors::bgSurface();
  t.onSurface = QelColors::textTitle();
  // Not the same as canvas: dark has 0xFF121212 here and 0xFF000000 there. palette() uses canvas
  // for the window.
  t.background = light ? white : QColor::fromRgba(0xFF121212);
  t.onBackground = fg;
  t.fontFamily = QelFontFamilies::sans;
  t.canvas = QelColors::bgBase();
  t.divider = QelColors::glassBorder();
  t.cardColor = QelColors::bgSurface();
  t.cardBorder = QelColors::glassBorder();
  t.titleLarge = {700, QelColors::textTitle()};
  t.titleMedium = {600, QelColors::textTitle()};
  t.bodyMedium = {400, QelColors::textBody()};
  t.bodySmall = {400, QelColors::textMuted()};
  return t;
}

// setColor without a colour group sets the active, inactive and disabled groups alike, so disabled
// widgets get no dimmer text from here.
QPalette QelThemeData::palette() const {
  QPalette p;
  p.setColor(QPalette::Window, canvas);
  p.setColor(QPalette::WindowText, onSurface);
  p.setColor(QPalette::Base, surface);
  p.setColor(QPalette::AlternateBase, canvas);
  p.setColor(QPalette::Text, onSurface);
  p.setColor(QPalette::Button, surface);
  p.setColor(QPalette::ButtonText, onSurface);
  p.setColor(QPalette::Highlight, primary);
  p.setColor(QPalette::HighlightedText, onPrimary);
  p.setColor(QPalette::PlaceholderText, bodySmall.color);
  p.setColor(QPalette::ToolTipBase, surface);
  p.setColor(QPalette::ToolTipText, onSurface);
  p.setColor(QPalette::BrightText, error);
  return p;
}

void QelTheme::apply(const QelThemeData& theme) {
  QApplication::setPalette(theme.palette());
  QFont f(theme.fontFamily);
  f.setPixelSize(13);
  QApplication::setFont(f);
}

const std::vector<QString>& QelFonts::files() {
  static const std::vector<QString> names{
      QStringLiteral("IBMPlexSans-Regular.ttf"), QStringLiteral("IBMPlexSans-Medium.ttf"),
      QStringLiteral("IBMPlexSans-SemiBold.ttf"), QStringLiteral("IBMPlexMono-Regular.ttf"),
      QStringLiteral("IBMPlexMono-Medium.ttf"), QStringLiteral("Doto-ExtraBold.ttf"),
  };
  return names;
}

int QelFonts::registerFrom(const std::filesystem::path& fontsDir) {
  int added = 0;
  for (const QString& name : files()) {
    const QString path = QString::fromStdString((fontsDir / name.toStdString()).string());
    if (!QFile::exists(path)) continue;
    // addApplicationFont returns -1 for a file it cannot load. A missing or rejected file only
    // lowers the count, so a result below files().size() means some face is unavailable.
    if (QFontDatabase::addApplicationFont(path) >= 0) ++added;
  }
  return added;
}

}  // namespace app
