#pragma once
// The small tappable pieces the shell's dialogs share: a tick box row and a choice option. Both
// take the Tab focus and answer Space and Return like a tap.
#include <QColor>
#include <QFont>
#include <QWidget>

#include <functional>

namespace app::ui {

class QelElidedText;

// A 16 px box with rounded corners: ticked, it is filled in the inverted colour with a check
// mark in the opposite colour; unticked, it is empty with a strong glass border.
class QelTickBox : public QWidget {
 public:
  static constexpr int kSide = 16;
  explicit QelTickBox(QWidget* parent = nullptr);
  void setTicked(bool ticked);
  bool ticked() const { return ticked_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool ticked_ = false;
};

// A tick box followed by its text; a tap anywhere on the row calls onTap.
class QelTickRow : public QWidget {
  Q_OBJECT
 public:
  QelTickRow(const QString& text, const QFont& font, const QColor& colour, std::function<void()> onTap,
             QWidget* parent = nullptr);
  QelTickBox* box() const { return box_; }
  QelElidedText* text() const { return text_; }
  void setTicked(bool ticked) { box_->setTicked(ticked); }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QelTickBox* box_;
  QelElidedText* text_;
  std::function<void()> onTap_;
  bool down_ = false;
};

// A full-width row with rounded corners: a 16 px round mark and, 10 px after it, the label. The
// selected option has the chip fill and an inverted dot in its mark.
class QelChoiceOption : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMark = 16;
  static constexpr int kRadius = 10;
  QelChoiceOption(const QString& label, std::function<void()> onTap, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  QelElidedText* label() const { return label_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QelElidedText* label_;
  std::function<void()> onTap_;
  bool selected_ = false;
  bool down_ = false;
};

}  // namespace app::ui
