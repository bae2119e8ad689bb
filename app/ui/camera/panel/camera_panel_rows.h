#pragma once
// The camera panel's own rows: the idle hint, the three orientation buttons, the focus status,
// the virtual webcam row and the capture folder row. Each shows what the panel sets on it.
#include <QString>
#include <QWidget>

#include <functional>

#include "app/ui/kit/glyph_icons.h"

namespace app::ui {

class CameraFramingCanvas;
class HoverIconButton;
class QelElidedText;
class QelSwitch;
class QelVSlider;

// The framing row, 140 high: the canvas left of the 40-wide vertical zoom slider, 12 apart.
class CameraFramingRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 140;
  static constexpr int kSliderWidth = 40;
  static constexpr int kGap = 12;
  CameraFramingRow(CameraFramingCanvas* canvas, QelVSlider* slider, QWidget* parent = nullptr);
  CameraFramingCanvas* canvas() const { return canvas_; }
  QelVSlider* slider() const { return slider_; }

 private:
  CameraFramingCanvas* canvas_;
  QelVSlider* slider_;
};

// "Camera is off" with its hint, centred under a camera-off icon.
class CameraIdleHint : public QWidget {
  Q_OBJECT
 public:
  explicit CameraIdleHint(QWidget* parent = nullptr);
};

// An icon over a one-line label in a rounded box; a tap runs the action.
class CameraToolButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 52;
  CameraToolButton(const StockIcon& icon, const QString& label, const QString& tooltip, std::function<void()> onTap,
                   QWidget* parent = nullptr);
  QString label() const { return label_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  StockIcon icon_;
  QString label_;
  std::function<void()> onTap_;
  bool down_ = false, hovered_ = false;
};

// A small pill with an icon and a text (the focus unlock chip).
class CameraChip : public QWidget {
  Q_OBJECT
 public:
  CameraChip(const StockIcon& icon, const QString& text, const QString& tooltip, std::function<void()> onTap,
             QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  StockIcon icon_;
  QString text_;
  std::function<void()> onTap_;
  bool down_ = false;
};

// Title and status on the left (sharing one tooltip), the switch at the right while installed.
class VcamRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 40;
  explicit VcamRow(QWidget* parent = nullptr);
  // emphasised: medium weight; strong: the main text colour (else muted).
  void setStatus(const QString& status, bool emphasised, bool strong, const QString& tooltip);
  // Without installed the switch is gone.
  void setSwitch(bool installed, bool value, std::function<void(bool)> onChanged);
  QString status() const;
  QelElidedText* statusView() const { return status_; }
  QelSwitch* toggle() const { return switch_; }

 private:
  QWidget* texts_;
  QelElidedText* title_;
  QelElidedText* status_;
  QelSwitch* switch_;
};

// The last part of a folder path: split at every slash and backslash, empty parts dropped; "…"
// for a path with none.
QString lastPathComponent(const QString& path);

// The folder's last part in monospace, cut beyond 84, and its buttons: open, change, and reset
// while a custom folder is set.
class FolderValue : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kValueMaxWidth = 84;
  FolderValue(std::function<void()> onOpen, std::function<void()> onPick, std::function<void()> onReset,
              QWidget* parent = nullptr);
  void setPath(const QString& path, bool custom);
  QString shown() const;
  QelElidedText* valueView() const { return value_; }
  HoverIconButton* openButton() const { return open_; }
  HoverIconButton* pickButton() const { return pick_; }
  HoverIconButton* resetButton() const { return reset_; }

 private:
  QelElidedText* value_;
  HoverIconButton* open_;
  HoverIconButton* pick_;
  HoverIconButton* reset_;
};

}  // namespace app::ui
