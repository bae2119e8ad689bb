#pragma once
// The card with the in-app log, newest line first, scrolled inside a fixed height.
#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QStackedLayout;

namespace app::ui {

class HoverIconButton;
class QelScrollView;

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
  HoverIconButton* closeButton() const { return close_; }

 private:
  QStringList lines_;
  QStackedLayout* stack_;
  QLabel* empty_;
  QelScrollView* scroll_;
  QLabel* text_;
  HoverIconButton* close_;
};

}  // namespace app::ui
