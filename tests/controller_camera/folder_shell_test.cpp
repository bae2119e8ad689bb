// The system's folder picker (a dialog the loop keeps running under) and explorer (the desktop's
// opener through the process runner).
#include "app/services/desktop/folder_shell.h"

#include "app/common/async.h"

#include "platform/process/process_runner.h"
#include "tests/support/qt_app.h"

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <mutex>

using namespace app;

namespace {

QFileDialog* openDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

struct Pick {
  bool done = false;
  FolderPick result;
};

QCoro::Task<> pickInto(Pick* out, QString start) {
  out->result = co_await FolderShell::system().pickFolder(std::move(start));
  out->done = true;
}

class ScriptedRunner : public platform::ProcessRunner {
 public:
  platform::ProcessResult Run(const platform::ProcessRequest& request) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    return result;
  }
  std::mutex mutex;
  std::vector<platform::ProcessRequest> requests;
  platform::ProcessResult result;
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
  EXPECT_TRUE(cancelled.result.ok);
  EXPECT_EQ(cancelled.result.folder, std::nullopt);
  testing_support::settle();
}

TEST(SystemFolderShell, TheExplorerRunsTheDesktopsOpenerAndReportsWhyItFailed) {
  testing_support::qtApp();
  ScriptedRunner runner;
  platform::SetProcessRunner(&runner);
  struct Case {
    platform::ProcessResult result;
    bool ok;
    QString error;
  };
  const Case cases[] = {
      {{true, 0, "", ""}, true, ""},
      {{true, 4, "", ""}, false, "exit code 4"},
      {{false, -1, "", "not available on this system"}, false, "not available on this system"},
  };
  for (const auto& c : cases) {
    runner.result = c.result;
    const FolderOpen opened = QCoro::waitFor(FolderShell::system().openFolder("/home/u/Videos/QEL"));
    EXPECT_EQ(opened.ok, c.ok);
    EXPECT_EQ(opened.error, c.error);
  }
  platform::SetProcessRunner(nullptr);
  ASSERT_EQ(runner.requests.size(), 3u);
  EXPECT_EQ(runner.requests[0].program, "xdg-open");
  EXPECT_EQ(runner.requests[0].args, std::vector<std::string>{"/home/u/Videos/QEL"});
  EXPECT_FALSE(runner.requests[0].elevated);
}
