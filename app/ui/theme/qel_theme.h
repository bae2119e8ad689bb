#pragma once
// The application-wide theme: Qt palette, default font and the few shared shapes.
#include <QColor>
#include <QPalette>
#include <QString>

#include <filesystem>
#include <vector>

namespace app {

struct QelThemeText {
  int weight;
  QColor color;
};

struct QelThemeData {
  bool light = false;
  QColor primary, onPrimary;
  QColor secondary, onSecondary;
  QColor tertiary;
  QColor error, onError;
  QColor surface, onSurface;
  QColor background, onBackground;
  QString fontFamily;
  QColor canvas;   // page background
  QColor divider;
  bool inkSplash = false;
  QColor cardColor;
  qreal cardRadius = 18;
  QColor cardBorder;  // one pixel
  QelThemeText titleLarge, titleMedium, bodyMedium, bodySmall;

  // The same colours as a Qt palette for stock widgets.
  QPalette palette() const;
};

class QelTheme {
 public:
  // The theme for the flag; also puts the matching palette in force.
  static QelThemeData data(bool light);
  // Sets the application's palette and default font from the theme.
  static void apply(const QelThemeData& theme);
};

class QelFonts {
 public:
  // The font files the interface uses, relative to the fonts folder.
  static const std::vector<QString>& files();
  // Registers every font file found in the folder; returns how many were registered.
  static int registerFrom(const std::filesystem::path& fontsDir);
};

}  // namespace app
