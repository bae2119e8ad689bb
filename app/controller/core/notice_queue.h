#pragma once
// Which one-line notice the banner shows, for how long, and which wait behind an important one.
// Owned by the controller; every call comes from the application layer's event loop.
#include "app/common/clock.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace app {

struct Notice {
  QString text;
  qint64 durMs = 0;
  // Not replaced by a later notice; later notices wait behind it.
  bool important = false;
  // The label of the action the notice offers (DashboardController::runNoticeAction); empty when none.
  QString action;
};

class NoticeQueue {
 public:
  static constexpr int kLimit = 3;
  static constexpr qint64 kDefaultDurMs = 10'000;

  // onChanged runs whenever the shown notice changes.
  NoticeQueue(Clock& clock, std::function<void()> onChanged, int limit = kLimit);

  void show(const QString& text, qint64 durMs = kDefaultDurMs, bool important = false);
  // Ends the shown notice (the timer's action and the user's close); the next waiting one follows.
  void dismiss();
  // Stops the timer; nothing is shown or signalled afterwards by it.
  void dispose();

  const std::optional<Notice>& current() const { return current_; }
  // Notices waiting behind an important one, oldest first.
  const QList<Notice>& queued() const { return queue_; }

 private:
  void present(Notice notice);
  void enqueue(Notice notice);
  void arm(qint64 durMs);

  Clock& clock_;
  std::function<void()> onChanged_;
  int limit_;
  std::optional<Notice> current_;
  QList<Notice> queue_;
  std::unique_ptr<TimerHandle> timer_;
};

}  // namespace app
