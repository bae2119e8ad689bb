#pragma once
// Saving a file the user places: the desktop's save dialog behind one seam (tests install their
// own), and the write itself, which runs off the event loop.
// The system's dialog is window-modal and shown with open(), so the loop keeps running while the
// user chooses.
#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace app {

struct FileSavePick {
  // False when the dialog could not be shown; error says why.
  bool ok = true;
  // The chosen path; none when the user cancelled.
  std::optional<QString> path;
  QString error;
};

struct FileSaveResult {
  bool ok = false;
  QString error;
};

class FileSaveShell {
 public:
  virtual ~FileSaveShell() = default;
  // Asks the user where to save a file, proposing suggestedName in the documents folder;
  // filter is a name filter such as "Zip (*.zip)" (empty: any file).
  virtual QCoro::Task<FileSavePick> pickSavePath(QString suggestedName, QString filter) = 0;

  // The program's own.
  static FileSaveShell& system();
  // The one in use: the program's own unless a test put its own in place (null puts it back).
  static FileSaveShell& current();
  static void use(FileSaveShell* shell);
};

// Writes bytes to path as they are, whole or not at all, flushed to disk; on a worker thread,
// with a time limit. error is the reason of a failure, fit to show.
QCoro::Task<FileSaveResult> writeFileOffLoop(QString path, QByteArray bytes);

}  // namespace app
