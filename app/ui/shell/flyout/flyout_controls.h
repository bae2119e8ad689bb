#pragma once
// The tray flyout's own small controls. Each is a retained widget: its owner sets new values on
// every notification and the control repaints, keeping its hover state and running animations.
#include "app/ui/motion/core/qel_motion.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace app::ui::flyout {

// A clickable area. hovered() is true only while the pointer is over it and it has an action;
// a click or Enter/Space anywhere on it runs the action. Without an action it is disabled: no
// click cursor, no focus, taps ignored. Accessibility sees a button with the label.
class Hover : public QWidget {
  Q_OBJECT
 public:
  explicit Hover(std::function<void()> action = {}, const QString& label = {}, QWidget* parent = nullptr);

  void setAction(std::function<void()> action);
  bool hasAction() const { return static_cast<bool>(action_); }
  void setLabel(const QString& label);
  QString label() const { return label_; }
  bool hovered() const { return hovered_ && hasAction(); }
  // Runs the action, as a tap does.
  void trigger();

  // Makes accessibility show every Hover as a button (once per process).
  static void installAccessibility();

 protected:
  // Called after the hover state changed; repaints by default.
  virtual void hoverChanged();
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  // The focus ring around rect(), radius r, drawn while the keyboard has the focus.
  void paintFocus(QPainter& p, qreal radius) const;

 private:
  std::function<void()> action_;
  QString label_;
  bool hovered_ = false;
  bool down_ = false;
};

// 32 px circle with a hairline border and a 16 px glyph; chip fill while hovered.
class RoundButton : public Hover {
  Q_OBJECT
 public:
  static constexpr int kSize = 32;
  RoundButton(const QString& glyph, const QString& label, std::function<void()> action, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString glyph_;
};

// How a pill looks: filled is inverted (white on dark, black on light) without a border; expand
// makes it taller and take the full width; colour replaces the main text colour.
struct PillLook {
  std::optional<QString> glyph;
  bool filled = false;
  bool borderless = false;
  bool expand = false;
  std::optional<QColor> colour;
};

// A fully rounded pill with an optional 14 px glyph before a one-line label.
class PillButton : public Hover {
  Q_OBJECT
 public:
  using Look = PillLook;
  static constexpr qreal kDisabledOpacity = 0.4;

  PillButton(const QString& text, std::function<void()> action, Look look = {}, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setLook(Look look);
  QString text() const { return text_; }
  const Look& look() const { return look_; }
  // The label as drawn in the current width (cut with an ellipsis).
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QFont font() const;
  QFont font_;
  QString text_;
  Look look_;
};

// A 40 × 24 track with a 16 px knob, right when on; colour and knob glide over 160 ms.
class Switch : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 40;
  static constexpr int kHeight = 24;
  static constexpr int kKnob = 16;
  static constexpr qint64 kAnimMs = 160;

  explicit Switch(bool value, QWidget* parent = nullptr);
  void setValue(bool value);
  bool value() const { return value_; }
  // 0 off, 1 on; in between while gliding.
  qreal position() const { return pos_.value(); }
  QSize sizeHint() const override { return {kWidth, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  bool value_;
  QelTween pos_;
};

// A rounded tile with a glyph, a label and a Switch; a tap anywhere asks for the opposite value.
class ToggleTile : public Hover {
  Q_OBJECT
 public:
  static constexpr int kPad = 8;
  static constexpr int kGap = 6;
  ToggleTile(const QString& glyph, const QString& text, bool value, std::function<void(bool)> onChange,
             QWidget* parent = nullptr);
  void setValue(bool value);
  bool value() const { return value_; }
  Switch* toggle() const { return switch_; }
  // The label as drawn in the current width (cut with an ellipsis).
  QString shownText() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  static constexpr int labelLeft() { return kPad + 18 + kGap; }
  QString glyph_;
  QString text_;
  bool value_;
  std::function<void(bool)> onChange_;
  Switch* switch_;
};

// A rounded stream button with an 18 px glyph: inverted while active, faded while pending; fill
// and border glide over 160 ms; the name shows in a tip after 300 ms of hovering.
class StreamButton : public Hover {
  Q_OBJECT
 public:
  static constexpr qint64 kAnimMs = 160;
  static constexpr qint64 kTipDelayMs = 300;
  static constexpr qreal kPendingOpacity = 0.35;
  static constexpr int kHeight = 36;

  StreamButton(const QString& glyph, const QString& name, QWidget* parent = nullptr);
  ~StreamButton() override;

  void setState(bool active, bool pending, std::function<void()> action);
  bool active() const { return active_; }
  bool pending() const { return pending_; }
  QString name() const { return label(); }
  // The tip while shown, else null.
  QWidget* tip() const { return tip_; }
  QSize sizeHint() const override { return {48, kHeight}; }

 protected:
  void hoverChanged() override;
  void paintEvent(QPaintEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void showTip();
  void hideTip();

  QString glyph_;
  bool active_ = false;
  bool pending_ = false;
  QelTween on_;
  std::unique_ptr<TimerHandle> tipTimer_;
  QPointer<QWidget> tip_;
};

// Holds a child at the top at its natural height for the width given, whatever its own height,
// and reports that height after the frame in which it changed by 0.5 px or more (or first).
class MeasureHeight : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kThreshold = 0.5;

  MeasureHeight(std::function<void(double)> onHeight, QWidget* child, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  // The child's natural height at this width.
  double naturalHeight() const;
  // Takes a freshly laid-out height: records it and schedules a report when it counts.
  void measured(double height);
  std::optional<double> reported() const { return last_; }
  // Lays the child out now and measures it.
  void relayout();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  std::function<void(double)> onHeight_;
  QWidget* child_;
  std::optional<double> last_;
  std::optional<double> due_;
  bool scheduled_ = false;
};

}  // namespace app::ui::flyout
