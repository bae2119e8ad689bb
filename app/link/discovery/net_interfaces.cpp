/*
 * Lists the network interfaces with their IPv4 addresses through getifaddrs and adds what Linux
 * tells about each adapter in sysfs and the route table. Both adapters() and addresses() start
 * from listAddresses(); only adapters() goes on to fill in type, driver, description and gateway.
 * A failed address listing gives no value at all, while missing sysfs or route files just leave
 * details unknown.
 */
#include "app/link/discovery/net_interfaces.h"

#include "platform/net/net_scope.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <memory>

namespace app {

namespace {

constexpr int kArphrdEther = 1;
constexpr int kArphrdPpp = 512;
constexpr int kArphrdTunnel = 768;
constexpr int kArphrdTunnel6 = 769;
constexpr int kArphrdLoopback = 772;
constexpr int kArphrdSit = 776;
constexpr int kArphrdIpGre = 778;
constexpr int kArphrdIp6Gre = 823;
constexpr int kArphrdNone = 0xFFFE;

constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

QByteArray readSmallFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Reads at most 64 KiB. An unreadable file gives empty bytes, which the callers take as nothing
  // known.
  return file.read(64 * 1024);
}

QString dotted(const sockaddr* sa) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  // The socket address is in network byte order but QHostAddress expects host order. Callers must
  // have checked for AF_INET before the cast.
  return QHostAddress(ntohl(in->sin_addr.s_addr)).toString();
}

}  // namespace

// The wireless and device flags matter only for the Ethernet hardware type, which Wi-Fi and
// software interfaces report as well.
int ifTypeFromHardwareType(int arphrd, bool wireless, bool hasDevice) {
  switch (arphrd) {
    case kArphrdEther:
      if (wireless) return kIfTypeWifi;
      // Bridges, veth pairs, TAP devices and the like have no device behind them.
      return hasDevice ? kIfTypeEthernet : kIfTypeVirtual;
    case kArphrdPpp:
      return kIfTypePpp;
    case kArphrdLoopback:
      return kIfTypeLoopback;
    case kArphrdTunnel:
    case kArphrdTunnel6:
    case kArphrdSit:
    case kArphrdIpGre:
    case kArphrdIp6Gre:
      return kIfTypeTunnel;
    case kArphrdNone:  // TUN, WireGuard
      return kIfTypeVirtual;
    default:
      return 0;
  }
}

QSet<QString> defaultRouteInterfaces(const QByteArray& routeTable) {
  QSet<QString> out;
  const QList<QByteArray> lines = routeTable.split('\n');
  for (const QByteArray& raw : lines) {
    // Runs of tabs and spaces shrink to one space, so columns can be taken by index: 0 name, 1
    // destination, 3 flags, 7 mask.
    const QList<QByteArray> f = raw.simplified().split(' ');
    if (f.size() < 8 || f[0] == "Iface" || f[0].isEmpty()) continue;
    bool okDest = false, okFlags = false, okMask = false;
    const uint dest = f[1].toUInt(&okDest, 16);
    const uint flags = f[3].toUInt(&okFlags, 16);
    const uint mask = f[7].toUInt(&okMask, 16);
    // toUInt gives 0 on failure, so without these flags an unreadable column would pass for the
    // zeros of a default route.
    if (!okDest || !okFlags || !okMask) continue;
    // Destination and mask 0 with flags 0003 counts; flags 0001 is up but has no gateway and does
    // not.
    if (dest == 0 && mask == 0 && (flags & (kRouteUp | kRouteGateway)) == (kRouteUp | kRouteGateway)) {
      out.insert(QString::fromUtf8(f[0]));
    }
  }
  return out;
}

SystemNetInterfaces::SystemNetInterfaces(QString sysClassNet, QString routeFile, ListFunction list)
    : sysClassNet_(std::move(sysClassNet)), routeFile_(std::move(routeFile)), list_(std::move(list)) {}

SystemNetInterfaces::SysInfo SystemNetInterfaces::readSysInfo(const QString& name) const {
  SysInfo info;
  // Interface names never hold '/', but keep a hostile one inside the folder.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..")) return info;
  const QString dir = sysClassNet_ + QLatin1Char('/') + name;
  bool okType = false;
  const int arphrd = readSmallFile(dir + QStringLiteral("/type")).trimmed().toInt(&okType);
  const bool wireless = QFileInfo::exists(dir + QStringLiteral("/wireless")) ||
                        QFileInfo::exists(dir + QStringLiteral("/phy80211"));
  const bool hasDevice = QFileInfo::exists(dir + QStringLiteral("/device"));
  if (okType) info.ifType = ifTypeFromHardwareType(arphrd, wireless, hasDevice);

  const QFileInfo driverLink(dir + QStringLiteral("/device/driver"));
  // The link is resolved and the last part of its target is the driver name: a target ending in
  // "drivers/e1000e" gives "e1000e".
  if (driverLink.exists()) info.driver = QFileInfo(driverLink.canonicalFilePath()).fileName();

  QString devType;
  const QList<QByteArray> uevent = readSmallFile(dir + QStringLiteral("/uevent")).split('\n');
  for (const QByteArray& line : uevent) {
    // 8 is the length of "DEVTYPE=", so "DEVTYPE=wlan" gives "wlan".
    if (line.startsWith("DEVTYPE=")) devType = QString::fromUtf8(line.mid(8)).trimmed();
  }
  info.description = !info.driver.isEmpty() ? info.driver : devType;
  return info;
}

std::optional<QList<NetInterface>> SystemNetInterfaces::listAddresses() {
  ifaddrs* raw = nullptr;
  // A list function given to the constructor replaces getifaddrs; what it returns is released with
  // freeifaddrs, so it must be allocated to suit that.
  const int rc = list_ ? list_(&raw) : ::getifaddrs(&raw);
  if (rc != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);

  QList<NetInterface> out;
  // The pointer leads into out and may dangle after the next append, so each turn of the loop
  // below looks it up afresh.
  auto find = [&out](const QString& name) -> NetInterface* {
    for (auto& i : out) {
      if (i.name == name) return &i;
    }
    return nullptr;
  };
  // getifaddrs gives one entry per address, so an interface can come up several times; entries
  // with the same name are merged.
  for (ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    const QString name = QString::fromUtf8(it->ifa_name);
    NetInterface* iface = find(name);
    if (iface == nullptr) {
      NetInterface fresh;
      fresh.name = name;
      out.append(fresh);
      iface = &out.last();
    }
    // Done before the IPv4 check, so entries of other families count too. One entry that is both
    // up and running is enough.
    iface->up = iface->up || ((it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING));
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    NetAddressEntry entry;
    entry.address = dotted(it->ifa_addr);
    if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
      entry.prefixLength = std::popcount(static_cast<quint32>(ntohl(mask->sin_addr.s_addr)));
    }
    // The flag must be checked because on Linux this field shares its storage with the peer
    // address of point-to-point links.
    if ((it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr != nullptr &&
        it->ifa_broadaddr->sa_family == AF_INET) {
      entry.broadcast = dotted(it->ifa_broadaddr);
    }
    iface->ipv4.append(entry);
  }
  if (platform::NetConfined()) {
    // Confined to loopback: only loopback addresses, and only interfaces that have one.
    for (NetInterface& iface : out) {
      iface.ipv4.removeIf([](const NetAddressEntry& e) { return !platform::InterfaceVisible(e.address.toStdString()); });
    }
    // Runs after the address filter, which may have emptied some interfaces. When not confined,
    // interfaces without IPv4 addresses stay in the list.
    out.removeIf([](const NetInterface& iface) { return iface.ipv4.isEmpty(); });
  }
  return out;
}

std::optional<QList<NetInterface>> SystemNetInterfaces::adapters() {
  std::optional<QList<NetInterface>> out = listAddresses();
  if (!out) return std::nullopt;
  // Read once per call and shared by all interfaces.
  const QSet<QString> gateways = defaultRouteInterfaces(readSmallFile(routeFile_));
  for (auto& iface : *out) {
    const SysInfo info = readSysInfo(iface.name);
    iface.ifType = info.ifType;
    iface.driver = info.driver;
    iface.description = info.description;
    iface.hasGateway = gateways.contains(iface.name);
  }
  return out;
}

std::optional<QList<NetInterface>> SystemNetInterfaces::addresses() { return listAddresses(); }

// Created on the first call and kept until the program ends, so the reference can be held.
NetInterfaceSource& NetInterfaceSource::system() {
  static SystemNetInterfaces source;
  return source;
}

}  // namespace app
