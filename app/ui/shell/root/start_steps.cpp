/*
 * Prepares the main window at launch and sends errors that would otherwise be lost to a log
 * writer. applyTo() dresses the window, and runReadyStep() then shows, minimises or leaves it
 * according to the launch flags. The three error hooks meet in writeError(), which adds a stack
 * trace and calls the one shared writer; each hook then hands over to the one it displaced.
 * installErrorHooks() saves the displaced hooks and removeErrorHooks() puts them back.
 */
#include "app/ui/shell/root/start_steps.h"

#include "app/common/async.h"
#include "app/ui/theme/qel_colors.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStringList>
#include <QWidget>

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace app {
namespace {

// Doubles as the installed mark: an empty writer means the hooks are not in place.
std::function<void(const QString&)>& hookWriter() {
  static std::function<void(const QString&)> writer;
  return writer;
}

QtMessageHandler g_earlierMessageHandler = nullptr;
UncaughtErrorHook g_earlierAsyncHook;
std::terminate_handler g_earlierTerminate = nullptr;
// Kept per thread, so a thread busy writing does not silence an error on another. The writer can
// therefore be called from several threads at once.
thread_local bool t_inHook = false;

QString stackTrace() {
  void* frames[48];
  const int n = backtrace(frames, 48);
  QStringList lines;
  // backtrace_symbols() returns one allocated block, so a single free() releases the names too. On
  // failure it gives null and the trace is empty.
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) lines << QString::fromLocal8Bit(symbols[i]);
    std::free(symbols);
  }
  return lines.join(QLatin1Char('\n'));
}

void writeError(const QString& error) {
  // A hook that fails while writing must not call itself again.
  if (t_inHook || !hookWriter()) return;
  t_inHook = true;
  hookWriter()(errorLine(error));
  t_inHook = false;
}

void messageHook(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) writeError(message);
  if (g_earlierMessageHandler) {
    g_earlierMessageHandler(type, context, message);
  } else {
    qt_message_output(type, context, message);
  }
}

// Errors of background tasks nobody handled: written, passed on, and reported as not handled.
bool asyncHook(const QString& error) {
  writeError(error);
  if (g_earlierAsyncHook) g_earlierAsyncHook(error);
  return false;
}

void terminateHook() {
  QString text = QStringLiteral("unhandled: ");
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += QString::fromLocal8Bit(ex.what());
    } catch (...) {
      text += QStringLiteral("unknown exception");
    }
  } else {
    text += QStringLiteral("terminate without an exception");
  }
  writeError(text);
  if (g_earlierTerminate) g_earlierTerminate();
  // A terminate handler must not return, so this covers an earlier handler that does.
  std::abort();
}

}  // namespace

bool LaunchFlags::minimisedIn(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--minimized") != arguments.end();
}

QColor WindowOptions::background(bool minimised) { return minimised ? QelColors::bgBase() : QColor(Qt::black); }

void WindowOptions::applyTo(QWidget* window, bool minimised) {
  if (!window) return;
  window->setWindowTitle(QString::fromLatin1(kTitle));
  // Changing a window flag hides a window that is already shown, so this has to come before
  // runReadyStep().
  window->setWindowFlag(Qt::FramelessWindowHint, true);
  window->setMinimumSize(kMinimumSize);
  window->resize(kSize);
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    QRect box(QPoint(), kSize);
    // On a free area of 1920 by 1040 at the origin, the 1200 by 820 box lands at (360, 110).
    box.moveCenter(screen->availableGeometry().center());
    window->move(box.topLeft());
  }
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, background(minimised));
  window->setPalette(palette);
  window->setAutoFillBackground(true);
}

ReadyOutcome readyOutcome(const LaunchFlags& flags) {
  if (!flags.minimised) return ReadyOutcome::shown;
  return flags.closeAction == CloseAction::tray ? ReadyOutcome::hidden : ReadyOutcome::minimised;
}

void runReadyStep(QWidget* window, const LaunchFlags& flags) {
  if (!window) return;
  switch (readyOutcome(flags)) {
    case ReadyOutcome::shown:
      window->showNormal();
      window->raise();
      window->activateWindow();
      break;
    case ReadyOutcome::minimised:
      window->showMinimized();
      break;
    case ReadyOutcome::hidden:
      // The tray icon is the way in.
      break;
  }
}

QString errorLine(const QString& error) {
  return QStringLiteral("[app-error] ") + error + QLatin1Char('\n') + stackTrace();
}

void installErrorHooks(std::function<void(const QString&)> writeLine) {
  const bool installed = static_cast<bool>(hookWriter());
  hookWriter() = std::move(writeLine);
  // A second call swaps the writer and stops here. Hooking again would save our own hooks as the
  // earlier ones, and each would then call itself without end.
  if (installed) return;
  g_earlierMessageHandler = qInstallMessageHandler(&messageHook);
  g_earlierAsyncHook = setUncaughtErrorHook(&asyncHook);
  g_earlierTerminate = std::set_terminate(&terminateHook);
}

void removeErrorHooks() {
  if (!hookWriter()) return;
  // Cleared first, so an error during the restore is passed on but not written.
  hookWriter() = nullptr;
  qInstallMessageHandler(g_earlierMessageHandler);
  setUncaughtErrorHook(std::move(g_earlierAsyncHook));
  g_earlierAsyncHook = nullptr;
  std::set_terminate(g_earlierTerminate);
  g_earlierMessageHandler = nullptr;
  g_earlierTerminate = nullptr;
}

}  // namespace app
