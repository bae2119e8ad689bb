#pragma once
// The PC's IPv4 addresses with what is known of their adapters, ranked so that the address
// a device on the same network most likely reaches comes first.
#include "app/link/discovery/net_interfaces.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace app {

struct LanIpCandidate {
  QString address;  // dotted IPv4
  int ifType = 0;   // IANA ifType, 0 when unknown
  bool hasGateway = false;
  int prefixLength = 0;  // 0 when unknown
  QString friendlyName;
  QString description;  // empty when unknown
  bool operator==(const LanIpCandidate&) const = default;
};

// Every IPv4 address of every interface that is up, with its adapter data; when that listing
// fails or gives nothing, the plain listing without adapter data. Throws NetListingError
// when the plain listing fails too.
QCoro::Task<QList<LanIpCandidate>> listLanCandidates(NetInterfaceSource& source = NetInterfaceSource::system());

// Addresses best first; loopback and link-local ones left out, duplicates once.
QStringList rankLanIps(const QList<LanIpCandidate>& candidates);

bool isPrivateIpv4(const QString& address);
// VPN, tunnel and virtual-machine adapters, and host-only (/32) addresses.
bool isVirtualCandidate(const LanIpCandidate& candidate);

}  // namespace app
