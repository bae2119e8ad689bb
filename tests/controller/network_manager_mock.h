#pragma once
// A scripted NetworkManager on a private bus: a dbus-daemon of the test's own, and
// python-dbusmock's NetworkManager template once started, with a tethering device whose
// connection is active and whose device takes a reapply.
#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

#include <sys/types.h>

#include <filesystem>

namespace routes_test {

class NetworkManagerMock {
 public:
  // Starts the bus in dir; busReady() says whether it came up. NetworkManager is not running yet.
  explicit NetworkManagerMock(const std::filesystem::path& dir);
  ~NetworkManagerMock();
  NetworkManagerMock(const NetworkManagerMock&) = delete;
  NetworkManagerMock& operator=(const NetworkManagerMock&) = delete;

  bool busReady() const { return busReady_; }
  QDBusConnection bus() const { return QDBusConnection(name_); }

  // Starts the scripted NetworkManager; true once it answers.
  bool start();
  // A device on iface with an active Ethernet connection holding an address.
  bool addTether(const QString& iface);
  // The connection's settings of one group ("ipv4", "ipv6") as NetworkManager now keeps them.
  QVariantMap settingsOf(const QString& group);
  // How often the device was asked to reapply its connection.
  int reapplies();
  // The connection's change waits, as for the user's answer to an authorisation prompt: it
  // marks the file "entered" in dir and answers once the file "release" is there, then takes
  // the change, or refuses it as polkit does when deny is set.
  bool holdUpdate(bool deny);
  bool updateEntered() const;
  void releaseUpdate();
  // The service ends (its process is killed); the bus stays.
  void kill();

 private:
  QDBusMessage mockCall(const QString& path, const QString& interface, const QString& method,
                        const QVariantList& args);

  std::filesystem::path dir_;
  std::string address_;
  QString name_;
  pid_t bus_ = -1;
  pid_t service_ = -1;
  bool busReady_ = false;
};

}  // namespace routes_test
