#pragma once
// The desktop's folder picker and file explorer, behind one seam (tests install their own).
// The system's: a folder dialog that never blocks the event loop, and the desktop's file
// manager reached through Qt's desktop services (the portal, or "xdg-open" started detached).
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QFileDialog;

namespace app {

// Shows a prepared file dialog window-modally (the loop keeps running while the user chooses)
// and completes with the chosen path; none when the user cancelled or the dialog went. The
// dialog deletes itself on closing.
QCoro::Task<std::optional<QString>> askFileDialog(QPointer<QFileDialog> dialog);

struct FolderPick {
  // False when the picker could not be shown; error says why.
  bool ok = true;
  // The chosen folder; none when the user cancelled.
  std::optional<QString> folder;
  QString error;
};

struct FolderOpen {
  bool ok = false;
  QString error;
};

class FolderShell {
 public:
  virtual ~FolderShell() = default;
  // Asks the user for a folder, starting at startDir.
  virtual QCoro::Task<FolderPick> pickFolder(QString startDir) = 0;
  // Shows the folder in the desktop's file explorer.
  virtual QCoro::Task<FolderOpen> openFolder(QString path) = 0;

  // The program's own.
  static FolderShell& system();
};

}  // namespace app
