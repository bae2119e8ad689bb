#pragma once
// A one-line value whose digits scramble briefly when it changes: scrambled at 0, 40 and 80 ms,
// the real value at 120 ms; jumps start at most every 250 ms and always end on the newest text.
#include <QWidget>

#include <memory>
#include <optional>

#include "app/common/clock.h"
#include "app/ui/theme/qel_type.h"

namespace app {

struct QelSpan {
  QString text;
  QelTextStyle style;
};

class QelJumpText : public QWidget {
  Q_OBJECT
 public:
  explicit QelJumpText(const QString& text, const QelTextStyle& style, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setStyle(const QelTextStyle& style);
  void setLeading(std::optional<QelSpan> span);
  void setTrailing(std::optional<QelSpan> span);

  QString text() const { return text_; }
  // What is on screen now (scrambled during a jump).
  QString shownText() const { return shown_; }
  QSize sizeHint() const override;

  // Every decimal digit replaced by a random one; other characters kept.
  static QString scramble(const QString& text);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void jump();
  void step();
  void show(const QString& s);

  QString text_, shown_;
  QelTextStyle style_;
  std::optional<QelSpan> leading_, trailing_;
  std::unique_ptr<TimerHandle> jumpTimer_, deferTimer_;
  int steps_ = 0;
  std::optional<qint64> lastJump_;
};

}  // namespace app
