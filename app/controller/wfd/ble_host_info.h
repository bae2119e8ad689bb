#pragma once
// The host-info record the Bluetooth LE service serves to tablets: who the host is and where its
// control port is reached on the PC's private networks.
#include "app/link/discovery/net_interfaces.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace app {

// Addresses advertised at most.
inline constexpr int kBleMaxLanIps = 6;

// Every IPv4 address in 192.168/16, 10/8 or 172.16/12, except the PC's own group or hotspot
// (192.168.137.x); no duplicates, sorted as text, the first six.
QStringList bleLanIpsOf(const QList<NetInterface>& interfaces);

// {"id":…,"name":…,"pk":…,"port":…,"ips":[…]} in this order; pk is the base64 of the key.
QString bleHostInfoJson(const QString& id, const QString& name, const QByteArray& publicKey, int port,
                        const QStringList& ips);

}  // namespace app
