#pragma once
// One channel of the audio workspace: the meter card (icon, title, the wait chip while the
// stream turns on or off, the level text and the live meter) over the channel's equaliser card.
// The level text and the meter follow the channel's levels on their own; the rest follows
// refresh().
//
// Lifetime: made by the audio workspace with the controller, which outlives it.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app/services/audio/eq_settings.h"
#include "app/ui/audio/meter/live_meter.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/fit_box.h"

namespace app {
class DashboardController;
class QelJumpText;
}  // namespace app

namespace app::ui {

class EqCard;
class QelElidedText;
class QelIcon;

// A card with corners of radius 14 in the surface colour around one child.
class AudioCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr qreal kRadius = 14;
  static constexpr int kInset = 14;
  explicit AudioCard(QWidget* child, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// The level at the right of the meter card's header: a number and a unit ("-12.3" "dB") as a
// jump text with its unit, anything else ("—") in plain monospace.
class LevelText : public QWidget {
  Q_OBJECT
 public:
  explicit LevelText(QWidget* parent = nullptr);
  // The label shown: the levels' label while active, else "—".
  void setLabel(const QString& label, const QColor& colour);
  QString label() const { return label_; }
  // The jump text while a number and a unit are shown, else null.
  app::QelJumpText* jumpText() const;
  QelElidedText* plainText() const { return plain_; }
  QSize sizeHint() const override;

 private:
  QString label_;
  app::QelJumpText* jump_;
  QelElidedText* plain_;
};

// The "turning on…" / "turning off…" chip: a small spinner and the text on a pill.
class WaitChip : public QWidget {
  Q_OBJECT
 public:
  WaitChip(const QString& text, const QColor& accent, QWidget* parent = nullptr);
  QString text() const { return text_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString text_;
  QColor accent_;
};

// The meter card's header: icon, title, the wait chip while one is set and the level text at the
// far right. The title keeps at least 40 % of the room the level leaves; the chip is drawn
// smaller when the rest is short.
class MeterHeader : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 24;
  static constexpr int kIconGap = 8;
  static constexpr int kGap = 8;
  MeterHeader(QelIcon* icon, QelElidedText* title, LevelText* level, QWidget* parent = nullptr);
  // Takes the chip (null: none); the old one is deleted.
  void setChip(WaitChip* chip);
  WaitChip* chip() const { return chip_; }
  QelFitBox* chipBox() const { return chipBox_; }
  void place();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QelIcon* icon_;
  QelElidedText* title_;
  LevelText* level_;
  QPointer<WaitChip> chip_;
  QPointer<QelFitBox> chipBox_;
};

class ChannelColumn : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCardGap = 12;
  static constexpr int kMaxEq = 330;
  // The meter card's height in a column this high, and the equaliser card's below it.
  static int meterHeight(int columnHeight);
  static int eqHeight(int columnHeight);

  ChannelColumn(DashboardController& controller, EqTarget target, LevelsFeed feed, QWidget* parent = nullptr);
  ~ChannelColumn() override;

  // Re-reads whether the stream is held or pending, and the equaliser; feed: the levels, which
  // re-target the meter when they come from another source.
  void refresh(LevelsFeed feed);

  EqTarget target() const { return target_; }
  bool active() const { return active_; }
  std::optional<bool> pending() const { return pending_; }
  QString title() const;
  QWidget* meterCard() const { return meterCard_; }
  QWidget* eqCardBox() const { return eqBox_; }
  EqCard* eqCard() const { return eq_; }
  LiveMeter* meter() const { return meter_; }
  LevelText* levelText() const { return level_; }
  // The wait chip while pending, else null.
  WaitChip* waitChip() const;
  MeterHeader* header() const { return header_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void place();
  void showLevel();
  QColor accent() const;

  DashboardController& controller_;
  EqTarget target_;
  LevelsFeed feed_;
  bool active_ = false;
  std::optional<bool> pending_;
  QMetaObject::Connection levelConnection_;
  QWidget* meterCard_;
  QelIcon* icon_;
  QelElidedText* title_;
  MeterHeader* header_;
  LevelText* level_;
  LiveMeter* meter_;
  QWidget* eqBox_;
  EqCard* eq_;
};

}  // namespace app::ui
