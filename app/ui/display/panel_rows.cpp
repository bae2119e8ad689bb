/*
 * Rebuilds a column of widgets without recreating the rows that stay the same, and supplies the
 * lines, tabs and framed note that go with it. A pass runs begin(), then row() or spacing() in
 * screen order, then end(). Between them a widget moves from last_ to next_, and end() turns next_
 * into shown_. The drop-down and switch helpers fold a row's fixed texts into its key, so a
 * changed text brings a new widget while a changed value goes into the old one.
 */
#include "app/ui/display/panel_rows.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/kit/controls/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/controls/qel_switch.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

// Held as char32_t because the warning glyph, 0xF02A0, lies above 0xFFFF and would not fit one
// 16-bit QChar.
constexpr char32_t kInfoGlyph = 0xE33D;
constexpr char32_t kWarnGlyph = 0xF02A0;

}  // namespace

KeyedRows::KeyedRows(QWidget* parent) : QWidget(parent) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
}

// Starts a pass by indexing the rows on screen by key. Pointers that became null because the
// widget was deleted elsewhere are skipped. shown_ stays filled until end(), so find() and keys()
// still answer from the previous pass meanwhile.
void KeyedRows::begin() {
  last_.clear();
  for (auto& [key, w] : shown_)
    if (w) last_[key] = w;
  next_.clear();
  spacer_ = 0;
}

// Taking a row out of last_ is what saves it: whatever is still there at end() gets dropped. A
// second request for the same key in one pass finds nothing and makes a new widget.
QWidget* KeyedRows::take(const QString& key) {
  const auto it = last_.find(key);
  if (it == last_.end()) return nullptr;
  QWidget* w = it->second;
  last_.erase(it);
  return w;
}

// The order of these calls becomes the order on screen.
void KeyedRows::put(const QString& key, QWidget* w) { next_.emplace_back(key, w); }

void KeyedRows::drop(QWidget* w) {
  column_->removeWidget(w);
  w->hide();
  // Out of the panel at once, deleted later: the row may be the one whose callback runs now.
  w->setParent(nullptr);
  // Deleting here directly would destroy a widget whose own event handler may still be on the
  // stack.
  w->deleteLater();
}

// Gaps are keyed by their count within the pass, gap:0, gap:1 and so on, so the second gap of this
// pass reuses the second of the last one. The height is set each time because the reused widget
// may have had another.
void KeyedRows::spacing(int px) {
  auto* gap = row<QWidget>(QStringLiteral("gap:%1").arg(spacer_++), [] { return new QWidget; });
  gap->setFixedHeight(px);
}

// Drops the leftovers first, then empties the layout and refills it from next_. Deleting the items
// from takeAt() frees the layout's wrappers, not the widgets, which remain children of this one.
void KeyedRows::end() {
  for (auto& [key, w] : last_)
    if (w) drop(w);
  last_.clear();
  while (column_->count() > 0) delete column_->takeAt(0);
  for (auto& [key, w] : next_) {
    if (!w) continue;
    // setParent() hides a widget even when the parent is unchanged, so kept rows skip it; a new
    // row needs it, and the show() below.
    if (w->parentWidget() != this) w->setParent(this);
    column_->addWidget(w);
    w->show();
  }
  // The stretch takes the spare height, so the rows stay packed at the top.
  column_->addStretch(1);
  shown_ = std::move(next_);
  next_.clear();
}

// Expects the full key given to row(). For dropdownRow and switchRow that is the joined string,
// not the short key, which serves as the control's object name.
QWidget* KeyedRows::find(const QString& key) const {
  for (const auto& [k, w] : shown_)
    if (k == key) return w;
  return nullptr;
}

QStringList KeyedRows::keys() const {
  QStringList out;
  for (const auto& [k, w] : shown_)
    if (!k.startsWith(QStringLiteral("gap:"))) out << k;
  return out;
}

PanelLine::PanelLine(bool warning, const QString& text, const QString& info, QWidget* parent)
    : QWidget(parent), warning_(warning) {
  setObjectName(warning ? QStringLiteral("warn-line") : QStringLiteral("note-line"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(6);
  row->addWidget(new QelIcon(StockIcon{warning ? kWarnGlyph : kInfoGlyph}, 14,
                             warning ? app::QelColors::textBody() : app::QelColors::textMuted()));
  text_ = new QelElidedText(text, app::QelType::body(12).font(),
                            warning ? app::QelColors::textBody() : app::QelColors::textMuted());
  // The stretch gives the text the free width, which keeps the info tip at the far end.
  row->addWidget(text_, 1);
  if (!info.isEmpty()) row->addWidget(new QelInfoTip(info));
}

void PanelLine::setText(const QString& text) { text_->setText(text); }
QString PanelLine::text() const { return text_->text(); }

PanelSubTab::PanelSubTab(const QString& name, const QString& label, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), label_(label), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("display-subtab-") + name);
  setAccessibleName(label);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
}

// The tooltip shows just while the tab is unavailable, and NoFocus takes the tab out of the Tab
// key order for that time.
void PanelSubTab::setAvailable(bool available, const QString& tooltip) {
  available_ = available;
  setToolTip(available ? QString() : tooltip);
  setCursor(available ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(available ? Qt::TabFocus : Qt::NoFocus);
  update();
}

void PanelSubTab::setSelected(bool selected) {
  selected_ = selected;
  update();
}

// Measured at weight 500, though a selected tab is drawn at 600. A label 60 px wide asks for 76,
// and paintEvent elides at 76 - 8 = 68, which leaves 8 px for the heavier letters.
QSize PanelSubTab::sizeHint() const {
  const QFontMetrics m(app::QelType::body(13, 500).font());
  return {m.horizontalAdvance(label_) + 16, 30};
}

void PanelSubTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor c = selected_ ? app::QelColors::onAccent() : app::QelColors::textBody();
  if (!available_) c.setAlphaF(0.38f);
  const QFont f = app::QelType::body(13, selected_ ? 600 : 500).font();
  p.setFont(f);
  p.setPen(c);
  const QString shown = QFontMetrics(f).elidedText(label_, Qt::ElideRight, std::max(0, width() - 8));
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, shown);
}

void PanelSubTab::mousePressEvent(QMouseEvent* e) {
  down_ = available_ && e->button() == Qt::LeftButton;
}

// A tap needs press and release inside the tab. available_ is checked again since it may have
// changed in between, and down_ is cleared before the callback, which may rebuild the panel.
void PanelSubTab::mouseReleaseEvent(QMouseEvent* e) {
  const bool tap = down_ && rect().contains(e->position().toPoint());
  down_ = false;
  if (tap && available_ && onTap_) onTap_();
}

void PanelSubTab::keyPressEvent(QKeyEvent* e) {
  if (available_ && (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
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
  row->addWidget(new QelIcon(StockIcon{kInfoGlyph}, 15, app::QelColors::textMuted()), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  auto* label = new QLabel(text);
  // Plain text keeps Qt from reading markup into the message.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(app::QelType::body(12).font());
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, app::QelColors::textBody());
  label->setPalette(pal);
  column->addWidget(label);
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
  // A 1 px pen is centred on its path, so the half-pixel inset keeps the stroke inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

LabeledRow* dropdownRow(KeyedRows& rows, const DropdownRowSpec& spec) {
  QStringList parts{spec.key, spec.label, spec.info, QString::number(spec.minWidth), QString::number(spec.maxWidth), spec.enabled ? "1" : "0"};
  for (const auto& [value, text] : spec.options) parts << value.toString() + QLatin1Char('=') + text;
  // The value is left out on purpose. Colour depth gives color-depth, Color depth, an empty info,
  // 108, 260, 1, 8=8-bit and 10=10-bit, joined by 0x1F; going from 8 to 10 keeps that key and ends
  // in setValue(), while a new option text replaces the row.
  const QString key = parts.join(QChar(0x1F));
  return rows.row<LabeledRow>(
      key,
      [&spec] {
        QelDropdownPill::Settings settings;
        settings.enabled = spec.enabled;
        settings.minWidth = spec.minWidth;
        settings.maxWidth = spec.maxWidth;
        auto* pill = new QelDropdownPill(spec.value, spec.options, spec.onChanged, settings);
        pill->setObjectName(spec.key);
        pill->setAccessibleName(spec.label);
        auto* r = new LabeledRow(spec.label, pill, spec.info);
        r->setObjectName(QStringLiteral("row:") + spec.key);
        return r;
      },
      [&spec](LabeledRow* r) {
        if (auto* pill = dropdownOf(r)) pill->setValue(spec.value);
      });
}

// Gives null for a null row, a row of another type, or a labelled row whose control is not a
// drop-down.
QelDropdownPill* dropdownOf(QWidget* row) {
  auto* r = qobject_cast<LabeledRow*>(row);
  return r ? qobject_cast<QelDropdownPill*>(r->control()) : nullptr;
}

LabeledRow* switchRow(KeyedRows& rows, const QString& key, const QString& label, bool value,
                      std::function<void(bool)> onChanged, const QString& info) {
  auto* row = rows.row<LabeledRow>(key + QChar(0x1F) + label + QChar(0x1F) + info, [&] {
    auto* sw = new QelSwitch(value, {});
    sw->setObjectName(key);
    sw->setAccessibleName(label);
    auto* r = new LabeledRow(label, sw, info);
    r->setObjectName(QStringLiteral("row:") + key);
    return r;
  });
  if (auto* sw = switchOf(row)) {
    // Value and handler are both renewed on each pass, so unlike a drop-down row the switch calls
    // the latest onChanged. That is why it is built with an empty one.
    sw->setValue(value);
    sw->setOnChanged(std::move(onChanged));
  }
  return row;
}

QelSwitch* switchOf(QWidget* row) {
  auto* r = qobject_cast<LabeledRow*>(row);
  return r ? qobject_cast<QelSwitch*>(r->control()) : nullptr;
}

}  // namespace app::ui
