#pragma once
// The window's own title bar: logo, a drag area, the update, settings and information buttons,
// and the window buttons. The controller and the window shell outlive the bar.
#include "app/ui/kit/buttons/qel_button.h"

#include <QPointer>
#include <QWidget>

namespace app {
class DashboardController;
}

namespace app::ui {

class HostWindowShell;
class QelLogo;
class UpdateTitleButton;

// The close button: a red hover fill instead of the chip colour.
class CloseTitleButton : public HoverIconButton {
  Q_OBJECT
 public:
  static constexpr QRgb kHoverRed = 0xFFD71921;
  CloseTitleButton(std::function<void()> onTap, const QString& tooltip, QWidget* parent = nullptr);
  QColor hoverFill() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// Dragging moves the window; a double click maximises or restores it.
class TitleDragArea : public QWidget {
  Q_OBJECT
 public:
  explicit TitleDragArea(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
};

class QelTitleBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 40;
  explicit QelTitleBar(DashboardController& controller, QWidget* parent = nullptr);
  // The to-tray button and the close request go through the shell (none: the window alone).
  QelTitleBar(DashboardController& controller, HostWindowShell* shell, QWidget* parent = nullptr);

  UpdateTitleButton* updateButton() const { return update_; }
  HoverIconButton* settingsButton() const { return settings_; }
  HoverIconButton* infoButton() const { return info_; }
  HoverIconButton* trayButton() const { return tray_; }
  HoverIconButton* minimiseButton() const { return minimise_; }
  HoverIconButton* maximiseButton() const { return maximise_; }
  CloseTitleButton* closeButton() const { return close_; }
  TitleDragArea* dragArea() const { return drag_; }

  // Maximised: restore; otherwise maximise.
  static void toggleMaximised(QWidget* window);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  DashboardController& controller_;
  QPointer<HostWindowShell> shell_;
  TitleDragArea* drag_;
  UpdateTitleButton* update_;
  HoverIconButton* settings_;
  HoverIconButton* info_;
  HoverIconButton* tray_;
  HoverIconButton* minimise_;
  HoverIconButton* maximise_;
  CloseTitleButton* close_;
};

}  // namespace app::ui
