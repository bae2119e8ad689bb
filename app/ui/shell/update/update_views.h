#pragma once
// The updater in front of the user: the row that shows its stage and offers the next step, the
// update dialog around it, the confirmation before installing while devices are connected, and
// the title bar's pill. The views keep no state of their own: they read AppUpdater and redraw on
// each of its notifications.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/services/update/app_updater.h"

namespace app {
class DashboardController;
}  // namespace app

namespace app::ui {

// "<n> %": the fraction times 100, rounded down and kept within 0..100.
QString updatePercentText(double fraction);
// "<n> MB": bytes in MiB, rounded to the nearest whole number.
QString updateSizeText(qint64 bytes);
// The offer's notes in the interface's language, or the other language's when those are empty;
// each line made plain and bounded (control and direction characters dropped, long lines cut).
QStringList updateNotes(const UpdateManifest& manifest);
// The offer's label, made plain and bounded the same way.
QString updateLabel(const UpdateManifest& manifest);
// "1.2.3 (45)".
QString updateVersionText(const AppVersion& version);
QString updateErrorText(UpdateError error);

// One row: the updater's stage and a pill or text button for the next step. Its owner gives the
// controller, which it reads only to count the connected devices before installing; both the
// controller and the updater outlive the row.
class UpdateRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 40;

  explicit UpdateRow(DashboardController& controller, QWidget* parent = nullptr);
  UpdateRow(AppUpdater& updater, DashboardController& controller, QWidget* parent = nullptr);

  // The status text of the plain state, or the second line of an offer; empty when not shown.
  QString statusText() const;
  // The main text as built (the first line).
  QString titleText() const;

 private:
  void rebuild();
  void startUpdate();

  AppUpdater& updater_;
  DashboardController& controller_;
  QString title_, status_;
};

// The title bar's pill: zero size unless the updater's badge holds; a tap runs onTap. The
// updater outlives it.
class UpdateTitleButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 26;

  explicit UpdateTitleButton(std::function<void()> onTap, QWidget* parent = nullptr);
  UpdateTitleButton(AppUpdater& updater, std::function<void()> onTap, QWidget* parent = nullptr);

  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void refresh();

  AppUpdater& updater_;
  std::function<void()> onTap_;
  bool shown_ = false;
  bool down_ = false;
  QString text_;
};

// The update dialog over context's window (a tap on the barrier closes it); completes when it
// closes. A null context opens nothing.
QCoro::Task<void> showUpdateDialog(QPointer<QWidget> context, DashboardController& controller);
QCoro::Task<void> showUpdateDialog(QPointer<QWidget> context, DashboardController& controller, AppUpdater& updater);

// Asks whether to install now while count devices are connected: true (Install), false (Later),
// none (closed by the barrier, or no context).
QCoro::Task<std::optional<bool>> showUpdateConfirmDialog(QPointer<QWidget> context, int count);

// The confirmation's text for count devices.
QString updateConfirmText(int count);

}  // namespace app::ui
