// The settings dialog's "Log folder" row: a folder the desktop cannot open is named to the user
// in a toast over the window, not only in the log; one that opens shows nothing more.
#include "tests/ui_settings/settings_fixture.h"

#include "app/services/desktop/shell/folder_shell.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/shell/settings/settings_rows.h"
#include "app/ui/shell/toast.h"
#include "tests/support/qt_app.h"

#include <QDir>

namespace {

class ScriptedFolders : public app::FolderShell {
 public:
  QCoro::Task<app::FolderPick> pickFolder(QString) override { co_return app::FolderPick{}; }
  QCoro::Task<app::FolderOpen> openFolder(QString path) override {
    opened << path;
    co_return app::FolderOpen{ok, ok ? QString() : QStringLiteral("no program opens folders")};
  }
  QStringList opened;
  bool ok = true;
};

class LogFolderTest : public settings_test::SettingsFixture {
 protected:
  QString toastText() const {
    auto* t = app::ui::QelToast::current();
    return t ? t->lines().join(QLatin1Char(' ')) : QString();
  }
  void tapLogFolder() {
    auto* row = part<app::ui::SettingsTapRow>(QStringLiteral("settings-log-folder"));
    ASSERT_NE(row, nullptr);
    click(row->area());
  }
  ScriptedFolders folders;
};

TEST_F(LogFolderTest, AFolderNothingOpensIsNamedInAToast) {
  fx.ctx().deps.folders = &folders;
  open();
  testing_support::English english;
  app::ui::QelToast::removeNow();

  tapLogFolder();
  ASSERT_TRUE(testing_support::runUntil([&] { return !folders.opened.isEmpty(); }));
  testing_support::settle();
  EXPECT_EQ(app::ui::QelToast::current(), nullptr) << "an opened folder needs no word";

  folders.ok = false;
  tapLogFolder();
  ASSERT_TRUE(testing_support::runUntil([&] { return app::ui::QelToast::current() != nullptr; }));
  const QString folder = QDir::toNativeSeparators(folders.opened.last());
  EXPECT_EQ(toastText(), QStringLiteral("Could not open the log folder: ") + folder);
  EXPECT_TRUE(fx.c->logs().join('\n').contains(QStringLiteral("Không mở được thư mục nhật ký: no program opens folders")));
  app::ui::QelToast::removeNow();
  fx.ctx().deps.folders = nullptr;
}

}  // namespace
