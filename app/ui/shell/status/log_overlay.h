#pragma once
// The card with the in-app log, newest line first, scrolled inside a fixed height.
#include <QColor>
#include <QFont>
#include <QStringList>
#include <QTextLayout>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QStackedLayout;

namespace app::ui {

class HoverIconButton;
class QelScrollView;

// The log's lines, one text each, wrapped inside the width (anywhere when a line has no space).
class LogLines : public QWidget {
  Q_OBJECT
 public:
  LogLines(const QFont& font, const QColor& colour, QWidget* parent = nullptr);
  void setLines(const QStringList& lines);
  QString text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }
  // The widest line as laid out at the current width.
  qreal widestLine() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  // Lays the text out at this width unless it already is.
  void layOut(int width) const;

  QString text_;
  QFont font_;
  QColor colour_;
  mutable std::unique_ptr<QTextLayout> layout_;
  mutable int laidWidth_ = -1;
  mutable qreal height_ = 0;
};

class LogOverlay : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCardHeight = 200;
  static constexpr int kMargin = 8;

  LogOverlay(const QStringList& lines, std::function<void()> close, QWidget* parent = nullptr);

  // In place: the scroll position stays.
  void setLines(const QStringList& lines);
  QStringList lines() const { return lines_; }
  bool showsEmptyNote() const;
  QelScrollView* scrollView() const { return scroll_; }
  LogLines* linesView() const { return text_; }
  HoverIconButton* closeButton() const { return close_; }

 private:
  QStringList lines_;
  QStackedLayout* stack_;
  QLabel* empty_;
  QelScrollView* scroll_;
  LogLines* text_;
  HoverIconButton* close_;
};

}  // namespace app::ui
