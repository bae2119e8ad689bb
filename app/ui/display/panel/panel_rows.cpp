/*
 * Small widgets of the display panel, painted by hand or composed of kit widgets. The tab and the
 * Apply button take input alike: a left press arms them, a release inside runs the callback, and
 * Space, Return or Enter runs it directly. Neither changes its selected or pending state on a tap;
 * the owner does that through the setters, which skip the repaint when nothing changed. The line
 * and the note get their look and children once, in the constructor.
 */
#include "app/ui/display/panel/panel_rows.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kInfoGlyph = 0xE33D;
constexpr char32_t kWarnGlyph = 0xF02A0;

}  // namespace

// The kind is fixed here: icon, colours and object name all follow warning, and setText replaces
// only the text. Turning a note into a warning takes a new PanelLine.
PanelLine::PanelLine(bool warning, const QString& text, const QString& info, QWidget* parent)
    : QWidget(parent), warning_(warning) {
  setObjectName(warning ? QStringLiteral("warn-line") : QStringLiteral("note-line"));
  // The layout is installed on this widget, so the children added below without a parent become
  // its children and are deleted with it.
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(6);
  row->addWidget(new QelIcon(StockIcon{warning ? kWarnGlyph : kInfoGlyph}, 14,
                             warning ? app::QelColors::textBody() : app::QelColors::textMuted()));
  text_ = new QelElidedText(text, app::QelType::body(12).font(),
                            warning ? app::QelColors::textBody() : app::QelColors::textMuted());
  // The stretch gives the text all spare width and makes it the part that shrinks, while icon and
  // tip keep their size.
  row->addWidget(text_, 1);
  if (!info.isEmpty()) row->addWidget(new QelInfoTip(info));
}

void PanelLine::setText(const QString& text) { text_->setText(text); }
QString PanelLine::text() const { return text_->text(); }

PanelSubTab::PanelSubTab(const QString& name, const QString& label, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), label_(label), onTap_(std::move(onTap)) {
  // name serves only to find the widget; label is what is painted and what assistive tools read.
  setObjectName(QStringLiteral("display-subtab-") + name);
  setAccessibleName(label);
  // Focus comes by the Tab key only; a click does not move it here.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
}

void PanelSubTab::setAvailable(bool available, const QString& tooltip) {
  // available_ starts out true, so without availableSet_ a first call with true would return here
  // and the hand cursor would never be set. The tooltip is compared with what would be stored,
  // which is empty for an available tab whatever the caller passed.
  if (availableSet_ && available == available_ && toolTip() == (available ? QString() : tooltip)) return;
  availableSet_ = true;
  available_ = available;
  setToolTip(available ? QString() : tooltip);
  setCursor(available ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // Takes an unavailable tab out of the Tab key's round.
  setFocusPolicy(available ? Qt::TabFocus : Qt::NoFocus);
  update();
}

void PanelSubTab::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  update();
}

QSize PanelSubTab::sizeHint() const {
  // Measured at weight 500 even when selected, so choosing a tab does not change its hint. A label
  // 60 wide asks for 76, and painting cuts it only beyond 68, which leaves 8 for the bolder
  // weight.
  const QFontMetrics m(app::QelType::body(13, 500).font());
  return {m.horizontalAdvance(label_) + 16, 30};
}

void PanelSubTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Only the label is painted here. A selected tab uses the colour meant for an accent ground, so
  // that ground has to come from behind the widget.
  QColor c = selected_ ? app::QelColors::onAccent() : app::QelColors::textBody();
  if (!available_) c.setAlphaF(0.38f);
  const QFont f = app::QelType::body(13, selected_ ? 600 : 500).font();
  p.setFont(f);
  p.setPen(c);
  // Below a width of 8 the room would be negative, hence the floor at 0.
  const QString shown = QFontMetrics(f).elidedText(label_, Qt::ElideRight, std::max(0, width() - 8));
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, shown);
}

void PanelSubTab::mousePressEvent(QMouseEvent* e) {
  // Each press sets the flag anew, so pressing another button while the left one is held disarms
  // the tab.
  down_ = available_ && e->button() == Qt::LeftButton;
}

void PanelSubTab::mouseReleaseEvent(QMouseEvent* e) {
  // Dragging off the tab before letting go cancels the tap.
  const bool tap = down_ && rect().contains(e->position().toPoint());
  down_ = false;
  // Availability is tested again because it may have changed between press and release.
  if (tap && available_ && onTap_) onTap_();
}

void PanelSubTab::keyPressEvent(QKeyEvent* e) {
  // The tab can still hold focus from before it became unavailable, so the keys check too. Other
  // keys go to the base class and can reach the parent.
  if (available_ && (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
    if (onTap_) onTap_();
    return;
  }
  QWidget::keyPressEvent(e);
}

PanelApplyButton::PanelApplyButton(const QString& label, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), label_(label), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("display-apply"));
  setAccessibleName(label);
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  new app::QelPress(this);
}

// Changes the look and nothing else. A tap runs onTap_ with or without something pending, so the
// callback has to cope with both.
void PanelApplyButton::setPending(bool pending) {
  if (pending == pending_) return;
  pending_ = pending;
  update();
}

// Shared by sizeHint and paintEvent so that the text is measured in the font it is drawn in.
QFont PanelApplyButton::labelFont() const { return app::QelType::body(13, pending_ ? 600 : 500).font(); }

QColor PanelApplyButton::labelColour() const { return pending_ ? app::QelColors::onAccent() : app::QelColors::textMuted(); }

QSize PanelApplyButton::sizeHint() const {
  return {QFontMetrics(labelFont()).horizontalAdvance(label_) + 36, kHeight};
}

void PanelApplyButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A pen 1 wide is centred on its path, so the half pixel inset keeps the outline inside the
  // widget. A button of 200 by 36 draws a pill of 199 by 35 with a radius of 17.5.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (pending_) {
    p.setPen(Qt::NoPen);
    p.setBrush(app::QelColors::textTitle());
  } else {
    p.setPen(QPen(app::QelColors::glassBorderStrong(), 1));
    p.setBrush(Qt::NoBrush);
  }
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setFont(labelFont());
  p.setPen(labelColour());
  // Keeps 12 free on each side, clear of the round ends.
  const QString shown = QFontMetrics(labelFont()).elidedText(label_, Qt::ElideRight, std::max(0, width() - 24));
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, shown);
}

void PanelApplyButton::mousePressEvent(QMouseEvent* e) { down_ = e->button() == Qt::LeftButton; }

void PanelApplyButton::mouseReleaseEvent(QMouseEvent* e) {
  const bool tap = down_ && rect().contains(e->position().toPoint());
  down_ = false;
  if (tap && onTap_) onTap_();
}

void PanelApplyButton::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    if (onTap_) onTap_();
    return;
  }
  QWidget::keyPressEvent(e);
}

PanelNote::PanelNote(const QString& text, const QString& button, std::function<void()> onButton, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("physical-note"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 8);
  row->setSpacing(8);
  // Top alignment keeps the icon beside the first line when the text wraps.
  row->addWidget(new QelIcon(StockIcon{kInfoGlyph}, 15, app::QelColors::textMuted()), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  auto* label = new QLabel(text);
  // QLabel would otherwise guess the format and could read tags in the text as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(app::QelType::body(12).font());
  // Changes one role in a copy of the palette, so the label's other colours stay.
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, app::QelColors::textBody());
  label->setPalette(pal);
  column->addWidget(label);
  // The button only runs the callback; removing the note is left to whoever supplied it.
  auto* got = new QelButton(button, std::move(onButton), QelButtonKind::text);
  got->setObjectName(QStringLiteral("physical-note-dismiss"));
  column->addWidget(got, 0, Qt::AlignRight);
  row->addLayout(column, 1);
}

void PanelNote::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(app::QelColors::glassBorder(), 1));
  p.setBrush(Qt::NoBrush);
  // The inset keeps the 1 wide frame whole at the edges, and the layout margins keep the children
  // off it.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

}  // namespace app::ui
