#include "app/services/desktop/shell/folder_shell.h"

#include "app/common/shared_wait.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <memory>

namespace app {
QCoro::Task<std::optional<QString>> askFileDialog(QPointer<QFileDialog> dialog) {
  if (!dialog) co_return std::nullopt;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto state = std::make_shared<std::pair<SharedWait, std::optional<QString>>>();
  QObject::connect(dialog, &QFileDialog::fileSelected, [state](const QString& path) { state->second = path; });
  QObject::connect(dialog, &QObject::destroyed, [state] {
    if (!state->first.done()) state->first.finish();
  });
  QObject::connect(dialog, &QDialog::finished, [state] {
    if (!state->first.done()) state->first.finish();
  });
  dialog->open();
  co_await state->first;
  if (dialog) dialog->close();
  if (state->second && state->second->isEmpty()) co_return std::nullopt;
  co_return state->second;
}

namespace {

class SystemFolderShell : public FolderShell {
 public:
  QCoro::Task<FolderPick> pickFolder(QString startDir) override {
    FolderPick out;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
      out.ok = false;
      out.error = QStringLiteral("no window system");
      co_return out;
    }
    // Window-modal and shown with open(): the loop keeps running while the user chooses.
    QPointer<QFileDialog> dialog = new QFileDialog(QApplication::activeWindow(), QString(), startDir);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    auto asking = askFileDialog(dialog);
    out.folder = co_await std::move(asking);
    co_return out;
  }

  QCoro::Task<FolderOpen> openFolder(QString path) override {
    FolderOpen out;
    // Returns at once: the file manager starts on its own.
    out.ok = QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    if (!out.ok) out.error = QStringLiteral("no program opens folders");
    co_return out;
  }
};

}  // namespace

FolderShell& FolderShell::system() {
  static SystemFolderShell shell;
  return shell;
}

}  // namespace app
