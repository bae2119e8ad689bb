#pragma once
// A scripted firewalld on a private bus: a dbus-daemon of the test's own and a python-dbusmock
// object that answers the zone calls the guard makes, keeps the run-time and permanent port
// lists, and can refuse changes as polkit does.
#include <QDBusConnection>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <filesystem>

namespace firewall_test {

class FirewalldMock {
 public:
  // Starts the bus and the service in dir; ready() says whether both came up.
  explicit FirewalldMock(const std::filesystem::path& dir);
  ~FirewalldMock();
  FirewalldMock(const FirewalldMock&) = delete;
  FirewalldMock& operator=(const FirewalldMock&) = delete;

  bool ready() const { return ready_; }
  // The test's connection to the private bus (as the guard's bus function gives it).
  QDBusConnection bus() const { return QDBusConnection(name_); }

  // Zones bound to interfaces, the default zone, and each zone's open ports ("5000" or
  // "5000-5010" with a protocol); deny: changes are refused (NOT_AUTHORIZED).
  void setup(const QStringList& active, const QString& defaultZone,
             const QMap<QString, QList<QStringList>>& ports, bool deny = false);
  // {"runtime": [[port, protocol], …], "permanent": […]} of a zone.
  QJsonObject dump(const QString& zone);
  // Names of the methods called so far, in order.
  QStringList calls();
  // The service ends (its process is killed); the bus stays.
  void kill();

 private:
  QDBusMessage mockCall(const QString& path, const QString& interface, const QString& method,
                        const QVariantList& args);

  QString name_;
  pid_t bus_ = -1;
  pid_t service_ = -1;
  bool ready_ = false;
};

}  // namespace firewall_test
