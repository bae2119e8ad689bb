/*
 * Shows one notice at a time under a single timer. A later notice replaces an ordinary one at once
 * but waits behind an important one; when the timer or a caller dismisses the current notice, the
 * next is presented and the timer armed anew.
 */
#include "app/controller/core/notice_queue.h"

#include <algorithm>

namespace app {

NoticeQueue::NoticeQueue(Clock& clock, std::function<void()> onChanged, int limit)
    : clock_(clock), onChanged_(std::move(onChanged)), limit_(limit) {}

void NoticeQueue::show(const QString& text, qint64 durMs, bool important) {
  if (current_ && current_->text == text) {
    // The same line again: one notice, the longer time, important if either is; the text stays.
    current_->durMs = std::max(current_->durMs, durMs);
    current_->important = current_->important || important;
    arm(current_->durMs);
    return;
  }
  if (!current_ || !current_->important) {
    present(Notice{text, durMs, important, {}});  // an ordinary current notice is dropped
    return;
  }
  enqueue(Notice{text, durMs, important, {}});
}

void NoticeQueue::present(Notice notice) {
  const qint64 dur = notice.durMs;
  current_ = std::move(notice);
  arm(dur);
  if (onChanged_) onChanged_();
}

void NoticeQueue::enqueue(Notice notice) {
  if (std::any_of(queue_.begin(), queue_.end(), [&](const Notice& n) { return n.text == notice.text; })) return;
  queue_.append(std::move(notice));
  auto ordinary = [this] { return std::count_if(queue_.begin(), queue_.end(), [](const Notice& n) { return !n.important; }); };
  // Only ordinary notices count against limit_, and the oldest of them goes: with a limit of 3, a
  // fourth pushes out the first, while important ones stay.
  while (ordinary() > limit_) {
    queue_.erase(std::find_if(queue_.begin(), queue_.end(), [](const Notice& n) { return !n.important; }));
  }
}

void NoticeQueue::arm(qint64 durMs) {
  // Replacing the handle stops the earlier timer, which would otherwise end the new notice early.
  timer_ = clock_.schedule(durMs, false, [this] { dismiss(); });
}

void NoticeQueue::dismiss() {
  timer_.reset();
  if (!current_ && queue_.isEmpty()) return;
  current_.reset();
  if (!queue_.isEmpty()) {
    // Waiting important notices go first, oldest first; an ordinary one follows only when none is
    // left. The notice is copied out because erase invalidates the iterator.
    auto next = std::find_if(queue_.begin(), queue_.end(), [](const Notice& n) { return n.important; });
    if (next == queue_.end()) next = queue_.begin();
    Notice notice = *next;
    queue_.erase(next);
    present(std::move(notice));
    return;
  }
  if (onChanged_) onChanged_();
}

void NoticeQueue::dispose() { timer_.reset(); }

}  // namespace app
