#pragma once
// What the screenshot tests share: the application's own fonts, each view written as a PNG for a
// person to look at when QEL_SCREENSHOT_DIR is set, and the check that texts stay in their boxes.
#include <QString>

class QWidget;

namespace testing_support {

// The fonts under assets/fonts, registered once for the program; fails the test when one is missing.
void useBundledFonts();

// The widget written as <dir>/<prefix>_<name>_<light|dark>.png when QEL_SCREENSHOT_DIR names a
// folder; nothing otherwise. Fails the test when the file cannot be written.
void shoot(QWidget* widget, const QString& prefix, const char* name, bool light);

// Every elided text shown in the view lies inside frame (the view when null) across, and none
// of its lines is wider than the text's box.
void expectTextsInside(QWidget* view, QWidget* frame = nullptr);

}  // namespace testing_support
