#pragma once
// The per-user encrypted secret store, seen from the application layer.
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
};

// Outcome of a write or a removal.
struct SecretWrite {
  bool ok = false;
  QString error;
};

// Key -> text store. Operations complete in the order they were called.
class SecretStorage {
 public:
  virtual ~SecretStorage() = default;
  virtual QCoro::Task<SecretRead> read(QString key) = 0;
  virtual QCoro::Task<SecretWrite> write(QString key, QByteArray value) = 0;
  virtual QCoro::Task<SecretWrite> remove(QString key) = 0;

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

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace app
