#pragma once
// The per-user encrypted secret store, seen from the application layer.
#include "app/common/store/store_fault.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>

namespace platform {
class SecretStore;
}

namespace app {

// Outcome of reading one entry.
struct SecretRead {
  enum class Status { found, absent, failed };
  Status status = Status::failed;
  QByteArray value;  // the entry's text (UTF-8) when found
  QString error;     // the reason when failed
  // What the failure was about (its detail is empty: error holds it).
  StoreFault fault;
};

// Outcome of a write, a removal or a move aside.
struct SecretWrite {
  SecretWrite() = default;
  SecretWrite(bool ok, QString error) : ok(ok), error(std::move(error)) {}
  SecretWrite(bool ok, QString error, StoreFault fault) : ok(ok), error(std::move(error)), fault(std::move(fault)) {}

  bool ok = false;
  QString error;
  StoreFault fault{StoreFault::Kind::unwritable, {}, {}};
  // Where a moved entry went; empty when there was none.
  QString keptAt;
};

// Key -> text store. Operations complete in the order they were called.
class SecretStorage {
 public:
  virtual ~SecretStorage() = default;
  virtual QCoro::Task<SecretRead> read(QString key) = 0;
  virtual QCoro::Task<SecretWrite> write(QString key, QByteArray value) = 0;
  virtual QCoro::Task<SecretWrite> remove(QString key) = 0;
  // Keeps the entry's stored form as it is under "<key>.<tag>" and leaves the entry absent;
  // ok with keptAt empty when there was no entry. By default the value is read, written
  // under the new name and removed, which cannot move an entry that does not read.
  virtual QCoro::Task<SecretWrite> moveAside(QString key, QString tag);
  // Where the entry is kept, for messages to the user: its file or its keyring entry.
  virtual QString location(const QString& key) const { return key; }

  // The current user's store (opened on first use).
  static SecretStorage& user();
};

// Runs a platform store's blocking calls on one worker thread, one at a time,
// and resumes the caller on the event loop.
class PlatformSecretStorage : public SecretStorage {
 public:
  explicit PlatformSecretStorage(std::unique_ptr<platform::SecretStore> store);
  ~PlatformSecretStorage() override;

  QCoro::Task<SecretRead> read(QString key) override;
  QCoro::Task<SecretWrite> write(QString key, QByteArray value) override;
  QCoro::Task<SecretWrite> remove(QString key) override;
  QCoro::Task<SecretWrite> moveAside(QString key, QString tag) override;
  QString location(const QString& key) const override;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace app
