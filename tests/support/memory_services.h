#pragma once
// Small stand-ins for the services a controller or a store is built with in tests: secrets in
// memory (every operation completes at once) and a machine without network interfaces.
#include "app/common/store/secret_storage.h"
#include "app/link/discovery/net_interfaces.h"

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
    entries[key] = value;
    co_return app::SecretWrite{true, {}};
  }
  QCoro::Task<app::SecretWrite> remove(QString key) override {
    entries.erase(key);
    co_return app::SecretWrite{true, {}};
  }
  std::map<QString, QByteArray> entries;
};

class NoInterfaces : public app::NetInterfaceSource {
 public:
  std::optional<QList<app::NetInterface>> adapters() override { return QList<app::NetInterface>{}; }
  std::optional<QList<app::NetInterface>> addresses() override { return QList<app::NetInterface>{}; }
};

}  // namespace testing_support
