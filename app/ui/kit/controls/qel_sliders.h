#pragma once
// The kit's sliders: a continuous dotted track with a ringed thumb (QelSliderTrack), the
// labelled row with read-out and reset (QelStepperSlider), and the vertical slider with plus,
// minus and reset (QelVSlider). Each shows what its owner sets and reports moves; the owner
// sets the new value back.
#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

namespace app::ui {

class HoverIconButton;
class QelElidedText;
class QelInfoTip;

// The look both sliders share, from one colour.
struct QelSliderTheme {
  static constexpr double kTrackHeight = 8;
  static constexpr double kDot = 4;
  static constexpr double kGap = 4;
  QColor active;
  QColor inactive;
  QColor thumb;
  static QelSliderTheme of(const QColor& colour);
};

class QelSliderTrack : public QWidget {
  Q_OBJECT
 public:
  QelSliderTrack(Qt::Orientation orientation, double min, double max, double value,
                 std::function<void(double)> onChanged, const QColor& accent, QWidget* parent = nullptr);

  void setRange(double min, double max);
  void setValue(double value);
  void setAccent(const QColor& accent);
  // Disabled: drawn with the given colour and ignores input.
  void setActive(bool active);
  double value() const { return value_; }
  double min() const { return min_; }
  double max() const { return max_; }
  bool active() const { return active_; }
  QColor accent() const { return accent_; }
  // The thumb's centre along the track (x, or y from the top when vertical), for the shown value.
  double thumbPos() const;
  // The value at a point of the widget.
  double valueAt(const QPoint& p) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  double fraction() const;
  double length() const;
  void moveTo(double v);

  Qt::Orientation orientation_;
  double min_, max_, value_;
  std::function<void(double)> onChanged_;
  QColor accent_;
  bool active_ = true;
  bool dragging_ = false;
};

class QelStepperSlider : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 36;
  static constexpr int kLabelWidth = 92;
  static constexpr int kLabelWidthWithInfo = 110;
  static constexpr int kReadoutWidth = 44;
  static constexpr int kResetSlot = 22;

  struct Options {
    QColor accent;
    std::function<QString(double)> format;
    QString label;
    std::function<void(double)> onChanged;
    double max = 100;
    double min = 0;
    double step = 1;
    double value = 0;
    double defaultValue = 0;
    bool enabled = true;
    QString info;
    bool showReset = true;
  };

  explicit QelStepperSlider(Options options, QWidget* parent = nullptr);

  void setValue(double value);
  void setEnabled(bool enabled);
  void setOnChanged(std::function<void(double)> fn) { o_.onChanged = std::move(fn); }
  const Options& options() const { return o_; }

  QelSliderTrack* track() const { return track_; }
  QString readout() const;
  // The reset button while it shows, else null.
  HoverIconButton* resetButton() const;
  QelElidedText* labelView() const { return label_; }
  QColor readoutColour() const;
  // Whether the reset shows for these settings.
  static bool resetShown(const Options& o);

 private:
  void refresh();

  Options o_;
  QelElidedText* label_;
  QelInfoTip* tip_ = nullptr;
  QelSliderTrack* track_;
  QelElidedText* readout_;
  QWidget* resetSlot_;
  HoverIconButton* reset_;
};

class QelVSlider : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    double value = 1;
    double min = 1;
    double max = 10;
    double step = 0.1;
    std::function<void(double)> onChanged;
    std::function<void()> onReset;
    QColor accent;
    std::function<QString(double)> format;
  };

  explicit QelVSlider(Options options, QWidget* parent = nullptr);

  void setValue(double value);
  const Options& options() const { return o_; }
  QelSliderTrack* track() const { return track_; }
  QWidget* plusButton() const { return plus_; }
  QWidget* minusButton() const { return minus_; }
  HoverIconButton* resetButton() const { return reset_; }
  QString readout() const;

 private:
  void step(double by);

  Options o_;
  QelElidedText* readout_;
  QWidget* plus_;
  QelSliderTrack* track_;
  QWidget* minus_;
  HoverIconButton* reset_;
};

}  // namespace app::ui
