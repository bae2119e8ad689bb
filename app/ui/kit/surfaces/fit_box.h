#pragma once
// Holds one view at its natural size and draws it scaled down, about the chosen side, when the
// box is narrower than the view.
#include <QGraphicsEffect>
#include <QPointer>
#include <QWidget>

namespace app::ui {

class QelFitBox : public QWidget {
  Q_OBJECT
 public:
  QelFitBox(QWidget* child, Qt::Alignment side, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  // 1 when the child fits, otherwise box width / child width.
  qreal scale() const { return scale_; }

  // The child's own size: its size hint within its size limits.
  QSize naturalSize() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  QPointer<QWidget> child_;
  Qt::Alignment side_;
  qreal scale_ = 1;
};

}  // namespace app::ui
