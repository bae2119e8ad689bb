#include "host/host_window.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <thread>

#include "host/plugins.h"
#include "host/power_resume.h"
#include "host/process_log.h"
#include "platform/display/topology.h"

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
  auto& receivers = DisplayReceivers();
  // A plain function is added once, however often its plugin registers.
  if (auto* fn = receiver.target<void (*)()>()) {
    for (const auto& r : receivers)
      if (auto* have = r.target<void (*)()>(); have && *have == *fn) return;
  }
  receivers.push_back(std::move(receiver));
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

namespace {

// Watches the shared desktop from a thread of its own and posts one display-change event to
// the window per change of the display configuration, whichever process made it. Lives as
// the window's child, so it ends (and joins its thread) with the window.
class DesktopWatcher : public QObject {
 public:
  explicit DesktopWatcher(QWidget* window)
      : QObject(window), window_(window), seen_(platform::display::Read().configChanges) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DesktopWatcher() override {
    stop_ = true;
    thread_.join();
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != kChangeSeen) return QObject::event(e);
    QCoreApplication::postEvent(window_, new QEvent(static_cast<QEvent::Type>(kDisplayChangeEvent)));
    return true;
  }

 private:
  static constexpr QEvent::Type kChangeSeen = static_cast<QEvent::Type>(QEvent::User + 140);

  void Run() {
    while (!stop_) {
      const uint64_t now = platform::display::WaitForConfigChange(seen_, 100);
      if (now == seen_) continue;
      // One event per change; a count that went back (a new desktop) is one change.
      const uint64_t changes = now > seen_ ? std::min<uint64_t>(now - seen_, 64) : 1;
      seen_ = now;
      for (uint64_t i = 0; i < changes; ++i) QCoreApplication::postEvent(this, new QEvent(kChangeSeen));
    }
  }

  QWidget* window_;
  uint64_t seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

void WatchDesktopEvents(QWidget* window) {
  // The desktop is the shared display topology; a machine without one gets the default desktop.
  platform::display::EnsureDefault();
  new DesktopWatcher(window);
}

}  // namespace host
