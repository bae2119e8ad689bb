/*
 * Opens the log folder through the controller and shows a toast that names the folder when that
 * fails.
 */
#include "app/ui/shell/report/log_folder.h"

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/shell/toast.h"

#include <QDir>

namespace app::ui {

QString logFolderFailureText(const QString& folder) {
  const QString shown = QDir::toNativeSeparators(folder);
  return S::t(QStringLiteral("Không mở được thư mục nhật ký: ") + shown,
              QStringLiteral("Could not open the log folder: ") + shown);
}

QCoro::Task<void> openLogFolderFrom(QPointer<QWidget> where, QPointer<DashboardController> controller) {
  if (!controller) co_return;
  auto opening = controller->openLogFolder();
  const LogFolderOpen opened = co_await std::move(opening);
  // The window or the controller may be gone after the wait; the QPointers are null then and the
  // message is dropped.
  if (opened.ok || !where || !controller) co_return;
  QelToast::show(where.data(), logFolderFailureText(opened.folder));
}

}  // namespace app::ui
