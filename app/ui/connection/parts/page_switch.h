#pragma once
// The connection window's page switcher: a size that glides to its child's, and a cross-fade
// stack whose outgoing page keeps its width, takes no height and no input.
#include "app/ui/motion/core/qel_motion.h"

#include <QPointer>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace app {

// Reports its child's height, gliding there in 260 ms when animate is on; otherwise at once.
class MaybeAnimatedSize : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMs = 260;

  MaybeAnimatedSize(QWidget* child, bool animate, QWidget* parent = nullptr);
  void setAnimate(bool on) { animate_ = on; }
  bool animating() const { return height_.running(); }
  QWidget* child() const { return child_; }
  // The child's height for the current width.
  int targetHeight() const;

  QSize sizeHint() const override;
 Q_SIGNALS:
  // The reported height moved.
  void sizeChanged();

 public:
  // No shorter than the height it reports: a scroll view around it scrolls rather than squeeze it.
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return false; }

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void follow();

  QWidget* child_;
  bool animate_;
  QelTween height_{0};
  bool started_ = false;
};

// One page in the switcher. Sized: reports the child's size and passes clicks to it. Unsized:
// reports the child's width and no height, and never receives clicks.
class SwitchSlot : public QWidget {
  Q_OBJECT
 public:
  SwitchSlot(QWidget* child, bool sized, QWidget* parent = nullptr);

  bool sized() const { return sized_; }
  void setSized(bool on);
  QWidget* child() const { return child_; }
  // The child's natural height for a width.
  int childHeight(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QPointer<QWidget> child_;
  bool sized_;
};

// Shows one page at a time; a new page fades in over 200 ms while the old one fades out
// unsized (at once under reduced motion).
class PageSwitcher : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFadeMs = 200;

  explicit PageSwitcher(QWidget* parent = nullptr);

  // Shows page under key; the same key replaces the current page without a fade.
  void showPage(const QString& key, QWidget* page, bool animate);
  QString key() const { return key_; }
  QWidget* current() const;
  // The slots still fading out.
  QList<SwitchSlot*> outgoing() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  void fade();

  QString key_;
  QPointer<SwitchSlot> current_;
  QList<QPointer<SwitchSlot>> leaving_;
  QelTween fade_{1};
};

}  // namespace app
