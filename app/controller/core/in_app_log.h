#pragma once
// The controller's in-app log: every line, newest first, for the log overlay; each line is also
// copied to the process log, except a repeat of the last copied line within 2 s.
#include "app/common/clock.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace app {

class InAppLog {
 public:
  // Lines kept at most; the oldest go first, so a device cannot grow the log without limit.
  static constexpr int kMaxLines = 5000;
  static constexpr qint64 kRepeatWindowMs = 2'000;

  // forward receives "[ui] " + the line for the process log; its failures are its own.
  InAppLog(Clock& clock, std::function<void(const QString&)> forward, std::function<void()> onChanged);

  void add(const QString& text);
  // Newest first.
  const QStringList& lines() const { return lines_; }
  // After dispose, add does nothing.
  void dispose() { disposed_ = true; }

 private:
  Clock& clock_;
  std::function<void(const QString&)> forward_;
  std::function<void()> onChanged_;
  QStringList lines_;
  std::optional<QString> lastForwarded_;
  qint64 lastForwardedMs_ = 0;
  bool disposed_ = false;
};

}  // namespace app
