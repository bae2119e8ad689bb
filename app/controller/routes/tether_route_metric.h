#pragma once
// Lowers the priority of the USB-tethering route on a Linux desktop: the route metric of the
// NetworkManager connection active on each tethering interface is raised, saved with the
// connection and applied to the device at once. Every call is asynchronous with a time limit
// and never starts a stopped NetworkManager; changing a connection lets polkit ask the user.
#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

namespace app {

struct TetherMetricOutcome {
  enum class Kind {
    lowered,           // every interface's connection has the new metric
    noNetworkManager,  // NetworkManager does not run here (or no system bus)
    failed,            // it runs, and an interface could not be changed
  };
  Kind kind = Kind::failed;
  // The interfaces whose connection was changed.
  QStringList lowered;
  // Connections saved whose device did not take the change at once (it applies when they reconnect).
  QStringList pending;
  // What went wrong, for the log.
  QString error;
};

class TetherRouteMetric {
 public:
  static constexpr const char* kService = "org.freedesktop.NetworkManager";
  // As the Windows interface metric: far behind any other route.
  static constexpr qint64 kMetric = 9999;

  // bus: where NetworkManager is asked (the system bus in the program).
  explicit TetherRouteMetric(std::function<QDBusConnection()> bus);

  // Raises the metric of the connections on interfaces; callLimitMs bounds each call, promptLimitMs
  // the change itself (polkit may ask the user).
  QCoro::Task<TetherMetricOutcome> raise(QStringList interfaces, int callLimitMs, int promptLimitMs);

 private:
  std::function<QDBusConnection()> bus_;
};

}  // namespace app
