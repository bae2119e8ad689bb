#include "app/ui/kit/controls/keyed_panel.h"

#include <QVBoxLayout>

#include "app/ui/kit/controls/keyed_rows.h"

namespace app::ui {

namespace {
const QString kAdvanced = QStringLiteral("advanced");
const QString kInner = QStringLiteral("advanced/");
}  // namespace

KeyedPanel::KeyedPanel(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  rows_ = new KeyedRows;
  column->addWidget(rows_);
}

QWidget* KeyedPanel::row(const QString& key) const {
  // Rows are kept under their content too; the first part is the name.
  const bool inner = key.startsWith(kInner);
  const KeyedRows* rows = inner ? advanced_.data() : rows_;
  if (!rows) return nullptr;
  const QString name = inner ? key.mid(kInner.size()) : key;
  for (const QString& k : rows->keys())
    if (k.section(kSep, 0, 0) == name) return rows->find(k);
  return nullptr;
}

QStringList KeyedPanel::rowKeys() const {
  QStringList out;
  for (const QString& key : rows_->keys()) {
    const QString name = key.section(kSep, 0, 0);
    out << name;
    if (name == kAdvanced && advanced_)
      for (const QString& inner : advanced_->keys()) out << kInner + inner.section(kSep, 0, 0);
  }
  return out;
}

void KeyedPanel::rebuild() {
  // A control's action may notify while this pass runs: one more pass follows.
  if (building_) {
    again_ = true;
    return;
  }
  building_ = true;
  again_ = false;
  rows_->begin();
  fill();
  rows_->end();
  building_ = false;
  if (again_) rebuild();
}

}  // namespace app::ui
