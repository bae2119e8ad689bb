#include "host/entry.h"

#include <QApplication>
#include <QPointer>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "host/exit_signals.h"
#include "host/gpu_watchdog.h"
#include "host/host_window.h"
#include "host/power_events.h"
#include "host/process_log.h"
#include "host/runtime.h"
#include "host/shutdown.h"
#include "host/start_warmup.h"
#include "host/text.h"
#include "platform/devices/device_io.h"
#include "platform/desktop/pointer/mutter_input.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/process/com.h"
#include "platform/process/console.h"
#include "platform/base/known_folders.h"
#include "platform/process/named_mutex.h"
#include "platform/process/process.h"
#include "platform/desktop/windows/window_endpoint.h"

namespace host {
namespace {

constexpr const char* kMainMutex = "Local\\QelHostSingleInstance";
constexpr const char* kSideMutex = "Local\\QelHostSideInstance";

bool Has(const std::vector<std::string>& args, const char* s) {
  return std::find(args.begin(), args.end(), s) != args.end();
}

void UseProgramFolderAsWorkingFolder() {
  const auto program = platform::ProgramPath();
  if (!program || program->string().size() >= 260) return;
  if (!program->has_parent_path()) return;
  // Started by the launcher, the program's files go to the folder it names (the data folder).
  platform::SetWorkingFolder(platform::ProgramWorkFolder().value_or(program->parent_path()));
}

void RaiseRunningInstance() {
  auto window = platform::FindWindow(kMainWindowClass, "QEL");
  if (!window) window = platform::FindWindow(kMainWindowClass, "qel_windows");
  if (!window) return;
  if (platform::IsIconic(*window)) {
    platform::ShowWindow(*window, platform::WindowCommand::Restore);
  } else {
    platform::ShowWindow(*window, platform::WindowCommand::Show);
  }
  platform::SetForegroundWindow(*window);
}

platform::NamedMutex* g_instanceMutex = nullptr;
QtMessageHandler g_qtHandler = nullptr;

// While Qt opens its platform: a fatal error there (no display can be opened) ends
// the program with one log line and exit code 1 instead of an abort.
void PlatformStartHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_qtHandler) {
    g_qtHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  }
  if (type != QtFatalMsg) return;
  const std::string first = message.section(QLatin1Char('\n'), 0, 0).trimmed().toStdString();
  Log().Line("[host] khong mo duoc man hinh nao -> thoat (" + first + ")");
  Log().Flush();
  delete g_instanceMutex;  // the next start must not find this instance
  g_instanceMutex = nullptr;
  platform::TerminateSelf(1);
}

// Set once the window exists: takes the window down as closing it does.
std::function<void()> g_closeWindow;
bool g_side = false;

// For the whole run: Qt's X platform ends the process with exit(1) right after it says that
// its connection broke. The X server went away: the program takes its orderly way out
// instead (the window and with it the streams and the links go, the monitor is unplugged)
// and never returns to Qt.
void RunningHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_qtHandler) {
    g_qtHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  }
  if (type != QtWarningMsg || !message.startsWith(QLatin1String("The X11 connection broke"))) return;
  static std::atomic<bool> leaving{false};
  if (!leaving.exchange(true)) {
    Log().Line("[host] mat ket noi X server (" + message.trimmed().toStdString() +
               ") -> dung stream, dong ket noi tablet, rut man ao va thoat");
    Log().Flush();
    if (auto close = std::move(g_closeWindow)) close();
    Log().Line("[host] X server mat -> thoat co trat tu");
  }
  // Also when taking the window down met the broken connection again.
  ShutdownHost(g_side);
}

}  // namespace

int RunHost(int argc, char** argv) {
  // Resolved once, while the program file is surely the one running.
  (void)platform::ProgramPath();
  // A stop asked for while the program starts is carried out once the loop runs.
  CatchExitSignals();
  if (platform::ReportSystemRootTooLong("QEL")) return 1;
  if (!platform::AttachParentConsole() && platform::DebuggerPresent()) platform::OpenDebugConsole();

  std::vector<int> badArgs;
  std::vector<std::string> args = CommandLineArgumentsUtf8(argc, argv, &badArgs);
  const bool side = Has(args, "--side");
  g_side = side;
  const bool gpuRestart = Has(args, "--gpu-restart");
  args.erase(std::remove(args.begin(), args.end(), "--gpu-restart"), args.end());
  if (!badArgs.empty()) {
    std::string which;
    for (int i : badArgs) which += (which.empty() ? "" : ",") + std::to_string(i);
    Pending().arguments = "[args] doi so khong phai UTF-8 hop le (vi tri " + which + ") -> coi la rong";
  }

  bool existed = false;
  int error = 0;
  auto mutex = platform::NamedMutex::Create(side ? kSideMutex : kMainMutex, &existed, &error);
  if (mutex && existed && gpuRestart) {
    for (int retry = 0; retry < 100 && existed; ++retry) {
      mutex.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      mutex = platform::NamedMutex::Create(side ? kSideMutex : kMainMutex, &existed, &error);
      if (!mutex) break;
    }
  }
  if (mutex && existed) {
    if (!side) RaiseRunningInstance();
    return 0;
  }
  // Without a mutex the program runs unprotected; the handle otherwise lives as long as the process.
  g_instanceMutex = mutex.release();

  if (Has(args, "--minimized")) UseProgramFolderAsWorkingFolder();
  if (!side) MigrateAppData();
  Log().Open(!side);  // only the main instance rotates the shared log
  if (!Pending().migration.empty()) Log().Line(Pending().migration);
  if (!Pending().arguments.empty()) Log().Line(Pending().arguments);
  if (gpuRestart) Log().Line("[gpu] app khoi dong lai sau GPU reset");
  PowerLock::DisableThrottling();
  PowerLock::CheckWlan();
  platform::ComEnter(platform::Apartment::Sta);
  if (!side) {
    RemoveStaleToastShortcut();
    if (!Pending().shortcut.empty()) Log().Line(Pending().shortcut);
  }
  // The desktop, the sound endpoints, fonts and the session bus get ready beside the window.
  StartWarmup warmup(!side);

  // Qt sees only the program name; the arguments belong to the application layer.
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  g_qtHandler = qInstallMessageHandler(&PlatformStartHandler);
  QApplication qt(qtArgc, qtArgv);
  qInstallMessageHandler(&RunningHandler);
  qt.setQuitOnLastWindowClosed(false);
  qt.setApplicationVersion(QStringLiteral(QEL_VERSION));
  warmup.ApplicationReady();

  const auto folder = platform::ProgramFolder().value_or(std::filesystem::current_path());
  engine::Project project = engine::Project::FromDataFolder(folder / "data");
  project.arguments = args;

  std::unique_ptr<HostWindow> window;
  // SIGTERM, SIGINT and SIGHUP end the program as closing the window does.
  HandleExitSignals([&window](int sig) {
    const char* name = sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM";
    Log().Line(std::string("[host] nhan tin hieu ") + name + " -> dong cua so va thoat");
    // An orderly exit never waits on the desktop's compositor.
    platform::display::mutter::EndingProcess();
    if (window) window->DestroyHostWindow();
    QCoreApplication::exit(0);
  });

  warmup.WaitSystemReady();
  window = std::make_unique<HostWindow>(project);
  window->SetStartMinimized(Has(args, "--minimized"));
  if (!window->CreateHostWindow("QEL", 10, 10, 1280, 720)) {
    window.reset();
    return 1;
  }
  window->QuitWhenClosed(true);
  WatchDesktopEvents(window->NativeHandle());
  // Resumes are watched from the loop's first turns, once the application layer has shown the
  // window: the system bus connection is not waited for before that.
  engine::PostToPlatformThread([w = QPointer<QWidget>(window->NativeHandle())] {
    if (w) new PowerEventWatcher(w);
  });
  Runtime().side = side;
  g_closeWindow = [&window] {
    if (window) window->DestroyHostWindow();
  };
  GpuWatchdog::Start(&RestartAfterGpuLoss, &RememberWindowVisibility);
  warmup.Join();

  qt.exec();
  platform::display::mutter::EndingProcess();
  // Input still queued for mutter is dropped, not waited on.
  platform::desktop::mutter_input::Reset();
  ShutdownHost(side);
}

}  // namespace host
