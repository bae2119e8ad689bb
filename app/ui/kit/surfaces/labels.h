#pragma once
// Labels of the kit: a plain-text label, the small section label, the group label with a trailing
// view, the labelled row that puts a control at the right, and the info tip.
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "app/common/clock.h"

class QLabel;

namespace app::ui {

class QelFitBox;

// A label that shows text as plain text (never markup) in the font and colour given.
QLabel* plainTextLabel(const QString& text, const QFont& font, const QColor& colour, bool wrap = true,
                       QWidget* parent = nullptr);

// An info icon; resting the mouse on it for 200 ms, or a tap, shows the text in a bubble for 8 s.
class QelInfoTip : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kHoverDelayMs = 200;
  static constexpr qint64 kStayMs = 8000;
  static constexpr int kBubbleMaxWidth = 280;

  explicit QelInfoTip(const QString& info, QWidget* parent = nullptr);
  ~QelInfoTip() override;

  QString info() const { return info_; }
  // The bubble while it is shown, else null.
  QWidget* bubble() const { return bubble_; }
  void showTip();
  void hideTip();

  QSize sizeHint() const override { return {23, 17}; }

  // Where a bubble of this size goes in an area: below the anchor when there is room, else above;
  // centred on the anchor and kept inside the area.
  static QRect place(const QRect& anchor, const QSize& bubble, const QRect& area);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QString info_;
  QPointer<QWidget> bubble_;
  std::unique_ptr<app::TimerHandle> hoverTimer_, stayTimer_;
};

// Muted small text as narrow as its content, with an info tip after it when info is given.
class SectionLabel : public QWidget {
  Q_OBJECT
 public:
  explicit SectionLabel(const QString& text, const QString& info = {}, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }
  QelInfoTip* tip() const { return tip_; }
  // As wide as the text and the tip (the text may still shrink below it).
  QSize sizeHint() const override;

 private:
  QLabel* label_;
  QelInfoTip* tip_ = nullptr;
};

// A section label over a group; a trailing view sits at the right.
class GroupLabel : public QWidget {
  Q_OBJECT
 public:
  GroupLabel(const QString& text, const QString& info = {}, QWidget* trailing = nullptr, QWidget* parent = nullptr);
  SectionLabel* section() const { return section_; }

 private:
  SectionLabel* section_;
};

// A label of at most two lines at the left and a control at the right; the control gets the
// row's width less 74 at most and is scaled down to fit that. A row that may stack puts the
// control under its label when the two do not fit on one line, at the row's whole width.
class LabeledRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 36;
  static constexpr int kGap = 10;
  static constexpr int kLabelKeep = 64;
  static constexpr int kStackPad = 4;
  static constexpr int kStackGap = 2;

  LabeledRow(const QString& label, QWidget* control, const QString& info = {}, QWidget* parent = nullptr);

  // The widest the control may be in a row of this width (none: unbounded).
  static std::optional<int> controlMaxWidth(std::optional<int> rowWidth);

  QWidget* control() const { return control_; }
  QelFitBox* controlBox() const { return fit_; }
  // The label as drawn (at most two lines, the last cut with an ellipsis).
  QStringList shownLines() const;
  void setStackable(bool on);
  // The control is under the label at this width.
  bool stackedAt(int width) const;
  bool stacked() const { return stackedAt(width()); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return stackable_; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void place();

  class Text;
  Text* text_;
  QWidget* labelBox_;
  QWidget* control_;
  QelFitBox* fit_;
  bool stackable_ = false;
  bool wasStacked_ = false;
};

}  // namespace app::ui
