#pragma once
// A pill that runs its action only after being held down: a red fill grows across it over the
// hold time and the action fires when the fill reaches the end. Letting go earlier winds the
// fill back over 150 ms and nothing happens. Pointer or, while focused, Enter and Space.
//
// Lifetime: the action may delete the button (a row removed by what it does); the button reads
// nothing of itself after calling it.
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

#include "app/ui/motion/core/qel_motion.h"

namespace app::ui {

class QelHoldButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr QRgb kAccentRed = 0xFFD71921;
  static constexpr qint64 kWindBackMs = 150;
  static constexpr int kCompactHeight = 28;
  static constexpr int kHeight = 40;

  // No action: disabled (drawn at half opacity, takes no focus, ignores presses and keys).
  QelHoldButton(const QString& label, std::function<void()> action, const QString& accessibleLabel,
                qint64 holdMs = 1000, bool compact = false, QWidget* parent = nullptr);

  void setAction(std::function<void()> action);
  void setLabel(const QString& label);
  bool active() const { return static_cast<bool>(action_); }
  QString label() const { return label_; }
  bool compact() const { return compact_; }

  // 0 = empty, 1 = full; linear over the hold time.
  qreal progress() const { return progress_.value(); }
  // The fill moves (a hold or its wind-back).
  bool moving() const { return progress_.running(); }
  bool holding() const { return holding_; }
  bool fired() const { return fired_; }

  QColor borderColour() const;
  QColor fillColour() const;
  QColor labelColour() const;
  qreal paintOpacity() const { return active() ? 1.0 : 0.5; }
  QRectF fillRect() const;
  int sideInset() const { return compact_ ? 10 : 14; }
  // The label as drawn at the current width (one line, cut with an ellipsis).
  QString shownLabel() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void startHold();
  void endHold();
  void onProgress();
  void applyEnabled();
  QFont labelFont() const;

  QString label_;
  std::function<void()> action_;
  qint64 holdMs_;
  bool compact_;
  app::QelTween progress_{0};
  bool holding_ = false;
  bool fired_ = false;
  bool keyDown_ = false;
};

}  // namespace app::ui
