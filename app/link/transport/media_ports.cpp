/*
 * Holds the process-wide control and media ports and picks a usable port for each media channel
 * before listeners open. pickMediaPorts tries a channel's default through the given probe, asks
 * for a substitute if that fails, stores the result and returns messages for the ports that could
 * not be had.
 */
#include "app/link/transport/media_ports.h"

#include "app/link/transport/scoped_net.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpServer>

#include <set>

namespace app {
namespace {

int gActiveControlPort = 5000;

}  // namespace

int activeControlPort() { return gActiveControlPort; }

void setActiveControlPort(int port) { gActiveControlPort = port; }

// Filled with the defaults on first use; the reference is mutable, so a later pick is seen by
// every caller.
ChannelPorts& activeChannelPorts() {
  static ChannelPorts ports = [] {
    ChannelPorts p;
    for (const auto channel : mediaChannels()) p.append({channel, defaultPort(channel)});
    return p;
  }();
  return ports;
}

std::optional<int> probeTcpPort(int port) {
  QTcpServer server;
  server.setProxy(QNetworkProxy::NoProxy);
  const QHostAddress address = scopedListenAddress(QHostAddress(QHostAddress::AnyIPv4));
  // Port 0 lets the system choose, which is why the bound port is read back and returned.
  if (!server.listen(address, static_cast<quint16>(port))) return std::nullopt;
  const int got = server.serverPort();
  noteListen(address, server.serverPort());
  // Closed again so that the real listener can bind the port.
  server.close();
  return got;
}

QCoro::Task<QStringList> pickMediaPorts(PortProbe probe, ChannelPorts* into) {
  // A table passed in must stay alive until the task is done.
  ChannelPorts& ports = into ? *into : activeChannelPorts();
  QStringList lines;
  std::set<int> given;
  for (const auto channel : mediaChannels()) {
    const int def = defaultPort(channel);
    const QString name = logicalChannelName(channel);
    int chosen = def;
    const auto first = probe(def);
    // A port already given to an earlier channel counts as taken, since the probe has released it
    // and may answer it again.
    if (!first || given.count(*first)) {
      std::optional<int> replacement;
      for (int attempt = 0; attempt < 3 && !replacement; ++attempt) {
        // If the default 6000 is busy and this answers 49152, the channel gets 49152; after three
        // vain tries it keeps 6000 and a message says so.
        const auto got = probe(0);
        if (got && !given.count(*got)) replacement = got;
      }
      if (replacement) {
        chosen = *replacement;
        lines << QStringLiteral("Cổng %1 %2 đang bị chương trình khác dùng → dùng %3").arg(name).arg(def).arg(chosen);
      } else {
        lines << QStringLiteral("Cổng %1 %2 bận và không xin được cổng khác — giữ %3").arg(name).arg(def).arg(def);
      }
    } else {
      chosen = *first;
    }
    given.insert(chosen);
    bool found = false;
    for (auto& entry : ports) {
      if (entry.first == channel) {
        entry.second = chosen;
        found = true;
      }
    }
    if (!found) ports.append({channel, chosen});
  }
  co_return lines;
}

}  // namespace app
