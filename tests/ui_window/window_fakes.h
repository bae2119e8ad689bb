#pragma once
// What the window shell's tests play: a tray icon service that works, holds its answers or
// fails, and a desktop whose cursor monitor, foreground and window attributes are the test's.
#include "app/common/shared_wait.h"
#include "app/services/desktop/shell/tray_icon.h"
#include "app/ui/shell/window/host_window_shell.h"

#include <QWidget>

#include <memory>
#include <utility>
#include <vector>

namespace window_test {

// Shared between the test and the icons the shell makes (it may make one and destroy it).
struct TrayScript {
  bool fail = false;
  // Calls wait until the test releases them.
  bool hold = false;
  QStringList calls;
  std::vector<std::shared_ptr<app::SharedWait>> held;
  int made = 0;
  QPointer<app::TrayIcon> icon;

  void release() {
    auto waits = std::exchange(held, {});
    for (auto& w : waits) w->finish();
  }
  void press() {
    if (icon) Q_EMIT icon->pressed();
  }
  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& c : calls) n += c.startsWith(prefix) ? 1 : 0;
    return n;
  }
};

class ScriptedTray : public app::TrayIcon {
 public:
  explicit ScriptedTray(std::shared_ptr<TrayScript> script) : script_(std::move(script)) {
    ++script_->made;
    script_->icon = this;
  }
  QCoro::Task<bool> setIcon(QString path) override { return step(script_, QStringLiteral("icon ") + path); }
  QCoro::Task<bool> setToolTip(QString text) override { return step(script_, QStringLiteral("tip ") + text); }
  QCoro::Task<bool> remove() override { return step(script_, QStringLiteral("remove")); }

 private:
  // Touches only the script after it waited: the icon may be gone by then.
  static QCoro::Task<bool> step(std::shared_ptr<TrayScript> script, QString call) {
    script->calls << call;
    if (script->hold) {
      auto wait = std::make_shared<app::SharedWait>();
      script->held.push_back(wait);
      co_await *wait;
    }
    co_return !script->fail;
  }

  std::shared_ptr<TrayScript> script_;
};

class ScriptedDesktop : public app::ui::WindowDesktop {
 public:
  uint64_t handle = 0x5100;
  std::optional<app::ui::MonitorInfo> monitor =
      app::ui::MonitorInfo{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), 96, 1};
  bool foreground = true;
  int destroyed = 0;
  std::vector<std::pair<uint32_t, uint32_t>> attributes;

  uint64_t windowHandle(QWidget*) override { return handle; }
  std::optional<app::ui::MonitorInfo> monitorAtCursor() override { return monitor; }
  bool isForeground(QWidget*) override { return foreground; }
  bool setWindowAttribute(uint64_t h, uint32_t attribute, uint32_t value) override {
    if (h != handle) return false;
    attributes.emplace_back(attribute, value);
    return true;
  }
  void destroyWindow(QWidget* window) override {
    ++destroyed;
    if (window) window->hide();
  }
  // The value of the last call for an attribute; -1 when none was made.
  long long last(uint32_t attribute) const {
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it)
      if (it->first == attribute) return it->second;
    return -1;
  }
};

}  // namespace window_test
