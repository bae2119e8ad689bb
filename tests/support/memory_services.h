#pragma once
// Small stand-ins for the services a controller or a store is built with in tests: secrets in
// memory (every operation completes at once), a machine without network interfaces, and a
// controller's sockets kept on loopback.
#include "app/common/store/secret_storage.h"
#include "app/controller/core/controller_context.h"
#include "app/link/discovery/net_interfaces.h"

#include <QHostAddress>

#include <qcoro/qcorotask.h>

#include <map>

namespace testing_support {

class MemorySecretStorage : public app::SecretStorage {
 public:
  QCoro::Task<app::SecretRead> read(QString key) override {
    app::SecretRead r;
    const auto it = entries.find(key);
    r.status = it == entries.end() ? app::SecretRead::Status::absent : app::SecretRead::Status::found;
    if (it != entries.end()) r.value = it->second;
    co_return r;
  }
  QCoro::Task<app::SecretWrite> write(QString key, QByteArray value) override {
    if (failWrites) co_return app::SecretWrite{false, QStringLiteral("disk full")};
    entries[key] = value;
    co_return app::SecretWrite{true, {}};
  }
  QCoro::Task<app::SecretWrite> remove(QString key) override {
    if (failWrites) co_return app::SecretWrite{false, QStringLiteral("disk full")};
    entries.erase(key);
    co_return app::SecretWrite{true, {}};
  }
  std::map<QString, QByteArray> entries;
  // Writes and removals fail while set.
  bool failWrites = false;
};

// No interfaces unless a test lists some.
class NoInterfaces : public app::NetInterfaceSource {
 public:
  std::optional<QList<app::NetInterface>> adapters() override { return listed; }
  std::optional<QList<app::NetInterface>> addresses() override { return listed; }
  QList<app::NetInterface> listed;
};

// The listener and the discovery socket on 127.0.0.1 with system-chosen ports (the listener's
// port: tcpPort), beacons to 127.0.0.1, no media port bound, interfaces from the given source.
inline void useLoopbackPorts(app::ControllerDeps& deps, app::NetInterfaceSource& interfaces, quint16 tcpPort = 0) {
  deps.tcp.port = tcpPort;
  deps.tcp.address = QHostAddress(QHostAddress::LocalHost);
  deps.tcp.mediaPortProbe = [](int port) { return std::optional<int>(port); };
  deps.discovery.bindAddress = QHostAddress(QHostAddress::LocalHost);
  deps.discovery.port = 0;
  deps.discovery.broadcastTarget = QHostAddress(QHostAddress::LocalHost);
  deps.discovery.interfaces = &interfaces;
}

}  // namespace testing_support
