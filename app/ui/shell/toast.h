#pragma once
// A short confirmation near the top of the window: slides in, stays 2 s, slides out. At most one
// is on screen; a new one removes the one before it at once.
#include <QFont>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>

#include "app/common/clock.h"
#include "app/ui/motion/core/qel_motion.h"

namespace app::ui {

class QelToastView;

class QelToast {
 public:
  // Shows text over the window of context, above everything there. A null context shows nothing.
  static void show(QWidget* context, const QString& text);
  // The toast on screen, or null.
  static QelToastView* current();
  // Removes the toast on screen at once, without its exit.
  static void removeNow();
};

class QelToastView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kStayMs = 2000;
  static constexpr int kInMs = 200;
  static constexpr int kOutMs = 160;
  static constexpr int kTop = 52;
  static constexpr int kSide = 16;
  static constexpr int kMaxWidth = 520;
  static constexpr int kMaxLines = 4;
  static constexpr double kSwipeSpeed = 100;  // logical pixels per second, upwards
  // The swipe's speed is taken over its last 100 ms; a pointer still for 40 ms has stopped.
  static constexpr qint64 kSwipeWindowMs = 100;
  static constexpr qint64 kStoppedMs = 40;
  static constexpr qreal kBlurSigma = 18;

  // done runs once the exit has finished.
  QelToastView(QWidget* overlay, const QString& text, std::function<void()> done);
  ~QelToastView() override;

  // Slides out and then runs done; does nothing when already leaving.
  void dismiss();
  bool hiding() const { return hiding_; }
  // The animation's raw value (0 hidden, 1 in place).
  double value() const { return tween_.value(); }
  // The card's place when fully in.
  QRect restingRect() const;
  const QStringList& lines() const { return lines_; }
  QWidget* closeTarget() const { return close_; }

  static QFont textFont();
  // text laid out in lines at most width wide; past maxLines the last shown line ends in "…".
  static QStringList layoutLines(const QString& text, const QFont& font, int width, int maxLines);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void relayout();
  void follow();

  QString text_;
  std::function<void()> done_;
  QPointer<QWidget> overlay_;
  QWidget* close_;
  QStringList lines_;
  QSize card_;
  QelTween tween_{0};
  std::unique_ptr<TimerHandle> timer_;
  bool hiding_ = false;
  struct Sample {
    qint64 ms;
    double y;
  };
  bool pressed_ = false;
  std::deque<Sample> track_;
};

}  // namespace app::ui
