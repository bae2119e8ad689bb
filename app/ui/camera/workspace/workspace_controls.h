#pragma once
// The camera workspace's controls over the preview: the photo/video pill, the shutter, the
// recording pill with its pause button, round icon buttons and the empty state.
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/ui/kit/glyph_icons.h"
#include "app/ui/motion/core/qel_motion.h"

namespace app {
class QelStepBlink;
}

namespace app::ui {

class QelButton;
class QelElidedText;

enum class CamMode { photo, video };

// Two segments, Photo and Video; the current one filled in the contrast colour.
class CamModePill : public QWidget {
  Q_OBJECT
 public:
  explicit CamModePill(std::function<void(CamMode)> onPick, QWidget* parent = nullptr);
  void setMode(CamMode mode);
  CamMode mode() const { return mode_; }
  QWidget* segment(CamMode mode) const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  class Segment;
  CamMode mode_ = CamMode::video;
  Segment* photo_;
  Segment* video_;
};

// A 58 px ring (4 px line) around a disc or, while recording, a red square; the shape moves
// between them over 150 ms. A press runs the action once.
class CamShutter : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 58;
  static constexpr double kRing = 4;
  static constexpr qint64 kMorphMs = 150;
  static inline const QColor kRed = QColor::fromRgba(0xFFD71921);

  explicit CamShutter(std::function<void()> onPress, QWidget* parent = nullptr);
  void setLook(CamMode mode, bool recording);

  // The shape drawn now: its side, corner radius and colour, and the ring's colour.
  double shapeSide() const;
  double shapeRadius() const;
  QColor shapeColour() const;
  QColor ringColour() const;
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  struct Shape {
    double side, radius;
    QColor colour;
  };
  static Shape shapeOf(CamMode mode, bool recording);
  Shape now() const;

  std::function<void()> onPress_;
  Shape from_{42, 21, kRed}, to_{42, 21, kRed};
  bool recording_ = false;
  app::QelTween morph_{1};
  bool down_ = false;
};

// A round button with one icon on the glass colour.
class CamRoundButton : public QWidget {
  Q_OBJECT
 public:
  CamRoundButton(int size, const StockIcon& icon, double iconSize, std::function<void()> onTap,
                 QWidget* parent = nullptr);
  void setIcon(const StockIcon& icon);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  int size_;
  StockIcon icon_;
  double iconSize_;
  std::function<void()> onTap_;
  bool down_ = false;
};

// "mm:ss" of whole minutes (at least two digits) and seconds.
QString recordingTime(qint64 elapsedMs);

// The recording pill (a red-bordered box with a dot and the elapsed time) and its pause button.
class CamRecInfo : public QWidget {
  Q_OBJECT
 public:
  explicit CamRecInfo(std::function<void()> onPause, QWidget* parent = nullptr);
  void setState(bool paused, qint64 elapsedMs);
  QString timeText() const;
  app::QelStepBlink* blink() const { return blink_; }
  CamRoundButton* pauseButton() const { return pause_; }
  QColor dotColour() const;

 private:
  class Pill;
  Pill* pill_;
  app::QelStepBlink* blink_;
  QWidget* dot_;
  QelElidedText* time_;
  CamRoundButton* pause_;
  bool paused_ = false;
};

// No camera stream: a camera-off icon, one line, and either the hint or the turn-on button.
class CamEmptyState : public QWidget {
  Q_OBJECT
 public:
  // No target: the hint. With a target: the button ("Move camera here" when movable).
  CamEmptyState(const std::optional<QString>& targetName, bool hasTarget, bool movable, std::function<void()> onTurnOn,
                QWidget* parent = nullptr);
  QString line() const;
  QelButton* button() const { return button_; }

 private:
  QelElidedText* line_;
  QelButton* button_ = nullptr;
};

}  // namespace app::ui
