/*
 * Collects the machine's IPv4 addresses and sorts them by how likely another device can reach
 * them. listLanCandidates prefers the listing with adapter data and falls back to bare addresses;
 * rankLanIps gives each candidate a rank from 0 (best) to 3 and keeps the listing order within a
 * rank.
 */
#include "app/link/discovery/lan_ip_rank.h"

#include <QRegularExpression>

#include <algorithm>

namespace app {

namespace {

// Matches anywhere in a name and in any case, so "My OpenVPN Adapter" counts. The expression is
// built once, on first use.
const QRegularExpression& virtualNames() {
  static const QRegularExpression re(
      QStringLiteral("vpn|warp|wireguard|wintun|tap-windows|openvpn|tailscale|zerotier|nordlynx|hamachi|radmin|"
                     "hyper-v|vethernet|virtualbox|vmware|wsl|fortinet|forticlient|cisco anyconnect|globalprotect|"
                     "pangp|surfshark|expressvpn|mullvad|windscribe"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

QList<LanIpCandidate> fromAdapters(const QList<NetInterface>& interfaces) {
  QList<LanIpCandidate> out;
  for (const NetInterface& iface : interfaces) {
    if (!iface.up) continue;
    for (const NetAddressEntry& a : iface.ipv4) {
      out.append(LanIpCandidate{a.address, iface.ifType, iface.hasGateway, a.prefixLength, iface.name,
                                iface.description});
    }
  }
  return out;
}

}  // namespace

QCoro::Task<QList<LanIpCandidate>> listLanCandidates(NetInterfaceSource& source) {
  std::optional<QList<NetInterface>> adapters;
  try {
    adapters = source.adapters();
  } catch (const std::exception&) {
    // A listing that throws is treated like one that returns nothing: both lead to the plain
    // listing.
    adapters.reset();
  }
  if (adapters) {
    QList<LanIpCandidate> out = fromAdapters(*adapters);
    if (!out.isEmpty()) co_return out;
  }

  const std::optional<QList<NetInterface>> plain = source.addresses();
  if (!plain) throw NetListingError("network interfaces cannot be listed");
  QList<LanIpCandidate> out;
  for (const NetInterface& iface : *plain) {
    for (const NetAddressEntry& a : iface.ipv4) {
      // Type, gateway and prefix keep their "unknown" defaults, so ranking can go only by address
      // and name.
      LanIpCandidate c;
      c.address = a.address;
      c.friendlyName = iface.name;
      out.append(c);
    }
  }
  co_return out;
}

bool isPrivateIpv4(const QString& address) {
  // Covers 172.16 to 172.31: "172.20." matches, "172.32." does not.
  static const QRegularExpression range172(QStringLiteral("^172\\.(1[6-9]|2\\d|3[01])\\."));
  return address.startsWith(QLatin1String("192.168.")) || address.startsWith(QLatin1String("10.")) ||
         range172.match(address).hasMatch();
}

bool isVirtualCandidate(const LanIpCandidate& c) {
  if (c.ifType == kIfTypePpp || c.ifType == kIfTypeVirtual || c.ifType == kIfTypeTunnel) return true;
  if (c.prefixLength == 32) return true;
  return virtualNames().match(c.friendlyName).hasMatch() || virtualNames().match(c.description).hasMatch();
}

QStringList rankLanIps(const QList<LanIpCandidate>& candidates) {
  struct Ranked {
    int rank;
    qsizetype index;
    QString address;
  };
  std::vector<Ranked> ranked;
  QSet<QString> taken;
  for (qsizetype i = 0; i < candidates.size(); ++i) {
    const LanIpCandidate& c = candidates[i];
    if (c.address.startsWith(QLatin1String("169.254.")) || c.address.startsWith(QLatin1String("127."))) continue;
    // The first candidate with an address decides its rank, even if a later duplicate would rank
    // better.
    if (taken.contains(c.address)) continue;
    taken.insert(c.address);
    int rank;
    // Tested before the private ranges, because VPN adapters often carry private addresses and
    // would otherwise rank among the real ones.
    if (isVirtualCandidate(c)) {
      rank = 3;
    } else if (!isPrivateIpv4(c.address)) {
      rank = 2;
    } else if ((c.ifType == kIfTypeEthernet || c.ifType == kIfTypeWifi) && c.hasGateway) {
      rank = 0;
    } else {
      // Private but without a known Ethernet or Wi-Fi adapter that has a gateway; private
      // addresses from the plain listing land here unless their name looks virtual.
      rank = 1;
    }
    ranked.push_back({rank, i, c.address});
  }
  // std::sort is not stable, so the index breaks ties and keeps the listing order within a rank.
  std::sort(ranked.begin(), ranked.end(),
            [](const Ranked& a, const Ranked& b) { return a.rank != b.rank ? a.rank < b.rank : a.index < b.index; });
  QStringList out;
  for (const auto& r : ranked) out << r.address;
  return out;
}

}  // namespace app
