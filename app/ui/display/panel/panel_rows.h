#pragma once
// Building blocks of the display panel: the note and warning lines, the tab of the tab strip and
// the framed physical-display note (the rows themselves are the kit's KeyedRows).
#include <QList>
#include <QPair>
#include <QPointer>
#include <QVariant>
#include <QString>
#include <QWidget>

#include <functional>

#include "app/ui/kit/controls/keyed_rows.h"

namespace app::ui {

class LabeledRow;
class QelDropdownPill;
class QelElidedText;
class QelIcon;
class QelSwitch;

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
  bool availableSet_ = false;  // setAvailable ran once
  bool down_ = false;
};

// The panel's Apply: a full-width pill 36 high, filled in the main text colour with a bold
// label while something waits for it, else an outline with a muted label. Always enabled.
class PanelApplyButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 36;
  PanelApplyButton(const QString& label, std::function<void()> onTap, QWidget* parent = nullptr);
  void setPending(bool pending);
  bool pending() const { return pending_; }
  QString label() const { return label_; }
  QColor labelColour() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QFont labelFont() const;
  QString label_;
  std::function<void()> onTap_;
  bool pending_ = false;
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

}  // namespace app::ui
