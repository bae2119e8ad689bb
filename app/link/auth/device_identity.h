#pragma once
// The host's long-term Ed25519 identity towards devices.
#include "app/common/shared_wait.h"
#include "app/common/store/store_fault.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace app {

class SecretStorage;

// init failed (secret store error, damaged stored seed), or the key is not ready.
class IdentityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DeviceIdentity {
 public:
  // Entry of the secret store holding the base64 of the 32-byte seed.
  static constexpr const char* kSeedKey = "qel_ed25519_seed_v1";

  // The single instance, on the user's secret store.
  static DeviceIdentity& instance();

  // hostName: none = the operating system's host name ("windows" when unreadable).
  explicit DeviceIdentity(SecretStorage& store, std::optional<QString> hostName = std::nullopt);
  ~DeviceIdentity();
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;

  // Loads the key pair, or makes and stores one on first use. Throws IdentityError
  // (the identity stays not ready; a later call tries again). Callers that arrive
  // while a run is in progress wait for that same run.
  QCoro::Task<void> init();

  // The 64-byte signature of message. Throws IdentityError when not ready.
  QCoro::Task<QByteArray> sign(QByteArray message) const;

  bool ready() const { return ready_; }
  // 32 bytes; empty until ready.
  QByteArray publicKey() const { return publicKey_; }
  // Lowercase hex SHA-256 of the public key (64 characters); empty until ready.
  QString id() const { return id_; }
  QString name() const { return name_; }

  // Why the last init failed (its file and what is wrong with it); none once ready or
  // before the first init ended.
  const std::optional<StoreFault>& fault() const { return fault_; }
  // Runs after every init that changed fault() (none: no one watches).
  void setFaultWatch(std::function<void()> watch) { watch_ = std::move(watch); }

  // The operating system's host name, or "windows" when it cannot be read.
  static QString systemHostName();

 private:
  QCoro::Task<void> run(std::shared_ptr<SharedWait> done);

  SecretStorage& store_;
  QString name_;
  bool ready_ = false;
  QByteArray secretKey_;  // 64 bytes (seed || public key); wiped on destruction
  QByteArray publicKey_;
  QString id_;
  SharedRun pending_;
  std::optional<StoreFault> fault_;
  std::function<void()> watch_;
};

}  // namespace app
