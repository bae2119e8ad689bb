#pragma once
// A row of items with a rounded pill behind the selected one; the pill slides over 200 ms when
// the selection moves and snaps when the same item only moves or resizes.
#include <QColor>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

#include "app/ui/motion/core/qel_motion.h"

namespace app {

class QelSlidingSelect : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    QColor pillColor;
    qreal pillRadius = 8;
    int gap = 0;
    bool expand = false;
  };
  QelSlidingSelect(const QList<QWidget*>& items, int selected, const Options& options, QWidget* parent = nullptr);

  void setSelected(int index);
  int selected() const { return selected_; }
  void setPillColor(const QColor& color);
  // The pill's rectangle now (none before the first measurement).
  std::optional<QRectF> pillRect() const;
  bool sliding() const { return anim_.running(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void measure();

  QList<QPointer<QWidget>> items_;
  int selected_;
  Options options_;
  std::optional<QRectF> from_, to_;
  int lastIndex_ = -1;
  QelTween anim_{1};
};

}  // namespace app
