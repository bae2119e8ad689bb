/*
 * Builds a collapsible block whose body height and opacity follow one tween. A tap on the header
 * reaches toggle(), which flips open_, records it under the memory key and moves anim_; its change
 * callback, applyOpenness(), then resizes and fades the body. Opening also schedules
 * scrollIntoView(), which drives the nearest enclosing scroll area through a second tween. A
 * layout request from the child runs applyOpenness() again, so the body follows its content.
 */
#include "app/ui/kit/surfaces/advanced_section.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/popover.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kTuneGlyph = 0xE683;

qreal easeOut(qreal t) { return app::QelCurves::cubic(0, 0, 0.58, 1, t); }
qreal easeOutCubic(qreal t) { return app::QelCurves::cubic(0.33, 1, 0.68, 1, t); }

}  // namespace

// The header: hairlines above and below, the accent's hover fill.
class QelAdvancedSection::Header : public QWidget {
 public:
  Header(QWidget* row, const QColor& accent) : accent_(accent) {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    area_ = new app::PressRippleArea(row);
    area_->setFocusPolicy(Qt::StrongFocus);
    area_->setCursor(Qt::PointingHandCursor);
    // The hover fill is painted by this widget and not by the area, so a hover change has to
    // repaint the header as well.
    area_->setOnHover([this](bool) { update(); });
    box->addWidget(area_);
    setMinimumHeight(36 + 12);
  }
  app::PressRippleArea* area() const { return area_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (area_->hovered()) {
      QColor fill = accent_;
      fill.setAlphaF(0.06f);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    QColor line = app::QelColors::textTitle();
    line.setAlphaF(0.07f);
    p.fillRect(QRectF(0, 0, width(), 1), line);
    p.fillRect(QRectF(0, height() - 1, width(), 1), line);
  }

 private:
  QColor accent_;
  app::PressRippleArea* area_;
};

// A function-local static is built on first use, so a lookup can't come before the map exists.
// Sections with the same key share one entry, but each reads it only in its constructor: toggling
// one doesn't move another that is already built.
std::map<QString, bool>& QelAdvancedSection::rememberedMap() {
  static std::map<QString, bool> map;
  return map;
}

std::optional<bool> QelAdvancedSection::remembered(const QString& key) {
  const auto it = rememberedMap().find(key);
  if (it == rememberedMap().end()) return std::nullopt;
  return it->second;
}

void QelAdvancedSection::forgetAll() { rememberedMap().clear(); }

QelAdvancedSection::QelAdvancedSection(const QString& title, QWidget* child, const QColor& accent,
                                       const QString& memoryKey, QWidget* parent)
    : QWidget(parent), key_(memoryKey), accent_(accent), open_(remembered(memoryKey).value_or(false)), child_(child) {
  setObjectName(QStringLiteral("advanced-section-") + memoryKey);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(8, 6, 8, 6);
  rowLayout->setSpacing(0);
  icon_ = new QelIcon(StockIcon{kTuneGlyph}, 16, iconColour());
  rowLayout->addWidget(icon_);
  rowLayout->addSpacing(10);
  auto* text = new QelElidedText(title, app::QelType::body(13).font(), app::QelColors::textTitle());
  rowLayout->addWidget(text, 1);
  chevron_ = new QelChevron(accent_, 16);
  chevron_->setOpen(open_);
  rowLayout->addWidget(chevron_);
  headerView_ = new Header(row, accent_);
  header_ = headerView_->area();
  header_->setObjectName(QStringLiteral("advanced-header"));
  header_->setAccessibleName(title);
  header_->setOnTap([this] { toggle(); });
  column->addWidget(headerView_);

  body_ = new QWidget;
  body_->setObjectName(QStringLiteral("advanced-body"));
  auto* bodyLayout = new QVBoxLayout(body_);
  bodyLayout->setContentsMargins(0, kGap, 0, 0);
  bodyLayout->setSpacing(0);
  if (child_) bodyLayout->addWidget(child_);
  fade_ = new QGraphicsOpacityEffect(body_);
  body_->setGraphicsEffect(fade_);
  column->addWidget(body_);
  // The body has a fixed height, so it would not grow or shrink with the child by itself; the
  // filter catches the child's layout requests to recompute it.
  if (child_) child_->installEventFilter(this);

  // The starting value is set before the callbacks are attached; the direct applyOpenness() call
  // at the end does the first sizing, without an animation.
  anim_.set(open_ ? 1 : 0);
  anim_.onChange([this] { applyOpenness(); });
  scroll_.onChange([this] {
    // scrollArea_ is a QPointer, so it turns null if the area is destroyed while the scroll is
    // still running.
    if (scrollArea_) scrollArea_->verticalScrollBar()->setValue(qRound(scroll_.value()));
  });
  applyOpenness();
}

QelAdvancedSection::~QelAdvancedSection() = default;

QColor QelAdvancedSection::iconColour() const { return open_ ? app::qelAccentHi(accent_) : app::QelColors::textMuted(); }

// Height of the body when fully open: the gap plus the child's height for the current width, or
// its size hint if it has no such rule. The minimums raise that height and the maximum is applied
// last, so it wins. A hint of 100 with a minimum of 120 and no tighter maximum gives 14 + 120 =
// 134.
int QelAdvancedSection::bodyFullHeight() const {
  if (!child_) return kGap;
  int h = child_->hasHeightForWidth() && width() > 0 ? child_->heightForWidth(width()) : child_->sizeHint().height();
  h = std::max({h, child_->minimumSizeHint().height(), child_->minimumHeight()});
  return kGap + std::min(h, child_->maximumHeight());
}

void QelAdvancedSection::applyOpenness() {
  const double v = anim_.value();
  // Closed: an empty line; in between the height follows an ease-out cubic curve.
  const int h = qRound(bodyFullHeight() * easeOutCubic(v));
  body_->setFixedHeight(h);
  // Hiding the body at height 0 also takes the child's controls out of the Tab order while the
  // section is closed.
  body_->setVisible(h > 0);
  fade_->setOpacity(easeOut(v));
  // Once fully open the effect is switched off, so the body is painted directly and not through
  // the effect.
  fade_->setEnabled(v < 1);
  updateGeometry();
}

bool QelAdvancedSection::eventFilter(QObject* watched, QEvent* e) {
  // The height is recomputed at the tween's present value, so content that changes halfway through
  // an animation doesn't make the body jump open. The event is still passed on to the child.
  if (watched == child_ && e->type() == QEvent::LayoutRequest) applyOpenness();
  return QWidget::eventFilter(watched, e);
}

void QelAdvancedSection::toggle() {
  open_ = !open_;
  rememberedMap()[key_] = open_;
  chevron_->setOpen(open_);
  // iconColour() reads open_, so this has to come after the flip.
  icon_->setColour(iconColour());
  if (app::QelMotion::reduced())
    anim_.set(open_ ? 1 : 0);
  else
    anim_.animateTo(open_ ? 1 : 0, kFadeMs);
  scrollTimer_.reset();
  if (!open_) return;
  // The 240 ms delay outlasts the 220 ms fade, so the body has its full height and the scroll
  // range can include it; an earlier target could be clamped to the old maximum. The section may
  // be closed or hidden meanwhile, so the callback checks both.
  scrollTimer_ = app::QelMotion::clock().schedule(kScrollDelayMs, false, [this] {
    if (isVisible() && open_) scrollIntoView();
  });
}

void QelAdvancedSection::scrollIntoView() {
  QAbstractScrollArea* area = nullptr;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if ((area = qobject_cast<QAbstractScrollArea*>(w))) break;
  if (!area) return;
  scrollArea_ = area;
  QScrollBar* bar = area->verticalScrollBar();
  // The section's top in viewport coordinates: negative when it is scrolled off above.
  const int top = mapTo(area->viewport(), QPoint(0, 0)).y();
  // Aims to leave the header 2% of the viewport's height below its top edge. With the bar at 100,
  // the section 300 down and a viewport 500 high, the target is 100 + 300 - 10 = 390, held within
  // the bar's range.
  const int target =
      std::clamp(bar->value() + top - qRound(area->viewport()->height() * 0.02), bar->minimum(), bar->maximum());
  if (target == bar->value()) return;
  // The tween starts from the bar's present position, as the bar may have been moved since the
  // last scroll; without this the view would jump first.
  scroll_.set(bar->value());
  if (app::QelMotion::reduced())
    scroll_.set(target);
  else
    scroll_.animateTo(target, kScrollMs, easeOutCubic);
}

}  // namespace app::ui
