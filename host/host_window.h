#pragma once
// The main window: hosts the engine's view with the application layer and registers the plugins.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/win32_window.h"

namespace host {

class HostWindow : public Win32Window {
 public:
  explicit HostWindow(engine::Project project);
  ~HostWindow() override;

  void SetStartMinimized(bool minimized) { startMinimized_ = minimized; }
  engine::ViewController* controller() { return controller_.get(); }

  std::optional<bool> OnWindowMessage(QEvent* event) override;
  bool OnWindowCreated() override;
  void OnWindowDestroyed() override;

  // Receivers of a display change, called in this order (the display manager first, then the
  // cursor router); plugins add themselves when they register.
  static void AddDisplayChangeReceiver(std::function<void()> receiver);
  static void ClearDisplayChangeReceivers();

 private:
  engine::Project project_;
  std::unique_ptr<engine::ViewController> controller_;
  bool startMinimized_ = false;
};

// Posts one display-change event to the window per change of the shared desktop's display
// configuration, whichever process makes it, until the window goes.
void WatchDesktopEvents(QWidget* window);

}  // namespace host
