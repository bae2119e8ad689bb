#pragma once
// The row of four split buttons at the foot of the control panel, one per stream function:
// the main part switches the function on for the active device or off again, the chevron opens
// a popover with the connected devices (and, for the microphone and the speaker, a volume row).
// The widgets are kept and updated in place on every change of the controller; an open popover
// stays open across changes.
#include "app/link/session/session_manager.h"
#include "app/ui/motion/core/qel_motion.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace app {
class DashboardController;
class QelRadialFill;
class QelSpinner;
class TimerHandle;
}  // namespace app

namespace app::ui {

class HoverIconButton;
class QelChevron;
class QelElidedText;
class QelMenuTile;
class QelPopover;
class QelSliderTrack;

// What a button shows for its function.
struct QaFunctionStyle {
  StreamFunction function;
  QString label;
  char32_t icon;
  QString popoverTitle;
  static QaFunctionStyle of(StreamFunction function);
};

// A column of popover rows, as tall as its content.
class PopoverCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 244;
  explicit PopoverCard(QWidget* parent = nullptr);
  QVBoxLayout* column() const { return column_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  QVBoxLayout* column_;
};

// Mute button, slider and value text of the microphone's gain or the tablet's volume.
class QaVolumeRow : public QWidget {
  Q_OBJECT
 public:
  QaVolumeRow(StreamFunction function, std::function<void(double)> onValue, std::function<void(bool)> onMute,
              QWidget* parent = nullptr);

  void setState(double value, bool muted);
  // The value as the row reads it: "+6 dB", "0 dB", "-12 dB" for the microphone, "70%" for
  // the speaker.
  static QString valueText(StreamFunction function, double value);
  static double minimum(StreamFunction function);
  static double maximum(StreamFunction function);

  HoverIconButton* muteButton() const { return mute_; }
  QelSliderTrack* slider() const { return slider_; }
  QelElidedText* valueView() const { return valueText_; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void restyle();

  StreamFunction function_;
  std::function<void(bool)> onMute_;
  double current_ = 0;
  bool muted_ = false;
  HoverIconButton* mute_;
  QelSliderTrack* slider_;
  QelElidedText* valueText_;
};

// One function's popover content: its title, a tile per connected device, and the volume row.
class QaDeviceMenu : public PopoverCard {
  Q_OBJECT
 public:
  QaDeviceMenu(DashboardController& controller, StreamFunction function, QWidget* parent = nullptr);
  // Re-reads the controller.
  void refresh();

  QList<QelMenuTile*> tiles() const { return tiles_; }
  QWidget* emptyText() const { return empty_; }
  QaVolumeRow* volumeRow() const { return volume_; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void rebuildTiles(const QList<SessionInfo>& sessions);

  DashboardController& controller_;
  StreamFunction function_;
  QelElidedText* title_;
  QWidget* empty_;
  int tilesAt_ = 0;
  QList<QelMenuTile*> tiles_;
  // The sessions the tiles stand for (id and shown name), in order.
  QList<std::pair<QString, QString>> shown_;
  QelElidedText* caption_ = nullptr;
  QaVolumeRow* volume_ = nullptr;
};

class QaSplitButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 40;
  static constexpr int kChevronWidth = 24;
  static constexpr qint64 kTooltipDelayMs = 300;
  static constexpr qint64 kBorderMs = 240;
  // The share of the fill from which the content takes the inverted colour.
  static constexpr double kFilledAt = 0.45;

  struct State {
    bool on = false;       // the function has a holder
    bool busy = false;     // a change of the function is under way
    bool enabled = false;  // there is an active device
    bool pick = false;     // nobody holds it and at least two devices are connected
    bool operator==(const State&) const = default;
  };
  using ContentBuilder = std::function<QWidget*(std::function<void()> close)>;

  QaSplitButton(const QaFunctionStyle& style, State state, std::function<void()> toggle, ContentBuilder content,
                QWidget* parent = nullptr);
  ~QaSplitButton() override;

  void setState(State state);
  State state() const { return state_; }
  const QaFunctionStyle& style() const { return style_; }
  // What a press on the main part does (nothing, the popover, or the toggle).
  void pressMain();

  QelPopover* popover() const { return popover_; }
  QWidget* mainPart() const { return main_; }
  QWidget* chevronPart() const { return chevronPart_; }
  QelChevron* chevron() const { return chevron_; }
  app::QelRadialFill* fill() const { return fill_; }
  app::QelSpinner* spinner() const { return spinner_; }
  bool filled() const { return filled_; }
  // The border's share now (0 none, 1 full), and whether it is meant to show.
  double borderValue() const { return border_.value(); }
  bool borderShown() const;
  // The colours the parts are drawn in now.
  QColor iconColour() const;
  double iconOpacity() const;
  QColor chevronColour() const;
  bool tooltipDue() const { return tooltipDue_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* e) override;

 private:
  friend class QaMainPart;
  friend class QaCard;
  void restyle();
  void paintCard(QPainter& p, const QRect& r);
  void paintMain(QPainter& p, const QRect& r);
  void hoverMain(bool in);

  QaFunctionStyle style_;
  State state_;
  std::function<void()> toggle_;
  QelPopover* popover_;
  QWidget* card_ = nullptr;
  app::QelRadialFill* fill_ = nullptr;
  QWidget* main_ = nullptr;
  QWidget* chevronPart_ = nullptr;
  QelChevron* chevron_ = nullptr;
  app::QelSpinner* spinner_ = nullptr;
  bool filled_ = false;
  bool chevronHover_ = false;
  app::QelTween border_{0};
  std::unique_ptr<app::TimerHandle> tooltipTimer_;
  bool tooltipDue_ = false;
};

class QuickActionBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kGap = 8;
  explicit QuickActionBar(DashboardController& controller, QWidget* parent = nullptr);

  // The device the main parts act on (worked out by the host screen), or none.
  void setActiveDevice(std::optional<QString> deviceId);
  std::optional<QString> activeDevice() const { return active_; }

  // Left to right: screen, camera, mic, audio.
  QaSplitButton* button(StreamFunction function) const;
  // The open popover's content of the function, else null.
  QaDeviceMenu* menu(StreamFunction function) const;

 private:
  void refresh();
  void toggle(StreamFunction function);

  DashboardController& controller_;
  std::optional<QString> active_;
  QList<QaSplitButton*> buttons_;
  QList<QPointer<QaDeviceMenu>> menus_;
};

}  // namespace app::ui
