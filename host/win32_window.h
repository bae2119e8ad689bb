#pragma once
// The base top-level window host: one frame window with a child content view.
#include <QEvent>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

namespace platform {
class ColorSchemeWatch;
class WindowEndpoint;
}

namespace host {

inline constexpr const char* kMainWindowClass = "HOST_MAIN_WIN32_WINDOW";

// Desktop events delivered to the top-level window (posted by the desktop watchers or tests).
enum DesktopEventType {
  kDisplayChangeEvent = QEvent::User + 101,
  kPowerBroadcastEvent = QEvent::User + 102,
};
inline constexpr int kPbtApmResumeAutomatic = 0x12;

class PowerBroadcastEvent : public QEvent {
 public:
  explicit PowerBroadcastEvent(int code) : QEvent(static_cast<QEvent::Type>(kPowerBroadcastEvent)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the hidden window (logical units; Qt applies the monitor's scale).
  bool CreateHostWindow(const std::string& title, int x, int y, int width, int height);
  // Shows it in its normal state; gives whether it was visible before.
  bool ShowNormal();
  void DestroyHostWindow();
  void AttachContent(QWidget* content);
  QWidget* NativeHandle() const { return window_.data(); }
  void QuitWhenClosed(bool quit) { quitOnClose_ = quit; }
  QRect ClientBounds() const;
  void ApplyTitleBarTheme();

  // Number of live window objects (the class is registered while there are any).
  static int LiveWindows();
  static bool ClassRegistered();

  // The event procedure; a value stops Qt's own handling with that answer.
  virtual std::optional<bool> OnWindowMessage(QEvent* event);
  virtual bool OnWindowCreated() { return true; }
  virtual void OnWindowDestroyed() {}

 private:
  class Frame;
  friend class Frame;
  void Destroyed();
  void UpdateRuntimeState();

  QPointer<QWidget> window_;
  QPointer<QWidget> child_;
  bool quitOnClose_ = false;
  std::unique_ptr<platform::WindowEndpoint> endpoint_;
  // The desktop's light or dark scheme, followed while the window lives.
  std::unique_ptr<platform::ColorSchemeWatch> schemeWatch_;
};

}  // namespace host
