#pragma once
// The question put to the user when a device asks for a stream another device holds: Switch or
// Cancel, optionally never to be asked again, with a countdown to the moment the request is
// refused by itself. And the notice that a device runs a companion app too old to connect.
#include "app/common/bool_notifier.h"
#include "app/common/clock.h"
#include "app/link/session/stream_switch_gate.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace app {
class DashboardController;
}

namespace app::ui {

class QelButton;
class QelDialogCard;
class QelElidedText;
class QelTickRow;

// Owned by the caller of the stream switch dialog: the dialog closes, with no answer, as soon as
// the value turns true. updatePrompt hands the dialog a changed prompt for the same request (the
// holder moved); the dialog ignores one for another request.
class DismissSignal : public BoolNotifier {
  Q_OBJECT
 public:
  explicit DismissSignal(QObject* parent = nullptr) { setParent(parent); }
  void updatePrompt(const StreamSwitchPrompt& prompt) { Q_EMIT promptUpdated(prompt); }

 Q_SIGNALS:
  void promptUpdated(const app::StreamSwitchPrompt& prompt);
};

struct StreamFunctionStyle {
  QString icon;  // glyph name
  QString name;  // lower case, used inside sentences
};
StreamFunctionStyle streamFunctionStyle(StreamFunction function);

// Both prompts are about the same request: the same requester asking for the same function.
bool sameSwitchRequest(const StreamSwitchPrompt& a, const StreamSwitchPrompt& b);

// The answer action for a shown prompt: hands (allow, don't ask) to the controller only while
// the controller's pending prompt is still that request, so an answer never lands on another
// device's request or on one that has ended.
std::function<void(bool allow, bool dontAsk)> streamSwitchAnswer(QPointer<DashboardController> controller,
                                                                 StreamSwitchPrompt shown);

class StreamSwitchDialog : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCardWidth = 388;
  static constexpr qint64 kTickMs = 1000;
  using Answer = std::function<void(bool allow, bool dontAsk)>;

  StreamSwitchDialog(QPointer<DismissSignal> dismiss, Answer answer, StreamSwitchPrompt prompt, Clock& clock,
                     QWidget* parent = nullptr);
  ~StreamSwitchDialog() override;

  // Whole seconds from nowWallMs to the deadline, rounded up; 0 once it has passed.
  static int secondsUntil(const QDateTime& deadline, qint64 nowWallMs);

  const StreamSwitchPrompt& prompt() const { return prompt_; }
  int secondsLeft() const { return secondsLeft_; }
  bool dontAsk() const { return dontAsk_; }
  bool closed() const { return closed_; }
  QWidget* card() const { return card_; }
  QelButton* cancelButton() const { return cancel_; }
  QelButton* switchButton() const { return switch_; }
  QelTickRow* dontAskRow() const { return dontAskRow_; }
  QelElidedText* askLine() const { return ask_; }
  QelElidedText* stopLine() const { return stop_; }
  // The countdown line as shown, its parts joined.
  QString countdownText() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;
  // A press on the card stays on it; the barrier does not close this dialog.
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void tick();
  void close(std::optional<bool> answer);
  void onPromptUpdated(const StreamSwitchPrompt& prompt);
  void showTexts();
  void place();

  QPointer<DismissSignal> dismiss_;
  Answer answer_;
  StreamSwitchPrompt prompt_;
  Clock& clock_;
  QWidget* card_;
  QWidget* ring_;
  QelElidedText* ask_;
  QelElidedText* stop_;
  QelTickRow* dontAskRow_;
  QLabel* countWords_;
  QLabel* countNumber_;
  QLabel* countUnit_;
  QelButton* cancel_;
  QelButton* switch_;
  std::unique_ptr<TimerHandle> tickTimer_;
  int secondsLeft_ = 0;
  bool dontAsk_ = false;
  bool closed_ = false;
};

// Opens the question over context's window; a click on the barrier does not close it. Completes
// once it has closed for any reason. answer runs at most once, after the dialog has closed,
// (true, don't ask) for Switch and (false, don't ask) for Cancel; never when dismiss turned true.
// The countdown runs on clock (the kit's motion clock when null), the clock of the deadline.
QCoro::Task<void> showStreamSwitchDialog(QPointer<QWidget> context, QPointer<DismissSignal> dismiss,
                                         std::function<void(bool allow, bool dontAsk)> answer,
                                         StreamSwitchPrompt prompt, Clock* clock = nullptr);

class OutdatedDeviceDialog : public QWidget {
  Q_OBJECT
 public:
  explicit OutdatedDeviceDialog(const QString& deviceName, QWidget* parent = nullptr);
  QelDialogCard* card() const { return card_; }
  QelButton* okButton() const { return ok_; }
  // The name as it appears in the message: cleaned and cut.
  static QString shownName(const QString& deviceName);
  static QString message(const QString& shownName);

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  QelDialogCard* card_;
  QelButton* ok_;
};

// Opens the notice over context's window (a click on the barrier closes it); completes once it
// has closed.
QCoro::Task<void> showOutdatedDeviceDialog(QPointer<QWidget> context, QString deviceName);

}  // namespace app::ui
