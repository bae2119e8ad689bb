#pragma once
// The arrangement diagram: every display as a card at a common scale, moved by dragging, by the
// arrow keys or by a double click that centres it on its neighbour. Owns only the transient
// drag and nudge state; everything else is read from the source at each rebuild, and every
// change goes through a source call.
#include "app/ui/display/arrangement/arrangement_geometry.h"
#include "app/ui/display/arrangement/arrangement_source.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

namespace app::ui {

class SwitchPill;

class ArrangementCanvas : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kNudgeApplyMs = 700;
  static constexpr qint64 kTooltipDelayMs = 600;

  explicit ArrangementCanvas(ArrangementSource& source, QWidget* parent = nullptr);
  ~ArrangementCanvas() override;

  // Re-reads the source; a change of drawing mode drops the drag and the nudges not yet applied.
  void rebuild();

  bool realSize() const { return realSize_; }
  const ArrangeLayout& layout() const { return layout_; }
  std::optional<QString> dragTarget() const { return dragTarget_; }
  std::optional<QPointF> snappedDrag() const { return snapped_; }
  std::optional<QPointF> pendingOf(const QString& gdiName) const;
  // Where a display is drawn: its snapped drag position, its nudge, or its rectangle.
  std::optional<QPointF> positionOf(const QString& gdiName) const;
  // The card of a display in canvas coordinates; none when it is not drawn.
  std::optional<QRectF> cardRect(const QString& gdiName) const;
  std::optional<CanvasGeometry> geometry() const { return canvasGeometry(drawnLayout(), width(), height()); }
  SwitchPill* alignSwitch() const { return align_; }
  SwitchPill* easyCursorSwitch() const { return easy_; }
  bool nudgeTimerRunning() const { return static_cast<bool>(nudgeTimer_); }
  // The display under a canvas point (the card drawn on top); none over the background.
  std::optional<QString> cardAt(QPointF pos) const;

  // Centres a secondary display on the display it touches.
  void centerDisplay(QString gdiName);

 Q_SIGNALS:
  // The drag or a nudge moved: the information line follows.
  void moved();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  ArrangeLayout drawnLayout() const;
  void clearDrag();
  void cancelDrag();
  void commitDrag();
  void applyPos(const QString& gdiName, QPointF p);
  void previewPos(const QString& gdiName, QPointF p);
  void setPending(const QString& gdiName, QPointF p);
  void removePending(const QString& gdiName);
  void applyNudges();
  bool nudge(int key, bool shift);
  void hoverCard(const std::optional<QString>& id, QPoint globalPos);
  void placeSwitches();
  void paintCard(QPainter& p, const DisplayInfo& d, const QRectF& card, const CanvasGeometry& g) const;

  ArrangementSource& source_;
  // Read at the last rebuild.
  QList<DisplayInfo> displays_;
  QMap<QString, DisplayPhysical> physical_;
  ArrangeLayout layout_;
  std::optional<QString> selected_;
  bool realSize_ = false;
  std::optional<bool> lastRealSize_;

  // Transient state.
  std::optional<QString> dragTarget_;
  std::optional<QPointF> raw_, snapped_;
  ArrangeLayout pending_;  // top-left corners, not rectangles: right and bottom unused
  std::unique_ptr<TimerHandle> nudgeTimer_;
  std::optional<QString> pressId_;
  QPointF pressPos_, lastPos_;
  std::optional<QString> hoverId_;
  std::unique_ptr<TimerHandle> tipTimer_;

  SwitchPill* align_;
  SwitchPill* easy_;
};

}  // namespace app::ui
