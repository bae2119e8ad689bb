#pragma once
// The PC's network interfaces and their IPv4 addresses, replaceable in tests.
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

struct ifaddrs;

namespace app {

// Interface types (IANA ifType numbers).
inline constexpr int kIfTypeEthernet = 6;
inline constexpr int kIfTypePpp = 23;
inline constexpr int kIfTypeLoopback = 24;
inline constexpr int kIfTypeVirtual = 53;
inline constexpr int kIfTypeWifi = 71;
inline constexpr int kIfTypeTunnel = 131;

struct NetAddressEntry {
  QString address;    // dotted IPv4
  int prefixLength = 0;
  QString broadcast;  // directed broadcast address; empty when the interface has none
  bool operator==(const NetAddressEntry&) const = default;
};

struct NetInterface {
  QString name;
  bool up = false;
  int ifType = 0;           // 0 when unknown
  bool hasGateway = false;  // carries a default route
  QString driver;           // kernel driver of the backing device; empty for virtual ones
  QString description;      // the driver, else the device type; empty when unknown
  QList<NetAddressEntry> ipv4;
  bool operator==(const NetInterface&) const = default;
};

// The interfaces could not be listed (as opposed to there being none).
class NetListingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NetInterfaceSource {
 public:
  virtual ~NetInterfaceSource() = default;
  // Interfaces with adapter data (type, gateway, driver), in the system's order;
  // none when the system cannot be asked.
  virtual std::optional<QList<NetInterface>> adapters() = 0;
  // The plain listing: interface names and IPv4 addresses only; none when it fails.
  virtual std::optional<QList<NetInterface>> addresses() = 0;

  // The machine's own interfaces.
  static NetInterfaceSource& system();
};

// Reads getifaddrs and, per interface, <sysClassNet>/<name> (type, wireless/, device/driver,
// uevent) and the default routes of routeFile; the plain listing is getifaddrs alone.
class SystemNetInterfaces : public NetInterfaceSource {
 public:
  // getifaddrs or a stand-in with its contract (0 and a list to free with freeifaddrs, or -1).
  using ListFunction = std::function<int(ifaddrs**)>;

  explicit SystemNetInterfaces(QString sysClassNet = QStringLiteral("/sys/class/net"),
                               QString routeFile = QStringLiteral("/proc/net/route"), ListFunction list = {});
  std::optional<QList<NetInterface>> adapters() override;
  std::optional<QList<NetInterface>> addresses() override;

  // Type, driver and description of one interface from its sysfs folder.
  struct SysInfo {
    int ifType = 0;
    QString driver;
    QString description;
  };
  SysInfo readSysInfo(const QString& name) const;

 private:
  // Names, up flags and IPv4 addresses; none when the system refuses the listing.
  std::optional<QList<NetInterface>> listAddresses();

  QString sysClassNet_;
  QString routeFile_;
  ListFunction list_;
};

// Names of the interfaces that carry a default route (destination and mask 0, gateway
// flag, up), from the text of /proc/net/route. Malformed lines are skipped.
QSet<QString> defaultRouteInterfaces(const QByteArray& routeTable);

// Maps a kernel hardware type (ARPHRD_*) to an interface type.
int ifTypeFromHardwareType(int arphrd, bool wireless, bool hasDevice);

}  // namespace app
