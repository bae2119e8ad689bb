#pragma once
// Asked when the main window closes while the close action is "ask": go on in the tray or quit,
// and whether to remember it. The dialog only collects the choice; its caller carries it out.
#include <QPointer>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

namespace app::ui {

class QelButton;
class QelChoiceOption;
class QelDialogCard;
class QelTickRow;

class CloseDialog : public QWidget {
  Q_OBJECT
 public:
  using Choice = std::function<void(bool toTray, bool remember)>;
  explicit CloseDialog(Choice choice, QWidget* parent = nullptr);

  bool toTray() const { return toTray_; }
  bool remember() const { return remember_; }
  QelDialogCard* card() const { return card_; }
  QelChoiceOption* trayOption() const { return tray_; }
  QelChoiceOption* exitOption() const { return exit_; }
  QelTickRow* rememberRow() const { return rememberRow_; }
  QelButton* cancelButton() const { return cancel_; }
  QelButton* confirmButton() const { return confirm_; }

  static QString title();

 protected:
  // A press on the card stays on it; only the barrier closes the dialog.
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void rebuild();
  void cancel();
  void confirm();

  Choice choice_;
  bool toTray_ = true;
  bool remember_ = false;
  QelDialogCard* card_;
  QelChoiceOption* tray_;
  QelChoiceOption* exit_;
  QelTickRow* rememberRow_;
  QelButton* cancel_;
  QelButton* confirm_;
};

// Opens the dialog over context's window (a click on the barrier closes it) and completes once it
// has closed. choice runs once, after the dialog has closed, and only for Confirm. A null context
// opens nothing.
QCoro::Task<void> showCloseDialog(QPointer<QWidget> context, std::function<void(bool toTray, bool remember)> choice);

}  // namespace app::ui
