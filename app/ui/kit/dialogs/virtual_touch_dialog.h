#pragma once
// The dialog that explains a disabled virtual touch screen and re-enables it with administrator
// rights through the controller, and the check that opens it after touch input was switched on.
#include <QPointer>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

namespace app {
class DashboardController;
class SharedWait;
}  // namespace app

namespace app::ui {

class QelButton;
class QelDialogCard;
class QelModalRoute;

class VirtualTouchDialog : public QWidget {
  Q_OBJECT
 public:
  explicit VirtualTouchDialog(DashboardController& controller, QWidget* parent = nullptr);
  ~VirtualTouchDialog() override;

  bool busy() const { return busy_; }
  bool failed() const { return failed_; }
  QelDialogCard* card() const { return card_; }
  QelButton* laterButton() const { return later_; }
  QelButton* enableButton() const { return enable_; }
  QString message() const;

  static QString title();
  static QString firstMessage();
  static QString failureMessage();

 protected:
  // A press on the card (a disabled button included) stays on it; only the barrier closes.
  void mousePressEvent(QMouseEvent* e) override;

 private:
  QCoro::Task<void> enable();
  void rebuild();
  void close();

  DashboardController& controller_;
  bool busy_ = false;
  bool failed_ = false;
  QelDialogCard* card_;
  QelButton* later_;
  QelButton* enable_;
};

// Opens the dialog over context's window (a click on the barrier closes it); completes once the
// dialog has closed. A null context opens nothing.
QCoro::Task<void> showVirtualTouchDialog(QPointer<QWidget> context, DashboardController& controller);
// Re-reads the virtual HID health; when a touch or pen node is disabled and context is still
// shown, opens the dialog and waits for it to close.
QCoro::Task<void> checkVirtualTouchAfterEnable(QPointer<QWidget> context, DashboardController& controller);

}  // namespace app::ui
