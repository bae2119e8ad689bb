#include "host/win32_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMetaObject>

#include <algorithm>
#include <cstdint>

#include "host/process_log.h"
#include "host/runtime.h"
#include "platform/desktop/color_scheme.h"
#include "platform/desktop/windows/window_attributes.h"
#include "platform/desktop/windows/window_endpoint.h"
#include "platform/stores/registry.h"

namespace host {
namespace {

int g_liveWindows = 0;
bool g_classRegistered = false;

}  // namespace

class Win32Window::Frame : public QWidget {
 public:
  explicit Frame(Win32Window* owner) : owner_(owner) { setAttribute(Qt::WA_DeleteOnClose, false); }
  void Detach() { owner_ = nullptr; }

 protected:
  bool event(QEvent* e) override {
    // A deferred delete destroys this frame inside QWidget::event: nothing may follow it.
    if (e->type() == QEvent::DeferredDelete) return QWidget::event(e);
    if (owner_) {
      if (auto answer = owner_->OnWindowMessage(e)) return *answer;
    }
    const bool r = QWidget::event(e);
    if (owner_ && (e->type() == QEvent::Show || e->type() == QEvent::Hide || e->type() == QEvent::WindowStateChange ||
                   e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate)) {
      owner_->UpdateRuntimeState();
    }
    return r;
  }
  void closeEvent(QCloseEvent* e) override {
    e->accept();
    // Closing destroys the window, as the system's default close does.
    if (owner_) {
      auto* owner = owner_;
      QMetaObject::invokeMethod(this, [owner] { owner->Destroyed(); }, Qt::QueuedConnection);
    }
  }

 private:
  Win32Window* owner_;
};

Win32Window::Win32Window() { ++g_liveWindows; }

Win32Window::~Win32Window() {
  DestroyHostWindow();
  if (--g_liveWindows == 0) g_classRegistered = false;
}

int Win32Window::LiveWindows() { return g_liveWindows; }
bool Win32Window::ClassRegistered() { return g_classRegistered; }

bool Win32Window::CreateHostWindow(const std::string& title, int x, int y, int width, int height) {
  DestroyHostWindow();
  g_classRegistered = true;
  auto* frame = new Frame(this);
  frame->setWindowTitle(QString::fromStdString(title));
  // Base minimum tracking size, scaled by Qt like every other logical size. Qt holds
  // every resize to it, so it never exceeds the size asked for here.
  frame->setMinimumSize(std::min(1280, width), std::min(800, height));
  frame->setGeometry(x, y, width, height);
  window_ = frame;
  ApplyTitleBarTheme();
  schemeWatch_ = std::make_unique<platform::ColorSchemeWatch>([this] { ApplyTitleBarTheme(); });
  // Other instances find the window by its class and title.
  endpoint_ = std::make_unique<platform::WindowEndpoint>(
      kMainWindowClass, title,
      [] {
        auto& rt = Runtime();
        platform::WindowState s;
        s.exists = rt.windowExists.load();
        s.visible = rt.windowShown.load();
        s.minimized = rt.windowMinimized.load();
        s.foreground = s.visible && !s.minimized;
        return s;
      },
      [frame = QPointer<QWidget>(frame)](platform::WindowCommand command) {
        QMetaObject::invokeMethod(qApp, [frame, command] {
          if (!frame) return;
          switch (command) {
            case platform::WindowCommand::Restore: frame->showNormal(); break;
            case platform::WindowCommand::Show: frame->show(); break;
            case platform::WindowCommand::Foreground:
              frame->raise();
              frame->activateWindow();
              break;
          }
        });
      });
  Runtime().windowExists = true;
  if (!OnWindowCreated()) return false;
  return true;
}

bool Win32Window::ShowNormal() {
  if (!window_) return false;
  const bool wasVisible = window_->isVisible();
  window_->showNormal();
  UpdateRuntimeState();
  return wasVisible;
}

void Win32Window::DestroyHostWindow() {
  if (!window_) return;
  OnWindowDestroyed();
  endpoint_.reset();
  schemeWatch_.reset();
  if (auto* f = static_cast<Frame*>(window_.data())) {
    f->Detach();
    f->hide();
    f->deleteLater();
  }
  window_.clear();
  child_.clear();
  Runtime().windowExists = false;
}

void Win32Window::Destroyed() {
  DestroyHostWindow();
  if (quitOnClose_) QCoreApplication::exit(0);
}

void Win32Window::AttachContent(QWidget* content) {
  if (!window_ || !content) return;
  content->setParent(window_);
  content->setGeometry(window_->rect());
  content->show();
  content->setFocus();
  child_ = content;
}

QRect Win32Window::ClientBounds() const { return window_ ? window_->rect() : QRect(); }

void Win32Window::ApplyTitleBarTheme() {
  if (!window_) return;
  platform::RegStatus status;
  auto light = platform::ReadDword(platform::Hive::CurrentUser,
                                   "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                   "AppsUseLightTheme", &status);
  // A damaged store has been kept aside by the read; say so once.
  if (!status.text.empty()) Log().Line("[host] doc registry loi: " + status.text);
  // Where nothing stored the choice, the desktop's own scheme says it.
  std::optional<bool> dark;
  if (light) {
    dark = *light == 0;
  } else if (const auto scheme = platform::ReadColorScheme()) {
    dark = *scheme == "prefer-dark";
  }
  if (!dark) return;
  // The window system's dark title bar attribute, asked of the X window manager on X.
  window_->setProperty("immersiveDarkMode", *dark);
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    const uint32_t value = *dark ? 1 : 0;
    platform::desktop::SetWindowAttribute(window_->winId(), platform::desktop::kAttrUseImmersiveDarkMode, &value,
                                          sizeof value);
  }
}

std::optional<bool> Win32Window::OnWindowMessage(QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      if (child_ && window_) child_->setGeometry(window_->rect());
      break;
    case QEvent::WindowActivate:
      // The application keeps its own focus (a dialog's field, a panel, also one it laid over
      // the whole window); the content gets the keyboard only when nothing in the window had it.
      if (child_ && window_) {
        QWidget* had = window_->focusWidget();
        if (!had || had == window_ || !had->isVisible()) child_->setFocus();
      }
      break;
    case QEvent::ThemeChange:
    case QEvent::WinIdChange:  // a new native window asks again
      ApplyTitleBarTheme();
      break;
    default:
      break;
  }
  return std::nullopt;
}

void Win32Window::UpdateRuntimeState() {
  if (!window_) return;
  auto& rt = Runtime();
  rt.windowShown = window_->isVisible();
  rt.windowMinimized = window_->isMinimized();
}

}  // namespace host
