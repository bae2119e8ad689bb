#include "app/services/desktop/shell/file_save_shell.h"

#include "app/common/clock.h"
#include "app/common/off_loop.h"
#include "app/services/desktop/shell/folder_shell.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QWidget>

#include <memory>

namespace app {
namespace {

constexpr qint64 kWriteLimitMs = 120'000;

class SystemFileSaveShell : public FileSaveShell {
 public:
  QCoro::Task<FileSavePick> pickSavePath(QString suggestedName, QString filter) override {
    FileSavePick out;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
      out.ok = false;
      out.error = QStringLiteral("no window system");
      co_return out;
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    QPointer<QFileDialog> dialog = new QFileDialog(QApplication::activeWindow(), QString(), folder, filter);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(suggestedName);
    auto asking = askFileDialog(dialog);
    out.path = co_await std::move(asking);
    co_return out;
  }
};

FileSaveShell* installed = nullptr;

}  // namespace

FileSaveShell& FileSaveShell::system() {
  static SystemFileSaveShell shell;
  return shell;
}

FileSaveShell& FileSaveShell::current() { return installed ? *installed : system(); }

void FileSaveShell::use(FileSaveShell* shell) { installed = shell; }

QCoro::Task<FileSaveResult> writeFileOffLoop(QString path, QByteArray bytes) {
  std::function<FileSaveResult()> work = [path, bytes] {
    FileSaveResult r;
    // Written beside the target and renamed over it once flushed, so a failure leaves no half file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
      r.error = file.errorString();
      return r;
    }
    if (file.write(bytes) != bytes.size()) {
      r.error = file.errorString();
      file.cancelWriting();
      return r;
    }
    r.ok = file.commit();
    if (!r.ok) r.error = file.errorString();
    return r;
  };
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto writing = runOffLoop<FileSaveResult>(Clock::system(), std::move(work), kWriteLimitMs);
  const std::optional<FileSaveResult> done = co_await std::move(writing);
  if (!done) co_return FileSaveResult{false, QStringLiteral("the write did not finish in time")};
  co_return *done;
}

}  // namespace app
