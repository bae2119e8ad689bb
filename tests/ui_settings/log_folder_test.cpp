// The settings dialog's "Log folder" row: a folder the desktop cannot open is named to the user
// in a toast over the window, not only in the log; one that opens shows nothing more.
#include "tests/ui_settings/settings_fixture.h"

#include "app/services/desktop/shell/folder_shell.h"
#include "app/services/screen/stream_engine.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/shell/settings/settings_rows.h"
#include "app/ui/shell/toast.h"
#include "engine/method_channel.h"
#include "tests/support/qt_app.h"
#include "tests/support/text_fit.h"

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

// The screen caster's end of its channel: names the log it writes (and nothing else).
class LogPathPlugin {
 public:
  explicit LogPathPlugin(engine::BinaryMessenger* messenger)
      : channel_(messenger, app::StreamEngine::kChannel) {
    channel_.SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
      if (call.method == "getLogPath") {
        result->Success(engine::EncodableValue(path.toStdString()));
      } else {
        result->NotImplemented();
      }
    });
  }
  ~LogPathPlugin() { channel_.SetMethodCallHandler(nullptr); }
  QString path;

 private:
  engine::MethodChannel channel_;
};

class LogFolderTest : public settings_test::SettingsFixture {
 protected:
  // The toast's lines as painted, put back together: the text exactly when nothing was cut.
  QString toastText() const {
    auto* t = app::ui::QelToast::current();
    return t ? t->lines().join(QString()) : QString();
  }
  void tapLogFolder() {
    auto* row = part<app::ui::SettingsTapRow>(QStringLiteral("settings-log-folder"));
    ASSERT_NE(row, nullptr);
    click(row->area());
  }
  ScriptedFolders folders;
  LogPathPlugin caster{&fx.messenger};
};

TEST_F(LogFolderTest, AFolderNothingOpensIsNamedInAToast) {
  fx.ctx().deps.folders = &folders;
  open();
  testing_support::English english;
  app::ui::QelToast::removeNow();
  caster.path = QStringLiteral("/home/user/.local/share/QEL/qel_screencast.log");

  tapLogFolder();
  ASSERT_TRUE(testing_support::runUntil([&] { return !folders.opened.isEmpty(); }));
  testing_support::settle();
  EXPECT_EQ(app::ui::QelToast::current(), nullptr) << "an opened folder needs no word";

  // The folder of the log, short or long enough to take several lines: named whole, each line
  // inside the card, a break inside the path only after a separator or a space.
  const QString prefix = QStringLiteral("Could not open the log folder: ");
  const QStringList logFolders{
      QStringLiteral("/home/user/.local/share/QEL"),
      QStringLiteral("/tmp/ci-runner-workspace-0042/checkouts/qel-fresh-clone-for-the-nightly-run/"
                     "build-sanitize/home/.local/share/QEL")};
  folders.ok = false;
  for (const QString& folder : logFolders) {
    app::ui::QelToast::removeNow();
    caster.path = folder + QStringLiteral("/qel_screencast.log");
    tapLogFolder();
    ASSERT_TRUE(testing_support::runUntil([&] { return app::ui::QelToast::current() != nullptr; }));
    EXPECT_EQ(folders.opened.last().toStdString(), folder.toStdString());
    auto* toast = app::ui::QelToast::current();
    EXPECT_EQ(toastText().toStdString(), (prefix + folder).toStdString());
    testing_support::expectTextsFit(toast, QStringLiteral("the toast naming ") + folder);
    const QStringList& lines = toast->lines();
    qsizetype at = 0;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
      at += lines[i].size();
      if (at <= prefix.size()) continue;
      const QChar before = (prefix + folder).at(at - 1);
      EXPECT_TRUE(before == QLatin1Char('/') || before.isSpace())
          << "the path breaks inside a name: " << lines.join(QLatin1Char('|')).toStdString();
    }
  }
  EXPECT_GE(app::ui::QelToast::current()->lines().size(), 3) << "the long folder takes several lines";
  EXPECT_TRUE(fx.c->logs().join('\n').contains(QStringLiteral("Không mở được thư mục nhật ký: no program opens folders")));
  app::ui::QelToast::removeNow();
  fx.ctx().deps.folders = nullptr;
}

}  // namespace
