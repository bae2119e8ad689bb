#pragma once
// The "Log folder" action: opens the program's log folder in the desktop's file explorer and,
// when nothing opened it, says so over the window it was asked from, naming the folder.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

namespace app {
class DashboardController;
}

namespace app::ui {

// "Không mở được thư mục nhật ký: <folder>" / "Could not open the log folder: <folder>".
QString logFolderFailureText(const QString& folder);

QCoro::Task<void> openLogFolderFrom(QPointer<QWidget> where, QPointer<DashboardController> controller);

}  // namespace app::ui
