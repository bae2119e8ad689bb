#pragma once
// Where the user types the six-digit code a tablet shows while it pairs: six digit boxes over a
// hidden input, a countdown to the code's deadline, the attempts left after a wrong code, and
// Block / Cancel / Pair. The panel does not judge the code; it hands it to its submit action.
// It closes at most once, whatever asks it to.
#include "app/common/bool_notifier.h"
#include "app/common/clock.h"
#include "app/link/auth/session_auth_host.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;

namespace app {

class DashboardController;
class QelSpinner;

namespace ui {
class QelButton;
}

enum class PairEntryOutcome { ok, wrong, failed };
// "PairEntryOutcome." followed by the member name.
QString pairEntryOutcomeText(PairEntryOutcome outcome);

struct PairEntryResult {
  int attemptsLeft = 0;
  PairEntryOutcome outcome = PairEntryOutcome::failed;
  // With failed: the code used the last attempt (otherwise the pairing ended some other way).
  bool noAttemptsLeft = false;
};

// The panel closes when it turns true.
using CloseNotifier = BoolNotifier;

// What the panel is given.
struct PairCodeEntryArgs {
  std::function<void()> onClose;  // removes the dialog or page; runs first when the panel closes
  bool framed = false;            // draws its own card
  QString name;                   // as the device sent it
  QString deviceId;               // shown (shortened) when the name is empty
  QString routeName;
  qint64 expiresAtMs = 0;  // wall-clock ms on the clock below
  std::function<QCoro::Task<PairEntryResult>(QString)> onSubmit;
  std::function<void()> onCancel;
  std::function<void()> onExpired;
  std::function<void()> onBlock;
  std::shared_ptr<CloseNotifier> closeSignal;
  Clock* clock = nullptr;  // the system clock when null
};

class PairCodeBoxes;

class PairCodeEntryPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kTickMs = 1000;
  static constexpr qint64 kExpiredCloseMs = 1500;
  // A failed submission says why for this long before the panel closes.
  static constexpr qint64 kFailedCloseMs = 2500;
  // A close asked for while a code is being judged waits this long for the outcome at most.
  static constexpr qint64 kOutcomeWaitMs = 1500;
  static constexpr int kCardWidth = 388;

  explicit PairCodeEntryPanel(PairCodeEntryArgs args, QWidget* parent = nullptr);
  ~PairCodeEntryPanel() override;

  // Digits 0-9 of text, the first six.
  static QString sixDigits(const QString& text);

  QString code() const;
  int secondsLeft() const { return secondsLeft_; }
  bool expired() const { return expired_; }
  bool checking() const { return checking_; }
  bool closed() const { return closed_; }
  // A submission failed: the panel says why and closes shortly.
  bool failed() const { return failedReason_.has_value(); }
  std::optional<int> attemptsLeft() const { return attemptsLeft_; }
  bool canSubmit() const;
  // True right after a wrong code while nothing is typed (all boxes red).
  bool showsWrong() const;
  // The box at the next typing position, or -1.
  int activeBox() const;
  // The box drawn as the one being typed into: the active box while the keys come here.
  int caretBox() const;
  // The status line as shown, its parts joined.
  QString statusText() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  // The input takes the focus as soon as the panel is on screen.
  void showEvent(QShowEvent* e) override;

 private:
  void tick();
  void onTyped(const QString& text);
  void maybeClose();
  void submit();
  QCoro::Task<> runSubmit(QString code);
  void closeOnce(std::function<void()> followUp);
  void showFailed(bool noAttemptsLeft);
  void sync();

  PairCodeEntryArgs args_;
  Clock& clock_;
  QLineEdit* input_;
  PairCodeBoxes* boxes_;
  QLabel* title_;
  QLabel* subtitle_;
  QLabel* wrongLine_;
  QWidget* countRow_;
  QLabel* countWords_;
  QLabel* countNumber_;
  QLabel* countUnit_;
  QLabel* expiredLine_;
  QLabel* failedLine_;
  QWidget* checkingRow_;
  QelSpinner* spinner_;
  ui::QelButton* block_;
  ui::QelButton* cancel_;
  ui::QelButton* pair_;
  std::unique_ptr<TimerHandle> tickTimer_;
  std::unique_ptr<TimerHandle> expireTimer_;
  std::unique_ptr<TimerHandle> failedTimer_;
  std::unique_ptr<TimerHandle> outcomeWait_;
  int secondsLeft_ = 0;
  bool expired_ = false;
  bool checking_ = false;
  bool closed_ = false;
  std::optional<int> attemptsLeft_;
  std::optional<QString> failedReason_;
  // The close signal came while a code was being judged: the outcome decides how to close.
  bool closeAsked_ = false;
};

// The arguments of the dialog form; onExpired falls back to onCancel.
struct PairCodeDialogArgs {
  std::shared_ptr<CloseNotifier> closeSignal;
  qint64 expiresAtMs = 0;
  std::function<void()> onBlock;
  std::function<void()> onCancel;
  std::function<QCoro::Task<PairEntryResult>(QString)> onSubmit;
  QString name;
  QString deviceId;
  QString routeName;
  std::function<void()> onExpired;
  // Runs once the dialog is gone.
  std::function<void()> onGone;
  Clock* clock = nullptr;
};

// The panel framed, centred over a dimmed barrier that covers the context's window; a click on
// the barrier does not close it. Returns the barrier (deleted when the dialog is gone).
QWidget* showPairCodeEntryDialog(QWidget* context, PairCodeDialogArgs args);

// The typed code handed to the controller; attempts left are those of the prompt after the call.
QCoro::Task<PairEntryResult> submitPairCode(DashboardController* controller, QString code);
// "Wi-Fi", "Wi-Fi Direct", "Wi-Fi hotspot" / "điểm phát Wi-Fi", "USB".
QString pairRouteName(TransportKind kind);

}  // namespace app
