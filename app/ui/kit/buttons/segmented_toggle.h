#pragma once
// A row of options in a pill-shaped track; the accent pill slides to the selected option.
#include <QColor>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/ui/motion/transitions/qel_animated_color.h"

namespace app {
class QelSlidingSelect;
}

namespace app::ui {

class QelFitBox;

// The selection click of a touch device; desktops have none, so it does nothing unless a sink is
// set (tests set one).
struct QelHaptics {
  static void selectionClick();
  static void setSink(std::function<void()> sink);
};

class SegmentedToggle : public QWidget {
  Q_OBJECT
 public:
  SegmentedToggle(const QStringList& options, int selected, std::function<void(int)> onChanged,
                  std::optional<QColor> accent = std::nullopt, QWidget* parent = nullptr);

  void setSelected(int index);
  int selected() const { return selected_; }
  void setOnChanged(std::function<void(int)> fn) { onChanged_ = std::move(fn); }
  void setAccent(std::optional<QColor> accent);

  // The segment widget of an option (for tests and focus).
  QWidget* segment(int index) const;
  QColor segmentTextColour(int index) const;
  app::QelSlidingSelect* slider() const { return slider_; }
  QelFitBox* fitBox() const { return fit_; }

  QSize sizeHint() const override;

 private:
  class Segment;
  void tapped(int index);
  QColor accent() const;

  QList<Segment*> segments_;
  int selected_;
  std::function<void(int)> onChanged_;
  std::optional<QColor> accent_;
  app::QelSlidingSelect* slider_;
  QelFitBox* fit_;
};

}  // namespace app::ui
