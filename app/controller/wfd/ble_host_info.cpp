/*
 * Chooses which of the PC's IPv4 addresses go into the host-info record and writes that record as
 * one line of JSON. The output depends on the arguments alone, so two records can be compared as
 * text.
 */
#include "app/controller/wfd/ble_host_info.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace app {

QStringList bleLanIpsOf(const QList<NetInterface>& interfaces) {
  static const QRegularExpression block172(QStringLiteral("^172\\.(1[6-9]|2\\d|3[01])\\."));
  QStringList ips;
  for (const NetInterface& iface : interfaces) {
    for (const NetAddressEntry& entry : iface.ipv4) {
      const QString& a = entry.address;
      const bool wanted = a.startsWith(QLatin1String("192.168.")) || a.startsWith(QLatin1String("10.")) ||
                          block172.match(a).hasMatch();
      if (!wanted || a.startsWith(QLatin1String("192.168.137."))) continue;
      if (!ips.contains(a)) ips << a;
    }
  }
  ips.sort();
  if (ips.size() > kBleMaxLanIps) ips.resize(kBleMaxLanIps);
  return ips;
}

QString bleHostInfoJson(const QString& id, const QString& name, const QByteArray& publicKey, int port,
                        const QStringList& ips) {
  nlohmann::ordered_json record;
  record["id"] = id.toStdString();
  record["name"] = name.toStdString();
  record["pk"] = publicKey.toBase64().toStdString();
  record["port"] = port;
  auto list = nlohmann::ordered_json::array();
  for (const QString& ip : ips) list.push_back(ip.toStdString());
  record["ips"] = std::move(list);
  return QString::fromStdString(record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace app
