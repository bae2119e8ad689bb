/*
 * Builds the pill of icon buttons and keeps their look in step with one State value. A button's
 * tap goes through the bar, which looks up the matching entry in its stored actions and calls it.
 * Tapping changes nothing in the bar itself: highlights, tooltips and the enabled reset button
 * follow only when the owner calls setState. The button order is shared by the Button enum, the
 * glyph table and the action table.
 */
#include "app/ui/camera/preview/camera_orientation_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"

namespace app::ui {
namespace {

constexpr char32_t kLockGlyph = 0xE6C8;
constexpr char32_t kRotateLeftGlyph = 0xE53F;
constexpr char32_t kRotateRightGlyph = 0xE540;
constexpr char32_t kFlipHGlyph = 0xE625;
constexpr char32_t kFlipVGlyph = 0xE627;
constexpr char32_t kResetGlyph = 0xE531;

}  // namespace

CameraOrientationButton::CameraOrientationButton(const StockIcon& icon, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), icon_(icon), onTap_(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  new app::QelPress(this);
}

// Returns early when nothing changes, so a refresh of the whole bar repaints only the buttons that
// differ.
void CameraOrientationButton::setHighlighted(bool on) {
  if (on == highlighted_) return;
  highlighted_ = on;
  update();
}

// Disabled wins over highlighted, so a button that is both is drawn muted.
QColor CameraOrientationButton::iconColour() const {
  if (!isEnabled()) return app::QelColors::textMuted();
  return highlighted_ ? app::QelColors::accent() : app::QelColors::textBody();
}

void CameraOrientationButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(iconOpacity());
  // Centres the icon: at 32 by 32 the 18-unit box starts at 7, 7.
  const QRectF box((width() - kIcon) / 2, (height() - kIcon) / 2, kIcon, kIcon);
  paintStockIcon(p, box, icon_, iconColour());
}

// Any press rewrites the flag, so a press of another button cancels a left press under way.
void CameraOrientationButton::mousePressEvent(QMouseEvent* e) { down_ = e->button() == Qt::LeftButton; }

void CameraOrientationButton::mouseReleaseEvent(QMouseEvent* e) {
  // A tap needs a left press here and a release inside the button; sliding off before letting go
  // cancels it. The flag is cleared before the action runs, so the action finds the button at
  // rest.
  const bool tap = down_ && rect().contains(e->position().toPoint());
  down_ = false;
  if (tap && onTap_) onTap_();
}

void CameraOrientationButton::keyPressEvent(QKeyEvent* e) {
  // The keyboard runs the same action as a tap, without the press state. Other keys go to the base
  // class, which lets them travel on to the parent.
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    if (onTap_) onTap_();
    return;
  }
  QWidget::keyPressEvent(e);
}

CameraOrientationBar::CameraOrientationBar(State state, Actions actions, QWidget* parent)
    : QWidget(parent), state_(state), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("camera-orientation-bar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 2, 4, 2);
  row->setSpacing(0);
  // The rows must stay in the order of the Button enum, because refresh() and button() use its
  // values as indexes into buttons_.
  const struct {
    char32_t glyph;
    const char* key;
  } specs[] = {{kLockGlyph, "cam-orient-lock"},   {kRotateLeftGlyph, "cam-orient-rotl"},
               {kRotateRightGlyph, "cam-orient-rotr"}, {kFlipHGlyph, "cam-orient-fliph"},
               {kFlipVGlyph, "cam-orient-flipv"},  {kResetGlyph, "cam-orient-reset"}};
  for (const auto& s : specs) {
    // Created without an action or a parent: setActions() below installs the action, and adding to
    // the row makes the bar the parent.
    auto* b = new CameraOrientationButton(StockIcon{s.glyph}, {});
    b->setObjectName(QString::fromLatin1(s.key));
    buttons_.append(b);
    row->addWidget(b);
  }
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The argument is passed by value, so actions_ is copied first and then moved back into itself
  // whole. Both calls need the buttons to exist.
  setActions(actions_);
  refresh();
}

void CameraOrientationBar::setState(State state) {
  if (state == state_) return;
  state_ = state;
  refresh();
}

void CameraOrientationBar::setActions(Actions actions) {
  actions_ = std::move(actions);
  // The buttons call through the bar, so later actions replace earlier ones.
  const std::function<void()> Actions::*members[] = {&Actions::toggleLock, &Actions::rotateLeft, &Actions::rotateRight,
                                                     &Actions::flipH,      &Actions::flipV,      &Actions::reset};
  for (int i = 0; i < buttons_.size(); ++i) {
    // Captures which member to call, not the function itself, so the lookup happens at tap time.
    // An action left empty makes its button do nothing.
    buttons_[i]->setOnTap([this, m = members[i]] {
      if (!buttons_.isEmpty() && (actions_.*m)) (actions_.*m)();
    });
  }
}

// Applies state_ to the buttons. The rotate buttons have no lasting state, so they get only a
// tooltip.
void CameraOrientationBar::refresh() {
  buttons_[lock]->setHighlighted(state_.locked);
  buttons_[lock]->setToolTip(
      state_.locked ? app::tr(QStringLiteral("Đang khoá hướng (bấm để mở, theo thiết bị)"),
                              QStringLiteral("Orientation locked (click to unlock, follow the device)"))
                    : app::tr(QStringLiteral("Khoá hướng — không xoay theo máy tính bảng"),
                              QStringLiteral("Lock orientation — do not rotate with the tablet")));
  buttons_[rotateLeft]->setToolTip(app::tr(QStringLiteral("Xoay trái 90°"), QStringLiteral("Rotate left 90°")));
  buttons_[rotateRight]->setToolTip(app::tr(QStringLiteral("Xoay phải 90°"), QStringLiteral("Rotate right 90°")));
  buttons_[flipH]->setHighlighted(state_.flipH);
  buttons_[flipH]->setToolTip(app::tr(QStringLiteral("Lật ngang"), QStringLiteral("Flip horizontal")));
  buttons_[flipV]->setHighlighted(state_.flipV);
  buttons_[flipV]->setToolTip(app::tr(QStringLiteral("Lật dọc"), QStringLiteral("Flip vertical")));
  buttons_[reset]->setToolTip(app::tr(QStringLiteral("Về tự động"), QStringLiteral("Back to automatic")));
  // A disabled widget gets no mouse or key input from Qt, so the reset action can't run while
  // there is nothing to reset.
  buttons_[reset]->setEnabled(state_.canReset);
  buttons_[reset]->setCursor(state_.canReset ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // Comes after all tooltips are set, since the lock button's text depends on the state and screen
  // readers should get the current one.
  for (auto* b : buttons_) b->setAccessibleName(b->toolTip());
  update();
}

void CameraOrientationBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = app::QelColors::bgSurface();
  fill.setAlphaF(0.82f);
  p.setPen(QPen(app::QelColors::glassBorder(), 1));
  p.setBrush(fill);
  // Half a unit in, so the 1-wide border is not cut at the widget's edge. The radius of half the
  // height makes the ends full half circles.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

}  // namespace app::ui
