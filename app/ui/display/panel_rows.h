#pragma once
// Building blocks of the display panel: a column of rows kept by key across rebuilds (a row
// whose key is unchanged keeps its widget, so a slider being dragged survives), the note and
// warning lines, the tab of the tab strip and the framed physical-display note.
#include <QList>
#include <QPair>
#include <QPointer>
#include <QVariant>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

class QVBoxLayout;

namespace app::ui {

class LabeledRow;
class QelDropdownPill;
class QelElidedText;
class QelIcon;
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

// One line with an info icon and muted text (a note), or a warning icon and body text, cut with
// an ellipsis; an info tip after it when given.
class PanelLine : public QWidget {
  Q_OBJECT
 public:
  PanelLine(bool warning, const QString& text, const QString& info = {}, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const;
  bool warning() const { return warning_; }

 private:
  bool warning_;
  QelElidedText* text_;
};

// A tab of the strip: its name, dimmed and not tappable while unavailable.
class PanelSubTab : public QWidget {
  Q_OBJECT
 public:
  PanelSubTab(const QString& name, const QString& label, std::function<void()> onTap, QWidget* parent = nullptr);
  void setAvailable(bool available, const QString& tooltip);
  void setSelected(bool selected);
  bool available() const { return available_; }
  QString label() const { return label_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QString label_;
  std::function<void()> onTap_;
  bool available_ = true;
  bool selected_ = false;
  bool down_ = false;
};

// The framed note with an info icon, a wrapped text and a text button.
class PanelNote : public QWidget {
  Q_OBJECT
 public:
  PanelNote(const QString& text, const QString& button, std::function<void()> onButton, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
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
};
LabeledRow* dropdownRow(KeyedRows& rows, const DropdownRowSpec& spec);
// The drop-down of a row made by dropdownRow.
QelDropdownPill* dropdownOf(QWidget* row);
// A labelled switch row; its value follows on every pass.
LabeledRow* switchRow(KeyedRows& rows, const QString& key, const QString& label, bool value,
                      std::function<void(bool)> onChanged, const QString& info = {});
QelSwitch* switchOf(QWidget* row);

}  // namespace app::ui
