#pragma once
// Small pieces of the arrangement workspace: a one-line text cut with an ellipsis, and a switch
// in a pill with its label before it.
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>

namespace app::ui {

class QelSwitch;

// One line of text; what does not fit ends in an ellipsis. Right-to-left text keeps its order.
class ElidedLine : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLine(QFont font, QColor colour, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColour(const QColor& colour);
  void setAlignment(Qt::Alignment alignment);
  QString text() const { return text_; }
  // The text as drawn at the current width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString text_;
  QFont font_;
  QColor colour_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

// "Label [switch]" on a chip-coloured pill; the switch carries the key.
class SwitchPill : public QWidget {
  Q_OBJECT
 public:
  SwitchPill(const QString& key, std::function<void(bool)> onChanged, QWidget* parent = nullptr);

  void set(const QString& label, bool value, bool inForce, bool working, const QString& tooltip);
  QelSwitch* toggle() const { return switch_; }
  QString label() const { return label_->text(); }
  bool working() const { return working_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  ElidedLine* label_;
  QelSwitch* switch_;
  bool working_ = true;
};

}  // namespace app::ui
