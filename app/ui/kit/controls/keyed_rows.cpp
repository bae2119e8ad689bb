/*
 * Reconciles a column of widgets with the list of rows wanted on each pass. begin() files the
 * shown rows by key in last_; row() takes a match out of it or makes a new widget, and appends it
 * to next_; end() drops what is left in last_ and refills the layout only if something changed.
 * The calls must come in that order. Rows are held by QPointer, so one deleted elsewhere reads as
 * null instead of dangling.
 */
#include "app/ui/kit/controls/keyed_rows.h"

#include <QVBoxLayout>

#include <algorithm>

#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/surfaces/labels.h"

namespace app::ui {

KeyedRows::KeyedRows(QWidget* parent) : QWidget(parent) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
}

void KeyedRows::begin() {
  last_.clear();
  // shown_ itself is left intact: end() compares against it, and find() and keys() answer from the
  // previous pass until then.
  for (auto& [key, w] : shown_)
    if (w) last_[key] = w;
  next_.clear();
  spacer_ = 0;
}

// Taking a row removes it from last_, which is what saves it from being dropped in end(). Use a
// key once per pass, since last_ holds one widget per key.
QWidget* KeyedRows::take(const QString& key) {
  const auto it = last_.find(key);
  if (it == last_.end()) return nullptr;
  QWidget* w = it->second;
  last_.erase(it);
  return w;
}

void KeyedRows::put(const QString& key, QWidget* w) { next_.emplace_back(key, w); }

void KeyedRows::drop(QWidget* w) {
  column_->removeWidget(w);
  w->hide();
  // Out of the panel at once, deleted later: the row may be the one whose callback runs now.
  w->setParent(nullptr);
  w->deleteLater();
}

void KeyedRows::spacing(int px) {
  // Gaps are keyed by their order, the third being "gap:2", so they are reused like rows. The
  // prefix is reserved: keys() leaves out whatever starts with it.
  auto* gap = row<QWidget>(QStringLiteral("gap:%1").arg(spacer_++), [] { return new QWidget; });
  gap->setFixedHeight(px);
}

void KeyedRows::end() {
  for (auto& [key, w] : last_)
    if (w) drop(w);
  // The same rows in the same order: the column stays as it is laid out.
  const bool same = last_.empty() && next_.size() == shown_.size() &&
                    std::equal(next_.begin(), next_.end(), shown_.begin(), [this](const auto& a, const auto& b) {
                      // A row also has to be alive, still a child of this panel and not hidden
                      // itself. isHidden() looks at the row's own flag, so a hidden ancestor does
                      // not force a new layout.
                      return a.second && a.second == b.second && a.second->parentWidget() == this &&
                             !a.second->isHidden();
                    });
  last_.clear();
  if (same) {
    shown_ = std::move(next_);
    next_.clear();
    return;
  }
  while (column_->count() > 0) delete column_->takeAt(0);
  // Emptying the column deleted only its layout items; the widgets live on and are added again in
  // the new order.
  for (auto& [key, w] : next_) {
    if (!w) continue;
    if (w->parentWidget() != this) w->setParent(this);
    column_->addWidget(w);
    w->show();
  }
  // Takes up the spare height so the rows stay packed at the top.
  column_->addStretch(1);
  shown_ = std::move(next_);
  next_.clear();
}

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

LabeledRow* dropdownRow(KeyedRows& rows, const DropdownRowSpec& spec) {
  // Everything fixed when the row is built goes into the key, so a change such as enabled going
  // from "1" to "0" yields a new row. The value is left out, and the name comes first because
  // KeyedPanel looks rows up by the first part.
  QStringList parts{spec.key, spec.label, spec.info, QString::number(spec.minWidth), QString::number(spec.maxWidth), spec.enabled ? "1" : "0", spec.stack ? "1" : "0"};
  for (const auto& [value, text] : spec.options) parts << value.toString() + QLatin1Char('=') + text;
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
        r->setStackable(spec.stack);
        return r;
      },
      [&spec](LabeledRow* r) {
        if (auto* pill = dropdownOf(r)) pill->setValue(spec.value);
      });
}

// Gives null for a null row, a row of another type or one holding another control.
QelDropdownPill* dropdownOf(QWidget* row) {
  auto* r = qobject_cast<LabeledRow*>(row);
  return r ? qobject_cast<QelDropdownPill*>(r->control()) : nullptr;
}

LabeledRow* switchRow(KeyedRows& rows, const QString& key, const QString& label, bool value,
                      std::function<void(bool)> onChanged, const QString& info) {
  auto* row = rows.row<LabeledRow>(key + QChar(0x1F) + label + QChar(0x1F) + info, [&] {
    // Made without a callback; the lines after row() supply it for new and kept rows alike.
    auto* sw = new QelSwitch(value, {});
    sw->setObjectName(key);
    sw->setAccessibleName(label);
    auto* r = new LabeledRow(label, sw, info);
    r->setObjectName(QStringLiteral("row:") + key);
    return r;
  });
  if (auto* sw = switchOf(row)) {
    // setValue() does not call the callback, so following the owner's value cannot set off a
    // change report.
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
