// The system's folder picker (a dialog the loop keeps running under) and file manager (through
// the desktop services).
#include "app/services/desktop/shell/folder_shell.h"

#include "app/common/async.h"
#include "tests/support/qt_app.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QUrl>

using namespace app;

namespace {

QFileDialog* openDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Hidden dialogs are skipped, since one that was just closed can still be among the top-level
    // widgets when the next is awaited.
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

struct Pick {
  bool done = false;
  FolderPick result;
};

// The start path is taken by value so that it lives in the coroutine's frame across the
// suspension. done is set last: once it is true, the result is complete. The Pick must outlive the
// task.
QCoro::Task<> pickInto(Pick* out, QString start) {
  out->result = co_await FolderShell::system().pickFolder(std::move(start));
  out->done = true;
}

// Takes the URLs the desktop services would open.
class UrlSink : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void open(const QUrl& url) { urls << url; }

 public:
  QList<QUrl> urls;
};

}  // namespace

TEST(SystemFolderShell, ThePickerAnswersWhileTheLoopRunsAndACancelChoosesNothing) {
  testing_support::qtApp();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Pick chosen;
  app::spawn(pickInto(&chosen, dir.path()));
  ASSERT_TRUE(testing_support::runUntil([] { return openDialog() != nullptr; }));
  EXPECT_FALSE(chosen.done) << "the loop runs while the dialog is open";
  QFileDialog* dialog = openDialog();
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  dialog->selectFile(dir.path());
  // The cast is needed because accept() is protected in QFileDialog and public in QDialog.
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(testing_support::runUntil([&] { return chosen.done; }));
  EXPECT_TRUE(chosen.result.ok);
  ASSERT_TRUE(chosen.result.folder);
  EXPECT_EQ(QDir(*chosen.result.folder).canonicalPath(), QDir(dir.path()).canonicalPath());

  Pick cancelled;
  app::spawn(pickInto(&cancelled, dir.path()));
  ASSERT_TRUE(testing_support::runUntil([] { return openDialog() != nullptr; }));
  static_cast<QDialog*>(openDialog())->reject();
  ASSERT_TRUE(testing_support::runUntil([&] { return cancelled.done; }));
  // A cancel is not a failure: ok stays true and the missing folder alone tells it from a choice.
  EXPECT_TRUE(cancelled.result.ok);
  EXPECT_EQ(cancelled.result.folder, std::nullopt);
  testing_support::settle();
}

TEST(SystemFolderShell, TheExplorerOpensTheFolderThroughTheDesktopServices) {
  testing_support::qtApp();
  UrlSink sink;
  // The handler is found by its slot name, "open", and applies to the whole process. It keeps a
  // real file manager from starting, and is removed while the sink still exists.
  QDesktopServices::setUrlHandler("file", &sink, "open");
  const FolderOpen opened = QCoro::waitFor(FolderShell::system().openFolder("/home/u/Videos/QEL"));
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(sink.urls, QList<QUrl>{QUrl::fromLocalFile("/home/u/Videos/QEL")});
}

#include "folder_shell_test.moc"
