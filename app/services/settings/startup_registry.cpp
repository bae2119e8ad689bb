#include "app/services/settings/startup_registry.h"

#include "platform/base/known_folders.h"
#include "platform/base/win_error.h"
#include "platform/desktop/autostart.h"

namespace app {
namespace {

const QString kMinimized = QStringLiteral("--minimized");

// The command as an Exec= value: inside the quotes the desktop's own quoting (a backslash
// before " ` $ and \), and every % doubled (a lone % starts a field code).
QString execValue(const QString& exePath) {
  QString quoted;
  for (const QChar c : exePath) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
      quoted += QLatin1Char('\\');
    }
    quoted += c;
  }
  quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
  return QLatin1Char('"') + quoted + QStringLiteral("\" ") + kMinimized;
}

// An Exec= value back to the command line it was made from.
QString commandOf(const QString& exec) {
  QString out;
  bool quoted = false;
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec.at(i);
    if (c == QLatin1Char('%') && i + 1 < exec.size() && exec.at(i + 1) == QLatin1Char('%')) {
      out += c;
      ++i;
    } else if (quoted && c == QLatin1Char('\\') && i + 1 < exec.size()) {
      out += exec.at(++i);
    } else {
      if (c == QLatin1Char('"')) quoted = !quoted;
      out += c;
    }
  }
  return out;
}

}  // namespace

QString StartupRegistry::commandFor(const QString& exePath) {
  return QLatin1Char('"') + exePath + QStringLiteral("\" ") + kMinimized;
}

QString StartupRegistry::entryPath() {
  const auto folder = platform::AutostartFolder();
  return folder ? QString::fromStdString((*folder / kEntryFile).string()) : QString();
}

bool StartupRegistry::registerEntry() {
  // The launcher brings up the system the program runs on, then the program; without it (a
  // program not installed beside one) the program itself.
  auto exe = platform::LauncherPath();
  if (!exe) exe = platform::ProgramPath();
  if (!exe) return false;
  return platform::WriteAutostartEntry(kEntryFile, kValueName, execValue(QString::fromStdString(exe->string())).toStdString());
}

bool StartupRegistry::unregister() {
  const int rc = platform::RemoveAutostartEntry(kEntryFile);
  return rc == platform::ERROR_SUCCESS || rc == platform::ERROR_FILE_NOT_FOUND;
}

std::optional<QString> StartupRegistry::registeredCommand() {
  const auto exec = platform::ReadAutostartExec(kEntryFile);
  if (!exec || exec->empty()) return std::nullopt;
  return commandOf(QString::fromStdString(*exec));
}

std::optional<QString> StartupRegistry::exeOf(const QString& command) {
  const QString c = command.trimmed();
  if (c.isEmpty()) return std::nullopt;
  if (c.startsWith(QLatin1Char('"'))) {
    const qsizetype close = c.indexOf(QLatin1Char('"'), 1);
    if (close < 0 || close == 1) return std::nullopt;
    return c.mid(1, close - 1);
  }
  const qsizetype blank = c.indexOf(QLatin1Char(' '));
  return blank < 0 ? c : c.left(blank);
}

}  // namespace app
