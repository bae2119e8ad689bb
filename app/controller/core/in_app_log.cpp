/*
 * Puts each new line at the front of a capped list, signals the change, then forwards the line
 * unless it repeats too soon.
 */
#include "app/controller/core/in_app_log.h"

namespace app {

InAppLog::InAppLog(Clock& clock, std::function<void(const QString&)> forward, std::function<void()> onChanged)
    : clock_(clock), forward_(std::move(forward)), onChanged_(std::move(onChanged)) {}

void InAppLog::add(const QString& text) {
  if (disposed_) return;
  lines_.prepend(text);
  if (lines_.size() > kMaxLines) lines_.resize(kMaxLines);
  if (onChanged_) onChanged_();
  const qint64 now = clock_.nowMs();
  // A skipped repeat does not move lastForwardedMs_, so a line added every second is forwarded at
  // 0 s and again at 3 s.
  if (lastForwarded_ && *lastForwarded_ == text && now - lastForwardedMs_ <= kRepeatWindowMs) return;
  lastForwarded_ = text;
  lastForwardedMs_ = now;
  if (forward_) forward_(QStringLiteral("[ui] ") + text);
}

}  // namespace app
