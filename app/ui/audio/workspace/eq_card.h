#pragma once
// The ten-band equaliser card of one audio channel: a header (icon, title, info tip, on/off
// switch, preset menu, reset to flat) over the +12/0/-12 scale and the ten bands. It reads the
// channel's settings from the controller on refresh() and every control calls the controller.
//
// Lifetime: made by its channel column with the controller, which outlives it.
#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/services/audio/eq_settings.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/surfaces/labels.h"

namespace app {
class DashboardController;
}

namespace app::ui {

class EqBand;
class HoverIconButton;
class QelIcon;
class QelSwitch;

// The card's header: icon, title, info tip and switch at the left, the preset menu and the reset
// at the right; the right part moves to a second row when one row is too narrow for both.
class EqHeader : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRow = 28;
  static constexpr int kRowGap = 6;
  static constexpr int kGap = 8;
  EqHeader(QWidget* lead, QWidget* trail, QWidget* parent = nullptr);
  bool twoRows(int width) const;
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void place();
  QWidget* lead_;
  QWidget* trail_;
};

class EqCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPresetMinWidth = 118;
  static const QStringList& bandLabels();
  // The menu's entries: the seven presets by id in the UI language, then "custom" when none
  // matches the settings.
  static QList<QPair<QVariant, QString>> presetOptions(const EqSettings& settings);
  // The menu's value: the matched preset's id, else "custom".
  static QString presetValue(const EqSettings& settings);
  // The info tip's text for a target and on flag.
  static QString infoText(EqTarget target, bool on);

  EqCard(DashboardController& controller, EqTarget target, const QColor& accent, QWidget* parent = nullptr);

  void setAccent(const QColor& accent);
  // Re-reads the settings.
  void refresh();

  EqTarget target() const { return target_; }
  QelSwitch* toggle() const { return switch_; }
  QelDropdownPill* presetPill() const { return pill_; }
  HoverIconButton* resetButton() const { return reset_; }
  QelInfoTip* infoTip() const { return tip_; }
  EqHeader* header() const { return header_; }
  QList<EqBand*> bands() const { return bands_; }
  QColor bandColour() const;

 private:
  EqSettings settings() const;

  DashboardController& controller_;
  EqTarget target_;
  QColor accent_;
  QelIcon* icon_;
  EqHeader* header_;
  QWidget* tipSlot_;
  QPointer<QelInfoTip> tip_;
  QString tipText_;
  QelSwitch* switch_;
  QWidget* pillSlot_;
  QPointer<QelDropdownPill> pill_;
  QString pillKey_;
  HoverIconButton* reset_;
  QList<EqBand*> bands_;
};

}  // namespace app::ui
