#include "host/host_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include "host/plugins.h"
#include "host/power_resume.h"
#include "host/process_log.h"

namespace host {
namespace {

std::vector<std::function<void()>>& DisplayReceivers() {
  static std::vector<std::function<void()>> receivers;
  return receivers;
}

}  // namespace

HostWindow::HostWindow(engine::Project project) : project_(std::move(project)) {}

HostWindow::~HostWindow() {
  controller_.reset();
  DestroyHostWindow();
}

void HostWindow::AddDisplayChangeReceiver(std::function<void()> receiver) {
  DisplayReceivers().push_back(std::move(receiver));
}

void HostWindow::ClearDisplayChangeReceivers() { DisplayReceivers().clear(); }

bool HostWindow::OnWindowCreated() {
  if (!Win32Window::OnWindowCreated()) return false;
  const QRect client = ClientBounds();
  controller_ = std::make_unique<engine::ViewController>(client.width(), client.height(), project_);
  if (!controller_->engine() || !controller_->view()) {
    Log().Line("[host] engine khong khoi dong duoc: " + controller_->lastError());
    return false;
  }
  // The application layer uses the desktop services itself; no outside plugin libraries here.
  RegisterInProcessPlugins(*controller_->engine());
  AttachContent(controller_->view());
  controller_->engine()->OnNextFrame([this] {
    if (!startMinimized_) ShowNormal();
  });
  controller_->ForceRedraw();
  return true;
}

std::optional<bool> HostWindow::OnWindowMessage(QEvent* event) {
  if (controller_ && controller_->engine()) {
    if (auto answer = controller_->engine()->HandleTopLevelEvent(NativeHandle(), event)) return answer;
  }
  // Font changes need no relay: Qt hands them to the application layer's widgets itself.
  const int type = event->type();
  if (type == kDisplayChangeEvent) {
    for (const auto& r : DisplayReceivers()) r();
  } else if (type == kPowerBroadcastEvent) {
    if (static_cast<PowerBroadcastEvent*>(event)->code() == kPbtApmResumeAutomatic) {
      auto& stats = ResumeStats();
      stats.lastResumeTick.exchange(TickCountMs());
      const uint32_t count = ++stats.count;
      Log().Line("[power] may thuc day sau khi ngu (lan " + std::to_string(count) + ")");
    }
  }
  return Win32Window::OnWindowMessage(event);
}

void HostWindow::OnWindowDestroyed() {
  if (controller_) {
    auto c = std::move(controller_);
    c.reset();
  }
  Win32Window::OnWindowDestroyed();
}

void WatchDesktopEvents(QWidget* window) {
  QPointer<QWidget> target(window);
  auto post = [target] {
    if (target) QCoreApplication::postEvent(target, new QEvent(static_cast<QEvent::Type>(kDisplayChangeEvent)));
  };
  auto watchScreen = [post](QScreen* s) {
    QObject::connect(s, &QScreen::geometryChanged, qApp, post);
    QObject::connect(s, &QScreen::logicalDotsPerInchChanged, qApp, post);
  };
  for (auto* s : QGuiApplication::screens()) watchScreen(s);
  QObject::connect(qApp, &QGuiApplication::screenAdded, qApp, [post, watchScreen](QScreen* s) {
    watchScreen(s);
    post();
  });
  QObject::connect(qApp, &QGuiApplication::screenRemoved, qApp, post);
  QObject::connect(qApp, &QGuiApplication::primaryScreenChanged, qApp, post);
}

}  // namespace host
