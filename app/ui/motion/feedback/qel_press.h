#pragma once
// Press feedback: a pressed view shrinks about its centre by about 6 pixels on its larger side
// (at most 4 %) and springs back on release. Events reach the view unchanged.
#include <QGraphicsEffect>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/ui/motion/core/qel_motion.h"

namespace app {

class QelPress : public QObject {
  Q_OBJECT
 public:
  // Watches the target's presses; owned by the target.
  explicit QelPress(QWidget* target);

  void setEnabled(bool on);
  bool isEnabled() const { return enabled_; }
  qreal scale() const { return tween_.value(); }
  // The scale a press aims for, from the view's size (40 across when it has none yet).
  static qreal targetScale(const QSizeF& size);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void press();
  void release();
  void applied();

  QWidget* target_;
  bool enabled_ = true;
  QelTween tween_{1};
};

// Draws its widget scaled about the centre (for views made of several children).
class QelScaleEffect : public QGraphicsEffect {
  Q_OBJECT
 public:
  void setScale(qreal s);
  qreal scale() const { return scale_; }

 protected:
  void draw(QPainter* painter) override;

 private:
  qreal scale_ = 1;
};

// A tappable container for one child; presses show feedback while a tap handler is set.
class QelTapDetector : public QWidget {
  Q_OBJECT
 public:
  explicit QelTapDetector(QWidget* child = nullptr, QWidget* parent = nullptr);
  void setChild(QWidget* child);
  void setOnTap(std::function<void()> fn);
  QelPress* press() const { return press_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void tap();

 private:
  QPointer<QWidget> child_;
  QelPress* press_;
  std::function<void()> onTap_;
  bool down_ = false;
};

// A tap detector that also reports hover and can be focused and activated with Enter or Space.
class PressRippleArea : public QelTapDetector {
  Q_OBJECT
 public:
  explicit PressRippleArea(QWidget* child = nullptr, QWidget* parent = nullptr);
  void setOnHover(std::function<void(bool)> fn) { onHover_ = std::move(fn); }
  void setOnFocus(std::function<void(bool)> fn) { onFocus_ = std::move(fn); }
  bool hovered() const { return hovered_; }

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  std::function<void(bool)> onHover_, onFocus_;
  bool hovered_ = false;
};

}  // namespace app
