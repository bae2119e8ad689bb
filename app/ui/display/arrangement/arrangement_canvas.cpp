#include "app/ui/display/arrangement/arrangement_canvas.h"

#include "app/common/ui_language.h"
#include "app/ui/display/arrangement/arrangement_parts.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace app::ui {

namespace {

QString alignTip() {
  return S::t(QStringLiteral("Bật: sơ đồ vẽ theo kích thước thật, con trỏ qua giữa các màn đúng vị trí vật lý, bảng cân "
                             "chỉnh kích thước hiện dưới canvas. Tắt: sơ đồ và con trỏ theo pixel như Windows, bảng "
                             "ẩn. Giữ Ctrl để tạm đi theo pixel."),
              QStringLiteral("On: the diagram is drawn to real size, the cursor crosses displays at their real "
                             "position, and the size-calibration table shows below the canvas. Off: diagram and "
                             "cursor by pixels like Windows, table hidden. Hold Ctrl to cross by pixels temporarily."));
}

QString notOfferedTip() {
  return S::t(QStringLiteral("Màn hình này tự đưa con trỏ qua giữa các màn và không cho QEL chặn con trỏ: con trỏ qua "
                             "màn theo pixel; căn chỉnh theo kích thước thật, con trỏ dễ qua màn, đèn mép và thước đo "
                             "không có ở đây."),
              QStringLiteral("This desktop moves the cursor between displays itself and lets QEL hold no pointer "
                             "hook: the cursor crosses by pixels; real-size alignment, easy cursor, edge lights and "
                             "ruler pills are not available here."));
}

QString easyTip(bool working) {
  if (!working)
    return S::t(QStringLiteral("Bật \"Căn chỉnh màn hình\" để dùng."),
                QStringLiteral("Turn on \"Display alignment\" to use this."));
  return S::t(QStringLiteral("Bật: đưa con trỏ tới mép mà màn kề chỉ chạm một đoạn khác của mép đó (tablet dưới một "
                             "phần màn chính, màn dọc cao hơn…) thì con trỏ nhảy sang màn kề ở điểm gần nhất. Tắt: "
                             "chỉ qua được đúng đoạn hai màn chạm nhau."),
              QStringLiteral("On: at an edge where the neighbour only touches another part of that edge (a tablet "
                             "under part of the main display, a taller portrait display…) the cursor jumps to the "
                             "nearest point of the neighbour. Off: it only crosses where the two displays actually "
                             "touch."));
}

struct CardLine {
  QString text;
  QFont font;
};

}  // namespace

ArrangementCanvas::ArrangementCanvas(ArrangementSource& source, QWidget* parent) : QWidget(parent), source_(source) {
  setObjectName(QStringLiteral("display-canvas"));
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  align_ = new SwitchPill(QStringLiteral("display-align-switch"), [this](bool on) {
    if (!source_.cursorRouterOffered()) return;  // inert where the router cannot run
    if (!on && source_.sizeCalibration()) source_.setSizeCalibration(false);
    source_.setCursorRouterEnabled(on);
  }, this);
  easy_ = new SwitchPill(QStringLiteral("display-easy-cursor-switch"), [this](bool on) {
    if (source_.cursorRouterOffered() && source_.cursorRouterEnabled()) source_.setEasyCursor(on);
  }, this);
  rebuild();
}

ArrangementCanvas::~ArrangementCanvas() {
  // A nudge not yet applied is dropped with the view.
  nudgeTimer_.reset();
  tipTimer_.reset();
}

void ArrangementCanvas::rebuild() {
  // Painted again only when what it paints changed.
  const auto before = std::make_tuple(displays_, physical_, realSize_, selected_, layout_);
  displays_ = source_.displays();
  physical_ = source_.displayPhysical();
  // Real size only where the router runs.
  realSize_ = source_.cursorRouterEnabled() && source_.cursorRouterOffered();
  const auto sel = source_.selectedDisplay();
  selected_ = sel ? std::optional<QString>(sel->gdiName) : std::nullopt;
  layout_ = activeLayout(realSize_, displays_, realSize_ ? source_.physLayout() : ArrangeLayout{});
  if (lastRealSize_ != realSize_) {
    lastRealSize_ = realSize_;
    nudgeTimer_.reset();
    pending_.clear();
    clearDrag();
    pressId_.reset();
  }
  // A display that left the list takes its drag and nudge with it.
  if (dragTarget_ && !rectIn(layout_, *dragTarget_)) clearDrag();
  std::erase_if(pending_, [this](const auto& e) { return !rectIn(layout_, e.first); });
  if (pending_.empty()) nudgeTimer_.reset();

  const bool offered = source_.cursorRouterOffered();
  const bool router = source_.cursorRouterEnabled() && offered;
  const bool easy = source_.easyCursor();
  align_->set(S::t(QStringLiteral("Căn chỉnh màn hình"), QStringLiteral("Display alignment")), router, router, offered,
              offered ? alignTip() : notOfferedTip());
  easy_->set(S::t(QStringLiteral("Con trỏ dễ qua màn"), QStringLiteral("Easy cursor")), easy && offered,
             router && easy, router, offered ? easyTip(router) : notOfferedTip());
  placeSwitches();
  if (before != std::tie(displays_, physical_, realSize_, selected_, layout_)) update();
}

std::optional<QPointF> ArrangementCanvas::pendingOf(const QString& gdiName) const {
  const auto r = rectIn(pending_, gdiName);
  if (!r) return std::nullopt;
  return QPointF(r->left, r->top);
}

std::optional<QPointF> ArrangementCanvas::positionOf(const QString& gdiName) const {
  if (dragTarget_ == gdiName && snapped_) return snapped_;
  if (auto p = pendingOf(gdiName)) return p;
  if (auto r = rectIn(layout_, gdiName)) return QPointF(r->left, r->top);
  return std::nullopt;
}

ArrangeLayout ArrangementCanvas::drawnLayout() const {
  ArrangeLayout out;
  for (const auto& d : displays_) {
    if (rectIn(out, d.gdiName)) continue;
    if (auto r = rectIn(layout_, d.gdiName)) out.emplace_back(d.gdiName, *r);
  }
  return out;
}

std::optional<QRectF> ArrangementCanvas::cardRect(const QString& gdiName) const {
  const auto g = geometry();
  const auto r = rectIn(layout_, gdiName);
  const auto p = positionOf(gdiName);
  if (!g || !r || !p) return std::nullopt;
  bool listed = false;
  for (const auto& d : displays_) listed = listed || d.gdiName == gdiName;
  if (!listed) return std::nullopt;
  return g->place(*p, *r);
}

std::optional<QString> ArrangementCanvas::cardAt(QPointF pos) const {
  // The drag target is drawn last, on top; then the list from its end.
  if (dragTarget_)
    if (auto r = cardRect(*dragTarget_); r && r->contains(pos)) return dragTarget_;
  for (auto it = displays_.crbegin(); it != displays_.crend(); ++it)
    if (auto r = cardRect(it->gdiName); r && r->contains(pos)) return it->gdiName;
  return std::nullopt;
}

void ArrangementCanvas::clearDrag() {
  dragTarget_.reset();
  raw_.reset();
  snapped_.reset();
}

void ArrangementCanvas::cancelDrag() {
  const bool had = dragTarget_.has_value();
  clearDrag();
  pressId_.reset();
  unsetCursor();
  if (had) {
    update();
    Q_EMIT moved();
  }
}

void ArrangementCanvas::commitDrag() {
  if (dragTarget_ && snapped_) {
    const QString id = *dragTarget_;
    const QPointF p = *snapped_;
    removePending(id);
    clearDrag();
    applyPos(id, p);
  } else {
    clearDrag();
  }
  update();
  Q_EMIT moved();
}

void ArrangementCanvas::applyPos(const QString& gdiName, QPointF p) {
  if (realSize_) {
    source_.applyDisplayPhysicalPosition(gdiName, p);
    return;
  }
  const double x = std::round(p.x()), y = std::round(p.y());
  // Beyond a desktop coordinate nothing is asked.
  if (!(std::abs(x) <= 2147483647.0 && std::abs(y) <= 2147483647.0)) return;
  source_.applyDisplayPosition(gdiName, int(x), int(y));
}

void ArrangementCanvas::previewPos(const QString& gdiName, QPointF p) {
  if (realSize_) source_.previewDisplayPhysicalPosition(gdiName, p);
}

void ArrangementCanvas::setPending(const QString& gdiName, QPointF p) {
  const PhysRect at{p.x(), p.y(), p.x(), p.y()};
  for (auto& [id, r] : pending_)
    if (id == gdiName) {
      r = at;
      return;
    }
  pending_.emplace_back(gdiName, at);
}

void ArrangementCanvas::removePending(const QString& gdiName) {
  std::erase_if(pending_, [&](const auto& e) { return e.first == gdiName; });
}

void ArrangementCanvas::applyNudges() {
  nudgeTimer_.reset();
  const ArrangeLayout due = std::exchange(pending_, {});
  if (isVisible())
    for (const auto& [id, r] : due) applyPos(id, QPointF(r.left, r.top));
  update();
  Q_EMIT moved();
}

bool ArrangementCanvas::nudge(int key, bool shift) {
  if (!selected_) return false;
  const QString id = *selected_;
  const auto r = rectIn(layout_, id);
  if (!r) return false;
  const double step = nudgeStep(realSize_) * (shift ? 10 : 1);
  QPointF move;
  switch (key) {
    case Qt::Key_Left: move = {-step, 0}; break;
    case Qt::Key_Right: move = {step, 0}; break;
    case Qt::Key_Up: move = {0, -step}; break;
    case Qt::Key_Down: move = {0, step}; break;
    default: return false;
  }
  const QPointF from = pendingOf(id).value_or(QPointF(r->left, r->top));
  const QPointF to = snapPosition(id, from + move, layout_, realSize_, true);
  setPending(id, to);
  update();
  previewPos(id, to);
  nudgeTimer_ = source_.clock().schedule(kNudgeApplyMs, false, [this] { applyNudges(); });
  Q_EMIT moved();
  return true;
}

void ArrangementCanvas::centerDisplay(QString gdiName) {
  std::optional<bool> isPrimary;
  std::optional<QString> primary;
  for (const auto& d : displays_) {
    if (d.gdiName == gdiName && !isPrimary) isPrimary = d.isPrimary;
    if (d.isPrimary && !primary) primary = d.gdiName;
  }
  if (!isPrimary || *isPrimary) return;
  const auto r = rectIn(layout_, gdiName);
  if (!r) return;
  const QPointF at = pendingOf(gdiName).value_or(QPointF(r->left, r->top));
  ArrangeLayout copy = layout_;
  for (auto& [id, rect] : copy)
    if (id == gdiName) rect = PhysRect{at.x(), at.y(), at.x() + r->width(), at.y() + r->height()};
  const auto result = centredPosition(gdiName, copy, primary);
  source_.selectDisplay(gdiName);
  if (!result) return;
  removePending(gdiName);
  if (pending_.empty()) nudgeTimer_.reset();
  applyPos(gdiName, *result);
  update();
  Q_EMIT moved();
}

void ArrangementCanvas::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  setFocus(Qt::MouseFocusReason);
  pressId_ = cardAt(e->position());
  pressPos_ = lastPos_ = e->position();
  QToolTip::hideText();
  tipTimer_.reset();
  e->accept();
}

void ArrangementCanvas::mouseMoveEvent(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton) || !pressId_) {
    hoverCard(cardAt(e->position()), e->globalPosition().toPoint());
    return;
  }
  if (!dragTarget_) {
    if ((e->position() - pressPos_).manhattanLength() < QApplication::startDragDistance()) return;
    const QString id = *pressId_;
    const auto r = rectIn(layout_, id);
    if (!r) return;
    source_.selectDisplay(id);
    dragTarget_ = id;
    raw_ = snapped_ = pendingOf(id).value_or(QPointF(r->left, r->top));
    setCursor(Qt::ClosedHandCursor);
  }
  const auto g = geometry();
  if (!g || g->scale <= 0) return;
  *raw_ += (e->position() - lastPos_) / g->scale;
  lastPos_ = e->position();
  const bool free = e->modifiers() & Qt::AltModifier;
  snapped_ = snapPosition(*dragTarget_, *raw_, layout_, realSize_, free);
  update();
  previewPos(*dragTarget_, *snapped_);
  Q_EMIT moved();
}

void ArrangementCanvas::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  const auto id = std::exchange(pressId_, std::nullopt);
  if (dragTarget_) {
    setCursor(Qt::OpenHandCursor);
    commitDrag();
  } else if (id) {
    source_.selectDisplay(*id);
  }
}

void ArrangementCanvas::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
  pressId_.reset();
  if (const auto id = cardAt(e->position())) centerDisplay(*id);
}

void ArrangementCanvas::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && dragTarget_) {
    cancelDrag();
    return;
  }
  if (nudge(e->key(), e->modifiers() & Qt::ShiftModifier)) {
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void ArrangementCanvas::leaveEvent(QEvent* e) {
  hoverCard(std::nullopt, {});
  QWidget::leaveEvent(e);
}

void ArrangementCanvas::hideEvent(QHideEvent* e) {
  if (dragTarget_) cancelDrag();
  QWidget::hideEvent(e);
}

void ArrangementCanvas::hoverCard(const std::optional<QString>& id, QPoint globalPos) {
  if (id) {
    if (!dragTarget_) setCursor(Qt::OpenHandCursor);
  } else if (!dragTarget_) {
    unsetCursor();
  }
  if (id == hoverId_) return;
  hoverId_ = id;
  tipTimer_.reset();
  QToolTip::hideText();
  if (!id) return;
  bool primary = true;
  for (const auto& d : displays_)
    if (d.gdiName == *id) primary = d.isPrimary;
  if (primary) return;
  tipTimer_ = source_.clock().schedule(kTooltipDelayMs, false, [this, globalPos] {
    tipTimer_.reset();
    if (hoverId_ && !dragTarget_)
      QToolTip::showText(globalPos, S::t(QStringLiteral("Nháy đúp để căn giữa"), QStringLiteral("Double-click to center")),
                         this);
  });
}

void ArrangementCanvas::resizeEvent(QResizeEvent* e) {
  placeSwitches();
  QWidget::resizeEvent(e);
}

void ArrangementCanvas::placeSwitches() {
  align_->adjustSize();
  easy_->adjustSize();
  align_->move(width() - 12 - align_->width(), 30);
  easy_->move(width() - 12 - easy_->width(), 30 + align_->height() + 8);
  align_->raise();
  easy_->raise();
}

void ArrangementCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const auto g = geometry();
  if (!g) return;
  const DisplayInfo* dragged = nullptr;
  for (const auto& d : displays_) {
    if (dragTarget_ == d.gdiName) {
      dragged = &d;
      continue;
    }
    if (auto r = cardRect(d.gdiName)) paintCard(p, d, *r, *g);
  }
  if (dragged)
    if (auto r = cardRect(dragged->gdiName)) paintCard(p, *dragged, *r, *g);
}

void ArrangementCanvas::paintCard(QPainter& p, const DisplayInfo& d, const QRectF& card,
                                  const CanvasGeometry& g) const {
  const QColor contrast = QelColors::accent();
  const QColor fill = d.isVirtual ? contrast : QelColors::bgSurface();
  const QColor ink = d.isVirtual ? QelColors::onAccent() : QelColors::textTitle();
  const bool strong = selected_ == d.gdiName || dragTarget_ == d.gdiName;
  const double borderW = strong ? 1.5 : 1.0;
  const QColor border = strong || d.isVirtual ? contrast : QelColors::glassBorderStrong();
  p.save();
  const QRectF box = card.adjusted(borderW / 2, borderW / 2, -borderW / 2, -borderW / 2);
  p.setPen(QPen(border, borderW));
  p.setBrush(fill);
  p.drawRoundedRect(box, 8, 8);

  const auto phys = physical_.constFind(d.gdiName);
  const bool hasPhys = phys != physical_.cend();
  // The panel's picture area, when it is visibly smaller than the panel.
  if (realSize_ && hasPhys) {
    const PhysRect img = phys->imageMm;
    if (img.width() > 0 && img.height() > 0 &&
        (std::abs(img.width() - phys->sizeMm.width) >= 2 || std::abs(img.height() - phys->sizeMm.height) >= 2)) {
      p.save();
      p.setOpacity(0.45);
      p.setPen(QPen(ink, 1));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(card.left() + img.left * g.scale, card.top() + img.top * g.scale,
                               img.width() * g.scale, img.height() * g.scale),
                        4, 4);
      p.restore();
    }
  }

  QList<CardLine> lines;
  lines.append({displayNumberText(d.gdiName, displays_), QelType::display(d.isVirtual ? 26 : 22).font()});
  lines.append({QString::number(d.width) + QStringLiteral("×") + QString::number(d.height), QelType::mono(8).font()});
  if (hasPhys)
    lines.append({inchesText(phys->diagonalInch()) + (phys->needsCheck ? QStringLiteral(" ?") : QString()),
                  QelType::mono(8).font()});
  if (d.isVirtual) lines.append({QStringLiteral("QEL"), QelType::mono(8, std::nullopt, 700).font()});
  double contentW = 0, contentH = 0;
  for (const auto& l : lines) {
    const QFontMetricsF fm(l.font);
    contentW = std::max(contentW, fm.horizontalAdvance(l.text));
    contentH += fm.height();
  }
  const QRectF inner = card.adjusted(4, 4, -4, -4);
  if (inner.width() > 0 && inner.height() > 0 && contentW > 0 && contentH > 0) {
    const double s = std::min({1.0, inner.width() / contentW, inner.height() / contentH});
    p.translate(inner.center());
    p.scale(s, s);
    double y = -contentH / 2;
    p.setPen(ink);
    for (const auto& l : lines) {
      const QFontMetricsF fm(l.font);
      p.setFont(l.font);
      p.drawText(QRectF(-contentW / 2, y, contentW, fm.height()), Qt::AlignCenter, l.text);
      y += fm.height();
    }
  }
  p.restore();
}

}  // namespace app::ui
