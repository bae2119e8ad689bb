/*
 * Builds a trigger button and, on a tap, a panel of rows that grows over it. open() fixes the
 * side, size and selected row, then puts a barrier over the window and the panel on that barrier.
 * One tween, running 0 to 1 and back, drives the panel's height and the fades; a change in it
 * leads through animated() to layoutPanel() and refresh(). The panel's widgets keep no open state
 * of their own but read it from the dropdown through a raw pointer, so they must not outlive it.
 * Picks go to the owner's callback, and the trigger's text changes only through setValue().
 */
#include "app/ui/kit/controls/qel_dropdown.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/popover.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/motion/transitions/qel_animated_color.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

constexpr double kChevron = 13;
constexpr int kChevronGap = 6;
constexpr double kTriggerIcon = 14;
constexpr int kTriggerIconGap = 6;
// Dynamic property that marks a row widget, so the accessibility factory can tell it from a plain
// QWidget.
const char* const kRowProperty = "qelDropdownRow";

qreal easeInOutCubic(qreal t) {
  if (t < 0.5) return 4 * t * t * t;
  const qreal u = -2 * t + 2;
  return 1 - u * u * u / 2;
}

QColor withAlpha(QColor c, double a) {
  c.setAlphaF(c.alphaF() * a);
  return c;
}

// Used both for measuring and for drawing; the width sums below hold only while the two share one
// font.
QFont bodyFont() { return app::QelType::body(13).font(); }

// Turns are fractions of a full circle, so 0.5 points the chevron up. The origin moves to the
// centre first, which makes it spin in place. A missing glyph draws nothing.
void paintChevron(QPainter& p, const QRectF& rect, double turns) {
  const auto g = QelGlyphs::glyph(QStringLiteral("chev-d"));
  if (!g) return;
  p.save();
  p.translate(rect.center());
  p.rotate(360 * turns);
  paintGlyph(p, QRectF(-rect.width() / 2, -rect.height() / 2, rect.width(), rect.height()), *g,
             app::QelColors::textMuted(), QelGlyphs::strokeWidthFor(rect.width()));
  p.restore();
}

// The trigger is announced as a button whose value is its label; rows as buttons that can be
// selected.
class TriggerAccessible : public QAccessibleWidget {
 public:
  explicit TriggerAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    auto* dd = static_cast<QelDropdown*>(widget());
    if (t == QAccessible::Value || t == QAccessible::Name) return dd->label();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // Taken from active() and not from the widget's own enabled flag, because a dropdown with no
    // items is inactive too.
    s.disabled = !static_cast<QelDropdown*>(widget())->active();
    return s;
  }
};

class RowAccessible : public QAccessibleWidget {
 public:
  explicit RowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    // Row::setSelected() keeps this property in step; reading it spares this class any access to
    // the panel's private Row type.
    s.selected = widget()->property("qelSelected").toBool();
    return s;
  }
};

// Qt asks with a class name. Row has no Q_OBJECT, so it comes in as "QWidget" and is known only by
// its property; isValid() is the test because index 0 would read as false. Null leaves the object
// to Qt's other handlers.
QAccessibleInterface* dropdownAccessible(const QString& key, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto* w = static_cast<QWidget*>(object);
  if (key == QLatin1String("app::ui::QelDropdown") || key == QLatin1String("app::ui::QelDropdownPill"))
    return new TriggerAccessible(w);
  if (key == QLatin1String("QWidget") && object->property(kRowProperty).isValid()) return new RowAccessible(w);
  return nullptr;
}

}  // namespace

// ---- measures ----

double QelDropdownMath::thirds(double x) {
  if (x >= 1) return 1;
  if (x <= 0) return 0;
  // A small nudge keeps exact thirds (2/3 * 3) from landing just under their step.
  return std::floor(3 * x + 1e-9) / 3;
}

// Row i starts to fade at 60 + 30 * i ms and takes 90 ms. Row 2 at 165 ms is at 45 / 90 = 0.5,
// which thirds() lowers to 1/3. The last of n rows ends at 120 + 30 * n ms, the figure openMs()
// uses, so changing one means changing the other.
double QelDropdownMath::rowOpacity(double e, int i) {
  return thirds(std::clamp((e - 60 - 30.0 * i) / 90, 0.0, 1.0));
}

// Complete after 120 ms; at 60 ms the half lowers to 1/3.
double QelDropdownMath::dividerOpacity(double e) { return thirds(std::min(e / 120, 1.0)); }

// Goes up only when the full list does not fit below and there is more room above. With a 28 px
// trigger at 500 in a 600 px window and 6 items, below is 92, above 520 and full 215, so it opens
// upwards at 215. With the trigger at 80 in a 200 px window and 10 items, below is 112 against 100
// above, so it opens downwards, cut to 112, and the list scrolls. leastHeight() wins over the room
// when even two rows do not fit.
QelDropdownMath::Placement QelDropdownMath::place(int trigTop, int trigH, int windowH, int n) {
  // The panel covers the trigger, so upwards its bottom is the trigger's bottom.
  const int below = windowH - trigTop - kEdgeMargin;
  const int above = trigTop + trigH - kEdgeMargin;
  const int full = fullHeight(trigH, n);
  Placement p;
  p.up = below < full && above > below;
  p.height = std::min(full, std::max(p.up ? above : below, leastHeight(trigH, n)));
  return p;
}

// ---- trigger ----

class QelDropdown::Face : public QWidget {
 public:
  explicit Face(QelDropdown* dd) : dd_(dd) { setFixedHeight(QelDropdownMath::kTriggerHeight); }

  int leftInset() const { return dd_->o_.expand ? 11 : 6; }
  int rightInset() const { return dd_->o_.expand ? 8 : 2; }
  int iconRoom() const { return dd_->o_.icon ? int(kTriggerIcon) + kTriggerIconGap : 0; }
  // All of the width that is not label: 11 + 6 + 13 + 8 = 38 for a framed trigger, 6 + 6 + 13 + 2
  // = 27 for a bare one, plus 20 with an icon. paintEvent() places its parts from the same insets,
  // so the label's rectangle is exactly width() - chrome().
  int chrome() const { return leftInset() + iconRoom() + kChevronGap + int(kChevron) + rightInset(); }

  QSize sizeHint() const override {
    // One pixel over the rounded advance, so the label at its own width is never cut.
    const int w = chrome() + QFontMetrics(bodyFont()).horizontalAdvance(dd_->o_.label) + 1;
    // A framed trigger has minWidth as its floor, a bare one has maxWidth as its ceiling.
    if (dd_->o_.expand) return {std::max(w, dd_->o_.minWidth), QelDropdownMath::kTriggerHeight};
    return {std::min(w, std::max(0, dd_->o_.maxWidth)), QelDropdownMath::kTriggerHeight};
  }
  // A bare trigger may shrink until no label is left; shownLabel() elides on the way down.
  QSize minimumSizeHint() const override {
    if (dd_->o_.expand) return {dd_->o_.minWidth, QelDropdownMath::kTriggerHeight};
    return {std::min(chrome(), std::max(0, dd_->o_.maxWidth)), QelDropdownMath::kTriggerHeight};
  }

  QString shownLabel() const {
    const int room = std::max(0, width() - chrome());
    return QFontMetrics(bodyFont()).elidedText(dd_->o_.label, Qt::ElideRight, room);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (dd_->o_.expand) {
      p.setPen(QPen(app::QelColors::glassBorder(), 1));
      p.setBrush(app::QelColors::bgSurface());
      // Inset by half a pixel so the 1 px pen covers whole pixels and is not cut at the widget's
      // edge.
      const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
      p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    const double chevX = width() - rightInset() - kChevron;
    if (dd_->o_.icon)
      paintStockIcon(p, QRectF(leftInset(), (height() - kTriggerIcon) / 2, kTriggerIcon, kTriggerIcon),
                     *dd_->o_.icon, dd_->labelColour());
    const double textX = leftInset() + iconRoom();
    const QRectF text(textX, 0, std::max(0.0, chevX - kChevronGap - textX), height());
    p.setFont(bodyFont());
    p.setPen(dd_->labelColour());
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownLabel());
    paintChevron(p, QRectF(chevX, (height() - kChevron) / 2, kChevron, kChevron), 0);
  }

 private:
  QelDropdown* dd_;
};

QelDropdown::QelDropdown(Options options, QWidget* parent) : QWidget(parent), o_(std::move(options)) {
  // The static makes the factory install once per process, with the first dropdown built, however
  // many follow.
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(&dropdownAccessible);
    return true;
  }();
  (void)accessibleInstalled;
  face_ = new Face(this);
  tap_ = new app::QelTapDetector(face_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(tap_);
  // Connected once for the dropdown's whole life; with no panel open, animated() has nothing to
  // lay out.
  ctl_.onChange([this] { animated(); });
  restyle();
}

// The callback goes before the tween stops, so no late change can enter animated(). The barrier
// hangs on the window and not on this widget, so it has to be deleted here; the panel is its child
// and goes with it, before its pointer to the dropdown dangles.
QelDropdown::~QelDropdown() {
  closeTimer_.reset();
  ctl_.onChange(nullptr);
  ctl_.stop();
  if (window_) window_->removeEventFilter(this);
  delete barrier_.data();
}

// Run after any change to the options the trigger shows. Maximum lets a bare trigger shrink below
// its hint but not grow past it, while Expanding fills the row.
void QelDropdown::restyle() {
  const QSizePolicy::Policy h = o_.expand ? QSizePolicy::Expanding : QSizePolicy::Maximum;
  face_->setSizePolicy(h, QSizePolicy::Fixed);
  tap_->setSizePolicy(h, QSizePolicy::Fixed);
  setSizePolicy(h, QSizePolicy::Fixed);
  // An inactive trigger gets no tap handler at all; open() checks active() again for callers that
  // skip the tap.
  if (active()) tap_->setOnTap([this] { toggle(); });
  else tap_->setOnTap(nullptr);
  setAccessibleName(o_.label);
  face_->updateGeometry();
  updateGeometry();
  face_->update();
}

// For the owner's side of a change: it does not call onChanged. selected_ stays as it is, and
// open() looks it up from the value the next time.
void QelDropdown::setValue(const QVariant& value, const QString& label) {
  if (value == o_.value && label == o_.label) return;
  o_.value = value;
  o_.label = label;
  restyle();
}

QColor QelDropdown::labelColour() const {
  return active() ? app::QelColors::textTitle() : withAlpha(app::QelColors::textMuted(), 0.6);
}

QSize QelDropdown::sizeHint() const { return face_->sizeHint(); }

QString QelDropdown::shownLabel() const { return face_->shownLabel(); }
QSize QelDropdown::minimumSizeHint() const { return face_->minimumSizeHint(); }

// A closing panel still counts as shown, so a tap during the fold ends in close(), which returns
// at once, and does not reopen it.
void QelDropdown::toggle() {
  if (panel_) close();
  else open();
}

void QelDropdown::open() {
  if (!active() || panel_) return;
  QWidget* win = window();
  // The panel needs a host window other than the dropdown itself, and a visible trigger to take
  // its place from.
  if (!win || win == this || !face_->isVisible()) return;

  const QPoint top = face_->mapTo(win, QPoint(0, 0));
  const int n = int(o_.items.size());
  trigH_ = face_->height();
  // A framed trigger's panel matches its width; a bare one may be narrow, so its panel gets at
  // least minWidth.
  panelWidth_ = o_.expand ? face_->width() : std::max(face_->width(), o_.minWidth);
  const auto placed = QelDropdownMath::place(top.y(), trigH_, win->height(), n);
  opensUp_ = placed.up;
  panelHeight_ = placed.height;

  // The first item with the current value wins when values repeat; with no match the first row is
  // marked.
  selected_ = 0;
  for (int i = 0; i < n; ++i)
    if (o_.items[i].value == o_.value) {
      selected_ = i;
      break;
    }
  hover_.reset();
  keyboard_.reset();
  closing_ = false;

  const bool reduced = QelMotion::reduced();
  // With reduced motion both times are 0, which the progress and opacity functions take as a sign
  // to use the tween's raw value.
  openMs_ = reduced ? 0 : QelDropdownMath::openMs(n);
  closeMs_ = reduced ? 0 : QelDropdownMath::kCloseMs;
  closeTimer_.reset();

  // Rewound while there is no panel, so any change this reports finds nothing to lay out.
  ctl_.set(0);
  window_ = win;
  win->installEventFilter(this);
  barrier_ = new QelBarrier(win, [this] { close(); });
  // The panel's constructor reads the trigger height, panel size, direction and selected row, so
  // all of them must be set by now. Its parent is the barrier, yet layoutPanel() places it in
  // window coordinates; that works while the barrier starts at the window's origin.
  panel_ = new QelDropdownPanel(this, barrier_);
  layoutPanel();
  barrier_->show();
  barrier_->raise();
  panel_->show();
  // Keys reach onKey() only through the panel, so it must hold the focus.
  panel_->setFocus(Qt::PopupFocusReason);
  ctl_.animateTo(1, openMs_);
}

// Also drops a close that is still waiting after a pick. A second call during the fold changes
// nothing.
void QelDropdown::close() {
  closeTimer_.reset();
  if (!panel_ || closing_) return;
  // Raised before the tween runs, because animated() ends the close only with this flag set.
  // finishClose() lowers it again, so the test below is false if the close is already over.
  closing_ = true;
  ctl_.reverse(closeMs_);
  // A zero-length run lands on 0 without a change when it is there already.
  if (closing_ && ctl_.value() <= 0) finishClose();
  else layoutPanel();
}

// Picks during the fold are ignored. Picking the current row gives no haptic click but still calls
// onChanged and closes.
void QelDropdown::pick(int index) {
  if (closing_ || !panel_ || index < 0 || index >= o_.items.size()) return;
  if (index != selected_) QelHaptics::selectionClick();
  selected_ = index;
  panel_->selectedChanged(index);
  // The owner's callback may delete the dropdown; after it, no member may be touched until this
  // guard is checked.
  const QPointer<QelDropdown> alive(this);
  if (o_.onChanged) o_.onChanged(o_.items[index].value);
  if (!alive) return;
  // The 160 ms wait outlasts the pill's 120 ms slide, so the pill reaches the new row before the
  // panel folds.
  closeTimer_ = QelMotion::clock().schedule(QelMotion::reduced() ? 0 : QelDropdownMath::kPickCloseMs, false,
                                            [this] { close(); });
}

// The last step is laid out first, since finishClose() lets go of the panel and the window.
void QelDropdown::animated() {
  layoutPanel();
  if (closing_ && ctl_.value() <= 0) finishClose();
}

// With zero durations this can run inside the head's own mouse release, so the barrier is handed
// to removeLater() rather than deleted here. panel_ is cleared by hand so that open() is possible
// at once.
void QelDropdown::finishClose() {
  if (!panel_ || ctl_.value() > 0) return;
  if (window_) window_->removeEventFilter(this);
  window_ = nullptr;
  QelBarrier::removeLater(barrier_);
  panel_ = nullptr;
  closing_ = false;
}

// Opening, the growth takes the first 200 ms and then holds while later rows fade in: with 5 items
// openMs_ is 270, so a tween value of 0.5 is 135 ms, or 0.675 into the curve. Closing uses the
// tween's whole way back: at 0.25 the result is 1 - 0.9375 = 0.0625.
double QelDropdown::heightProgress() const {
  const double v = ctl_.value();
  if (openMs_ == 0 && closeMs_ == 0) return v;
  if (closing_) return 1 - easeInOutCubic(1 - v);
  const double e = v * double(openMs_);
  return QelCurves::standard(std::min(e / 200, 1.0));
}

double QelDropdown::currentHeight() const { return trigH_ + (panelHeight_ - trigH_) * heightProgress(); }

// Closing, all rows fade together and are gone once the tween has come back by 0.45: at 0.8 the
// sum is 1 - 0.2 / 0.45, about 0.56, shown as 1/3. Opening, the tween value turns into
// milliseconds for the staggered fade.
double QelDropdown::rowOpacityNow(int i) const {
  const double v = ctl_.value();
  if (openMs_ == 0 && closeMs_ == 0) return v;
  if (closing_) return QelDropdownMath::thirds(std::clamp(1 - (1 - v) / 0.45, 0.0, 1.0));
  return QelDropdownMath::rowOpacity(v * double(openMs_), i);
}

double QelDropdown::dividerOpacityNow() const {
  const double v = ctl_.value();
  if (openMs_ == 0 && closeMs_ == 0) return v;
  if (closing_) return QelDropdownMath::thirds(std::clamp(1 - (1 - v) / 0.45, 0.0, 1.0));
  return QelDropdownMath::dividerOpacity(v * double(openMs_));
}

// The trigger's place is read anew at each call, so the panel follows it. A bare trigger keeps the
// right edges together: trigger at 300, 80 wide, panel 108 wide, gives x = 272. Upwards the bottom
// edge stays put: trigger at 500, 28 high, panel now 215 high, gives y = 313 and a bottom at 528.
void QelDropdown::layoutPanel() {
  if (!panel_ || !window_) return;
  const QPoint top = face_->mapTo(window_, QPoint(0, 0));
  const int h = int(std::lround(currentHeight()));
  const int x = o_.expand ? top.x() : top.x() + face_->width() - panelWidth_;
  const int y = opensUp_ ? top.y() + trigH_ - h : top.y();
  panel_->setGeometry(x, y, panelWidth_, h);
  panel_->refresh();
}

void QelDropdown::setHover(std::optional<int> row) {
  if (hover_ == row) return;
  hover_ = row;
  if (panel_) panel_->refresh();
}

// Arrows move on from the keyboard's row, or from the selected one before the first arrow, and
// stop at the ends without wrapping. Enter or Space with no arrow before it therefore picks the
// selected row again. False hands the key back to the panel.
bool QelDropdown::onKey(QKeyEvent* e) {
  const int n = int(o_.items.size());
  if (n == 0) return false;
  const int from = keyboard_.value_or(selected_);
  switch (e->key()) {
    case Qt::Key_Escape:
      close();
      return true;
    case Qt::Key_Down:
      keyboard_ = std::clamp(from + 1, 0, n - 1);
      break;
    case Qt::Key_Up:
      keyboard_ = std::clamp(from - 1, 0, n - 1);
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      pick(from);
      return true;
    default:
      return false;
  }
  if (panel_) panel_->refresh();
  return true;
}

// Keeps the barrier over the whole window and the panel on its trigger; the side and full height
// chosen in open() stay. False lets the window handle the resize too.
bool QelDropdown::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) {
    if (barrier_) barrier_->setGeometry(window_->rect());
    layoutPanel();
  }
  return false;
}

// ---- panel ----

class QelDropdownPanel::Head : public QWidget {
 public:
  explicit Head(QelDropdown* dd) : dd_(dd) {
    // The panel's border takes 1 px above and below, so the head is 2 px less and covers the
    // trigger exactly.
    setFixedHeight(std::max(0, dd->triggerHeight() - 2));
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Counted inside the 1 px border: 7 + 1 and 10 + 1 equal the framed trigger's insets of 8 and
    // 11, so its label and chevron do not jump when the panel opens.
    const double chevX = width() - 7 - kChevron;
    p.setFont(bodyFont());
    p.setPen(app::QelColors::textTitle());
    const QRectF text(10, 0, std::max(0.0, chevX - kChevronGap - 10), height());
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(bodyFont()).elidedText(dd_->label(), Qt::ElideRight, int(text.width())));
    // Half a turn with the growth: clockwise downwards, anticlockwise upwards.
    const double turns = 0.5 * dd_->heightProgress() * (dd_->opensUp() ? -1 : 1);
    paintChevron(p, QRectF(chevX, (height() - kChevron) / 2, kChevron, kChevron), turns);
  }
  void mousePressEvent(QMouseEvent* e) override {
    down_ = e->button() == Qt::LeftButton;
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool was = down_;
    down_ = false;
    // A click counts only when the left button went down on the head and comes up inside it.
    if (was && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) dd_->close();
    e->accept();
  }

 private:
  QelDropdown* dd_;
  bool down_ = false;
};

namespace {

class Divider : public QWidget {
 public:
  explicit Divider(QelDropdown* dd) : dd_(dd) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(dd_->dividerOpacityNow());
    p.fillRect(QRect(10, 0, std::max(0, width() - 20), 1), app::QelColors::glassBorder());
  }

 private:
  QelDropdown* dd_;
};

}  // namespace

class QelDropdownPanel::Row : public QWidget {
 public:
  Row(QelDropdown* dd, int index, const QString& label) : dd_(dd), index_(index), label_(label) {
    setFixedHeight(QelDropdownMath::kRowHeight);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(label);
    setProperty(kRowProperty, index);
    colour_.onChange([this] { update(); });
    setSelected(index == dd->selected());
  }

  // Sets three things that must agree: the flag for painting, the property for accessibility, and
  // the text colour, which repaints the row as it changes.
  void setSelected(bool on) {
    selected_ = on;
    setProperty("qelSelected", on);
    colour_.setColor(on ? app::QelColors::onAccent() : app::QelColors::textBody());
  }
  QColor textColour() const { return colour_.current(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double op = dd_->rowOpacityNow(index_);
    p.setOpacity(op);
    // Slides in from 4 px towards the head.
    p.translate(0, (dd_->opensUp() ? 4 : -4) * (1 - op));
    const bool marked = dd_->hover() == index_ || dd_->keyboardRow() == index_;
    // The selected row gets no hover chip, since the accent pill already lies under it.
    if (!selected_ && marked) {
      p.setPen(Qt::NoPen);
      p.setBrush(app::QelColors::chipBg());
      p.drawRoundedRect(QRectF(rect()), 15, 15);
    }
    const QColor c = colour_.current();
    p.setPen(Qt::NoPen);
    // Unselected rows draw the dot transparent; the text starts at 21 px either way.
    p.setBrush(selected_ ? c : QColor(Qt::transparent));
    p.drawEllipse(QRectF(10, (height() - 4) / 2.0, 4, 4));
    const QRectF text(10 + 4 + 7, 0, std::max(0, width() - 10 - 4 - 7 - 10), height());
    p.setFont(bodyFont());
    p.setPen(c);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(bodyFont()).elidedText(label_, Qt::ElideRight, int(text.width())));
  }
  void enterEvent(QEnterEvent*) override { dd_->setHover(index_); }
  void leaveEvent(QEvent*) override {
    // Cleared only while it is still this row, so a late leave cannot wipe the hover a neighbour
    // has just set.
    if (dd_->hover() == index_) dd_->setHover(std::nullopt);
  }
  void mousePressEvent(QMouseEvent* e) override {
    down_ = e->button() == Qt::LeftButton;
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool was = down_;
    down_ = false;
    e->accept();
    // Last on purpose: pick() calls the owner's callback, which may delete the dropdown and with
    // it this row.
    if (was && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) dd_->pick(index_);
  }

 private:
  QelDropdown* dd_;
  int index_;
  QString label_;
  bool selected_ = false;
  bool down_ = false;
  app::QelAnimatedColor colour_;
};

// The rows over the sliding selection pill.
class QelDropdownPanel::List : public QWidget {
 public:
  // The tween counts in rows, not pixels, and starts on the selected row so that opening shows no
  // slide.
  explicit List(QelDropdown* dd) : dd_(dd), pill_(dd->selected()) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    // pillTop() multiplies by the row height alone, so a gap between rows would put the pill out
    // of line.
    col->setSpacing(0);
    pill_.onChange([this] { update(); });
  }
  void slideTo(int index) {
    pill_.animateTo(index, QelMotion::reduced() ? 0 : QelDropdownMath::kPillSlideMs, &QelCurves::standard);
  }
  // Halfway between rows 1 and 2 the tween is at 1.5, which puts the pill at 45 px.
  double pillTop() const { return pill_.value() * QelDropdownMath::kRowHeight; }

 protected:
  // A parent paints before its children, so the pill ends up under the rows' text.
  void paintEvent(QPaintEvent*) override {
    if (dd_->options().items.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pill shows with the row it marks.
    p.setOpacity(dd_->rowOpacityNow(dd_->selected()));
    p.setPen(Qt::NoPen);
    p.setBrush(app::QelColors::accent());
    p.drawRoundedRect(QRectF(0, pillTop(), width(), QelDropdownMath::kRowHeight), 15, 15);
  }

 private:
  QelDropdown* dd_;
  QelTween pill_;
};

QelDropdownPanel::QelDropdownPanel(QelDropdown* dropdown, QWidget* parent) : QWidget(parent), dd_(dropdown) {
  setFocusPolicy(Qt::StrongFocus);
  const int radius = dd_->trigH_ / 2;
  viewport_ = new QWidget(this);
  // The viewport sits 1 px inside the border, so its clip radius is 1 less: 13 for a 28 px
  // trigger.
  viewport_->setGraphicsEffect(new QelRoundedClipEffect(std::max(0, radius - 1)));
  content_ = new QWidget(viewport_);
  // Laid out once at the final size; the growing viewport only uncovers it, so nothing reflows
  // during the animation.
  content_->setFixedSize(std::max(0, dd_->panelWidth_ - 2), std::max(0, dd_->panelHeight_ - 2));

  head_ = new Head(dd_);
  divider_ = new Divider(dd_);
  list_ = new List(dd_);
  for (int i = 0; i < dd_->o_.items.size(); ++i) {
    auto* r = new Row(dd_, i, dd_->o_.items[i].label);
    rows_.append(r);
    list_->layout()->addWidget(r);
  }
  // These margins are part of fullHeight(): border 2, divider 1 and insets 6, less the 2 px the
  // head gives up, make its 7. Change them together.
  auto* scroll = new QelScrollView(list_, app::QelColors::textMuted(), QMargins(3, 3, 3, 3), 0, {},
                                   QelMotion::clock());
  // Keeps the focus on the panel, whose keyPressEvent() feeds onKey().
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setFrameShape(QFrame::NoFrame);

  auto* col = new QVBoxLayout(content_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // From the trigger's edge outwards.
  if (dd_->opensUp_) {
    col->addWidget(scroll, 1);
    col->addWidget(divider_);
    col->addWidget(head_);
  } else {
    col->addWidget(head_);
    col->addWidget(divider_);
    col->addWidget(scroll, 1);
  }
}

QWidget* QelDropdownPanel::row(int i) const { return i >= 0 && i < rows_.size() ? rows_[i] : nullptr; }
QWidget* QelDropdownPanel::head() const { return head_; }
double QelDropdownPanel::pillTop() const { return list_->pillTop(); }

void QelDropdownPanel::selectedChanged(int index) {
  for (int i = 0; i < rows_.size(); ++i) rows_[i]->setSelected(i == index);
  list_->slideTo(index);
}

// Opening upwards, the content hangs from the viewport's bottom: at height 128 with 213 px of
// content it moves to 126 - 213 = -87, so the head stays over the trigger while rows appear above
// it.
void QelDropdownPanel::refresh() {
  const int h = height();
  viewport_->setGeometry(1, 1, std::max(0, width() - 2), std::max(0, h - 2));
  content_->move(0, dd_->opensUp_ ? (h - 2) - content_->height() : 0);
  update();
  head_->update();
  divider_->update();
  list_->update();
  for (Row* r : rows_) r->update();
}

void QelDropdownPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Taken from the trigger's height, not the panel's, so the corners stay the same while it grows.
  const double radius = dd_->trigH_ / 2.0;
  p.setPen(QPen(app::qelLerpColor(app::QelColors::glassBorder(), app::QelColors::glassBorderStrong(),
                                  std::clamp(dd_->heightProgress(), 0.0, 1.0)),
                1));
  p.setBrush(app::QelColors::bgSurface());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

void QelDropdownPanel::keyPressEvent(QKeyEvent* e) {
  if (dd_->onKey(e)) e->accept();
  else QWidget::keyPressEvent(e);
}

// Clicks on the panel never reach the barrier behind it.
void QelDropdownPanel::mousePressEvent(QMouseEvent* e) { e->accept(); }

// ---- pill ----

QString QelDropdownPill::labelFor(const QVariant& value, const QList<Option>& options) {
  // Falls back to the first option, just as open() marks the first row when no value matches.
  for (const Option& o : options)
    if (o.first == value) return o.second;
  return options.isEmpty() ? QString() : options.first().second;
}

namespace {

// A free function because the base class needs its options before any member of the pill exists.
// Items keep the order of the pairs.
QelDropdown::Options pillOptions(const QVariant& value, const QList<QelDropdownPill::Option>& options,
                                 std::function<void(const QVariant&)> onChanged,
                                 const QelDropdownPill::Settings& s) {
  QelDropdown::Options o;
  o.value = value;
  for (const auto& [v, label] : options) o.items.append({v, label});
  o.onChanged = std::move(onChanged);
  o.label = QelDropdownPill::labelFor(value, options);
  o.expand = s.expand;
  o.minWidth = s.minWidth;
  o.maxWidth = s.maxWidth;
  o.enabled = s.enabled;
  return o;
}

}  // namespace

QelDropdownPill::QelDropdownPill(const QVariant& value, const QList<Option>& options,
                                 std::function<void(const QVariant&)> onChanged, Settings settings, QWidget* parent)
    : QelDropdown(pillOptions(value, options, std::move(onChanged), settings), parent), pairs_(options) {}

// A value that is not among the pairs is stored as given, while the trigger shows the first
// option's label.
void QelDropdownPill::setValue(const QVariant& value) { QelDropdown::setValue(value, labelFor(value, pairs_)); }

}  // namespace app::ui
