#pragma once
// The root view: applies the theme and language from the UI settings and rebuilds the home on
// every change. The home owns the one controller for the life of the window.
#include <QPointer>
#include <QWidget>

#include <memory>

namespace app {
class DashboardController;
class UiSettings;
}  // namespace app

namespace app::ui {

class HostShell;

// The home: owns the controller (initialised here, disposed here) and shows the host screen,
// made anew on every settings change.
class HostRoot : public QWidget {
  Q_OBJECT
 public:
  HostRoot(std::unique_ptr<DashboardController> controller, UiSettings& settings, QWidget* parent = nullptr);
  ~HostRoot() override;

  DashboardController& controller() const { return *controller_; }
  HostShell* shell() const;

 private:
  void build();

  std::unique_ptr<DashboardController> controller_;
  QPointer<HostShell> shell_;
};

class QelWindowsApp : public QWidget {
  Q_OBJECT
 public:
  QelWindowsApp(std::unique_ptr<DashboardController> controller, UiSettings& settings, QWidget* parent = nullptr);

  HostRoot* home() const { return home_; }

 private:
  void applyTheme();

  UiSettings& settings_;
  HostRoot* home_;
};

}  // namespace app::ui
