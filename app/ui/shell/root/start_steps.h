#pragma once
// The steps the application layer's start takes around the main window: the launch flags, the
// window options, the ready step, and the error hooks that write to the main program's log.
#include "app/controller/dashboard_controller.h"

#include <QColor>
#include <QSize>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace app {

struct LaunchFlags {
  bool minimised = false;
  CloseAction closeAction = CloseAction::ask;

  // Minimised only by an argument that is exactly "--minimized".
  static bool minimisedIn(const std::vector<std::string>& arguments);
  // Hidden at start (the tray is the way in) only when minimised with the close action tray.
  bool startHidden() const { return minimised && closeAction == CloseAction::tray; }
};

struct WindowOptions {
  static constexpr QSize kSize{1200, 820};
  static constexpr QSize kMinimumSize{880, 720};
  static constexpr const char* kTitle = "QEL";

  // Size, centred on its screen, minimum size, title, no system title bar, and the background:
  // the palette's base when minimised, else opaque black.
  static void applyTo(QWidget* window, bool minimised);
  static QColor background(bool minimised);
};

enum class ReadyOutcome { shown, minimised, hidden };

// What the ready step does with the window, and doing it.
ReadyOutcome readyOutcome(const LaunchFlags& flags);
void runReadyStep(QWidget* window, const LaunchFlags& flags);

// Puts hooks in front of those installed: Qt's critical and fatal messages, errors of background
// tasks nobody handled (reported as not handled, so they are printed too) and exceptions nobody
// caught. Each writes "[app-error] <text>\n<stack>" through writeLine, then passes the
// error on to the hook that was there before.
void installErrorHooks(std::function<void(const QString& line)> writeLine);
// Puts the earlier hooks back (the log's channel ends with the engine).
void removeErrorHooks();
// The line a hook writes for an error text.
QString errorLine(const QString& error);

}  // namespace app
