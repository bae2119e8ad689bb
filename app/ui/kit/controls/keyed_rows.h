#pragma once
// A column of rows kept by key across rebuilds: a row whose key is unchanged keeps its widget,
// so a slider being dragged or a menu that is open survives the owner's next pass. Also the
// labelled drop-down and switch rows made through it.
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

class QVBoxLayout;

namespace app::ui {

class LabeledRow;
class QelDropdownPill;
class QelSwitch;

class KeyedRows : public QWidget {
  Q_OBJECT
 public:
  explicit KeyedRows(QWidget* parent = nullptr);

  void begin();
  // The row of this key: the one of the last pass when there was one, else make(); then update.
  template <typename W>
  W* row(const QString& key, const std::function<W*()>& make, const std::function<void(W*)>& update = {}) {
    QWidget* w = take(key);
    W* typed = w ? qobject_cast<W*>(w) : nullptr;
    if (!typed) {
      if (w) drop(w);
      typed = make();
    }
    put(key, typed);
    if (update) update(typed);
    return typed;
  }
  void spacing(int px);
  // Drops the rows this pass did not ask for and lays the others out in order.
  void end();

  QWidget* find(const QString& key) const;
  QStringList keys() const;

 private:
  QWidget* take(const QString& key);
  void put(const QString& key, QWidget* w);
  void drop(QWidget* w);

  QVBoxLayout* column_;
  std::map<QString, QPointer<QWidget>> last_;
  std::vector<std::pair<QString, QPointer<QWidget>>> next_;
  std::vector<std::pair<QString, QPointer<QWidget>>> shown_;
  int spacer_ = 0;
};

// A labelled drop-down row kept under key while its label, options and state stay the same; its
// value follows on every pass. onChanged is the first pass's: it reads what it needs when called.
struct DropdownRowSpec {
  QString key;
  QString label;
  QString info;
  QList<QPair<QVariant, QString>> options;
  QVariant value;
  std::function<void(const QVariant&)> onChanged;
  int minWidth = 108;
  int maxWidth = 260;
  bool enabled = true;
  // A choice too wide to sit beside the label goes under it, shown whole, rather than cut.
  bool stack = false;
};
LabeledRow* dropdownRow(KeyedRows& rows, const DropdownRowSpec& spec);
// The drop-down of a row made by dropdownRow.
QelDropdownPill* dropdownOf(QWidget* row);
// A labelled switch row; its value follows on every pass.
LabeledRow* switchRow(KeyedRows& rows, const QString& key, const QString& label, bool value,
                      std::function<void(bool)> onChanged, const QString& info = {});
QelSwitch* switchOf(QWidget* row);

}  // namespace app::ui
